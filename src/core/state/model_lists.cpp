#include "core/state/model_lists.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/deadline.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kLocalId = "local";

// How often a reader that waits for a first list looks again.
constexpr milliseconds kFirstWaitStep{5};

milliseconds back_off(const ModelLists::Timings& t, int in_a_row) {
    milliseconds wait = t.retry_first;
    for (int i = 1; i < in_a_row && wait < t.retry_most; ++i) wait *= 2;
    return std::min(wait, t.retry_most);
}

bool known(const ModelLists::Entry& e) { return e.models || e.failure; }

// One refresh of one service's list; it owns what it uses, as nobody waits for it.
asio::awaitable<void> refresh_list(std::shared_ptr<ModelLists> lists, ModelLists::Refresh refresh, milliseconds limit) {
    std::optional<std::vector<ProviderModel>> models;
    std::string failure;
    try {
        auto listing = refresh.provider->models();
        models = co_await within(limit, std::move(listing));
        if (!models)
            failure = fmt::format("did not answer within {} seconds", std::chrono::ceil<std::chrono::seconds>(limit).count());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Logged as the listing always was: the list of the menus leaves the service out.
    if (!models) spdlog::debug("provider {} list_models: {}", refresh.id, failure);
    lists->settle(refresh, std::move(models), std::move(failure), Clock::now());
}

}  // namespace

std::map<std::string, ModelListFailure> ModelLists::failures() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, ModelListFailure> out;
    for (const auto& [id, e] : entries_)
        if (e.failure) out.emplace(id, *e.failure);
    return out;
}

uint64_t ModelLists::refreshes_started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<ModelLists::Refresh> ModelLists::claim_refreshes(const std::map<std::string, ProviderPtr>& registry,
                                                             bool ask_again, Clock::time_point now) {
    std::vector<Refresh> out;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) {
        auto it = registry.find(item.first);
        return it == registry.end() || it->second != item.second.provider;
    });
    for (const auto& [id, provider] : registry) {
        if (id == kLocalId || !provider) continue;
        Entry& e = entries_[id];
        e.provider = provider;
        if (e.refreshing) continue;
        if (e.failure && now < e.failure->at + back_off(timings, e.failure->in_a_row)) continue;
        const bool stale = !e.models || now >= e.listed_at + timings.fresh;
        if (!stale && !ask_again) continue;
        e.refreshing = true;
        if (!e.first_began) e.first_began = now;
        ++started_;
        out.push_back(Refresh{id, provider});
    }
    return out;
}

std::optional<Clock::time_point> ModelLists::first_wait_until(milliseconds first_wait) const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> until;
    for (const auto& [id, e] : entries_) {
        if (known(e) || !e.first_began) continue;
        const Clock::time_point end = *e.first_began + first_wait;
        until = until ? std::max(*until, end) : end;
    }
    return until;
}

void ModelLists::settle(const Refresh& refresh, std::optional<std::vector<ProviderModel>> models, std::string failure,
                        Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(refresh.id);
    if (it == entries_.end() || it->second.provider != refresh.provider) return;  // dropped by a settings change
    Entry& e = it->second;
    e.refreshing = false;
    if (models) {
        e.models = std::move(models);
        e.listed_at = now;
        e.failure.reset();
        return;
    }
    const int in_a_row = e.failure ? e.failure->in_a_row + 1 : 1;
    e.models.reset();
    e.failure = ModelListFailure{std::move(failure), now, in_a_row};
}

KnownModels ModelLists::snapshot(const std::map<std::string, ProviderPtr>& registry,
                                 std::vector<ProviderModel> local) const {
    KnownModels out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, provider] : registry) {
        if (id == kLocalId) {
            out.models.insert(out.models.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
            continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end() || !known(it->second)) {
            out.complete = false;
            continue;
        }
        if (it->second.models) out.models.insert(out.models.end(), it->second.models->begin(), it->second.models->end());
    }
    return out;
}

asio::awaitable<KnownModels> known_models(std::shared_ptr<EngineState> state, ModelListRead how) {
    std::shared_ptr<const ProviderRegistry> registry;
    {
        auto guard = co_await state->provider_registry.read();
        registry = *guard;
    }
    if (!registry) co_return KnownModels{};
    std::shared_ptr<ModelLists> lists = state->model_lists;
    auto executor = co_await asio::this_coro::executor;
    for (ModelLists::Refresh& refresh : lists->claim_refreshes(*registry, how.ask_again, Clock::now()))
        asio::co_spawn(executor, refresh_list(lists, std::move(refresh), lists->timings.list_limit), asio::detached);

    std::vector<ProviderModel> local;
    if (ProviderPtr provider = how.with_local ? find_provider(*registry, kLocalId) : nullptr) {
        try {
            local = co_await provider->models();
        } catch (const std::exception& e) {
            spdlog::debug("provider local list_models: {}", e.what());
        }
    }

    if (how.first_wait > milliseconds(0)) {
        asio::steady_timer timer(executor);
        while (auto until = lists->first_wait_until(how.first_wait)) {
            const Clock::time_point now = Clock::now();
            if (now >= *until) break;
            timer.expires_after(std::min<Clock::duration>(kFirstWaitStep, *until - now));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return lists->snapshot(*registry, std::move(local));
}

}  // namespace corvane
