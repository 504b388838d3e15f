#include "core/sync/sync_now.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/reach/account_nodes.hpp"
#include "core/account/service/register.hpp"
#include "core/common/blocking.hpp"
#include "core/common/task_group.hpp"
#include "core/common/times.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/sync/account_mailbox.hpp"
#include "core/sync/addresses.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/relay.hpp"
#include "core/sync/sync_shared.hpp"
#include "core/sync/team_key.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// What a cycle copies of the settings at its start; it reads them no more.
struct CycleInputs {
    bool enabled = true;
    std::vector<PeerConfig> peers;
    std::optional<std::string> relay_url;
    std::string own_id;
};

// The team key of the stored secrets; none when they cannot be read (treated as no key).
asio::awaitable<std::optional<TeamKey>> stored_team_key(std::shared_ptr<EngineState> engine, BlockingPool& blocking) {
    auto job = [engine]() -> std::optional<TeamKey> {
        try {
            return load_team_key(load_secrets_kept(engine->app_paths, engine->secrets));
        } catch (const std::exception& e) {
            // Unreadable secrets count as no team key: this cycle syncs nothing.
            spdlog::debug("sync: secrets not readable: {}", e.what());
            return std::nullopt;
        }
    };
    co_return co_await run_blocking(blocking, std::move(job));
}

// The account's computers, or none when the account service does not list them (not signed in,
// locked, pending, or the list cannot be had).
asio::awaitable<std::optional<std::vector<PeerConfig>>> account_computers(std::shared_ptr<EngineState> engine) {
    std::shared_ptr<AccountNodes> nodes = engine->account_nodes;
    if (!nodes) co_return std::nullopt;
    std::vector<PeerNode> listed;
    try {
        listed = co_await nodes->list_peer_nodes();
    } catch (const std::exception& e) {
        // Not signed in (the usual case): the configured peers are used instead.
        spdlog::debug("sync: no account computer list: {}", e.what());
        co_return std::nullopt;
    }
    std::vector<PeerConfig> computers;
    computers.reserve(listed.size());
    for (auto& node : listed) computers.push_back(PeerConfig{node.node_id, node.name, node.addresses});
    co_return computers;
}

// The chat-store key of the ids the account's list held at the last pass (a JSON array of texts).
constexpr const char* kListedComputersKey = "sync.account.listed";

std::vector<std::string> listed_before(const std::optional<std::string>& stored) {
    std::vector<std::string> ids;
    if (!stored) return ids;
    const nlohmann::json parsed = nlohmann::json::parse(*stored, nullptr, false);
    if (!parsed.is_array()) return ids;
    for (const nlohmann::json& id : parsed)
        if (id.is_string()) ids.push_back(id.get<std::string>());
    return ids;
}

// A computer that drops out of the account's list (signed out or forgotten) may have opened this
// computer's access key from it: this computer then takes a new one. Until that is done the ids
// listed before are kept, so that the next pass tries again.
asio::awaitable<void> renew_key_when_one_left(std::shared_ptr<EngineState> engine,
                                              std::shared_ptr<BlockingPool> blocking,
                                              const std::vector<PeerConfig>& computers) {
    std::vector<std::string> ids;
    for (const PeerConfig& c : computers) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    const std::vector<std::string> before = listed_before(co_await sync_kv_get(engine, *blocking, kListedComputersKey));
    const bool one_left = std::any_of(before.begin(), before.end(), [&](const std::string& id) {
        return !std::binary_search(ids.begin(), ids.end(), id);
    });
    if (one_left) {
        const bool renewed = co_await renew_access_key(engine, blocking);
        if (!renewed) co_return;
    }
    if (ids != before) co_await sync_kv_set(engine, *blocking, kListedComputersKey, nlohmann::json(ids).dump());
}

// One attempt with a configured peer: a direct exchange, else (with a relay) a bundle left in the
// relay mailbox. The peer's status is copied at the start and stored back whole at the end.
asio::awaitable<void> attempt_peer(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                   TeamKey key, PeerConfig peer, std::optional<std::string> base) {
    SyncShared& shared = *engine->sync_shared;
    PeerSyncStatus status = shared.status_of(peer.id);
    status.last_attempt = rfc3339(now());
    // The mark is taken before the exchange builds its manifest: what changes meanwhile goes next time.
    const std::string mark = rfc3339(now());
    std::optional<ExchangeOutcome> outcome;
    std::string failure;
    try {
        outcome = co_await sync_with_peer(engine, blocking, key, peer);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (outcome) {
        note_direct_success(status, *outcome);
        co_await note_direct_meeting(engine, *blocking, peer.id, mark);
    } else {
        status.last_error = failure;
        if (base) co_await relay_leave(engine, blocking, *base, key, peer, failure, status);
    }
    shared.set_status(peer.id, std::move(status));
}

// The relay's address book, then its mailbox; the note is the later failure, none when both went
// through.
asio::awaitable<void> relay_steps(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                  TeamKey key, std::string base, std::vector<PeerConfig> peers) {
    Hello own;
    {
        auto config = co_await engine->config.read();
        own = own_hello(*engine, *config);
    }
    std::optional<std::string> note;
    try {
        co_await relay_address_book(engine, blocking, base, key, own, peers);
    } catch (const std::exception& e) {
        note = fmt::format("address book: {}", e.what());
    }
    try {
        co_await relay_take_in(engine, blocking, base, key);
    } catch (const std::exception& e) {
        note = fmt::format("mailbox: {}", e.what());
    }
    engine->sync_shared->set_relay_note(std::move(note));
}

}  // namespace

asio::awaitable<void> sync_cycle(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    // 1. Recently deleted: its outcome does not hold the cycle back.
    auto cleanup = [account_dir = engine->app_paths.account_dir] {
        try {
            trash_housekeeping(account_dir);
        } catch (const std::exception& e) {
            // The next cycle tries again; nothing of the exchange depends on it.
            spdlog::warn("sync: tidying Recently deleted: {}", e.what());
        }
    };
    co_await run_blocking(*blocking, std::move(cleanup));

    // 2. The settings, copied once.
    CycleInputs in;
    {
        auto config = co_await engine->config.read();
        in.enabled = config->sync.enabled;
        in.peers = config->sync.peers;
        in.relay_url = config->sync.relay_url;
        in.own_id = config->node.id;
    }

    // 3. This computer's addresses.
    const uint16_t port = node_api_port(*engine);
    auto addresses_job = [port] { return own_addresses(port); };
    std::vector<std::string> addresses = co_await run_blocking(*blocking, std::move(addresses_job));
    engine->sync_shared->set_self_addresses(std::move(addresses));

    // 4. The account's computers decide the branch.
    std::optional<std::vector<PeerConfig>> computers = co_await account_computers(engine);

    if (computers) {
        co_await renew_key_when_one_left(engine, blocking, *computers);
        // 5. The account branch: the whole exchange is the account mailbox pass.
        if (!in.enabled) co_return;
        std::optional<TeamKey> key = co_await stored_team_key(engine, *blocking);
        if (!key) co_return;
        co_await sync_via_account_mailbox(engine, blocking, *key, std::move(*computers), in.own_id);
        co_return;
    }

    // 6. The configured peers, with the relay when one is set.
    if (!in.enabled || in.peers.empty()) co_return;
    std::optional<TeamKey> key = co_await stored_team_key(engine, *blocking);
    if (!key) co_return;
    std::optional<std::string> base = relay_base(in.relay_url);
    if (base) co_await relay_steps(engine, blocking, *key, *base, in.peers);
    for (const PeerConfig& peer : in.peers) co_await attempt_peer(engine, blocking, *key, peer, base);
}

asio::awaitable<void> sync_now_with(std::shared_ptr<EngineState> engine, SyncCycleFn cycle) {
    std::shared_ptr<SyncShared> shared = engine->sync_shared;
    {
        std::lock_guard lock(shared->running_mutex);
        if (engine->retired.load()) co_return;
        if (shared->running) {
            shared->again = true;
            co_return;
        }
        shared->running = true;
    }
    // Clears `running` however this ends, a destroyed coroutine included, so no later call is refused.
    struct Running {
        std::shared_ptr<SyncShared> shared;
        bool held = true;
        ~Running() {
            if (!held) return;
            std::lock_guard lock(shared->running_mutex);
            shared->running = false;
        }
    } running{shared};

    std::exception_ptr last;
    for (;;) {
        last = nullptr;
        try {
            co_await cycle();
        } catch (...) {
            last = std::current_exception();
        }
        std::lock_guard lock(shared->running_mutex);
        if (std::exchange(shared->again, false) && !engine->retired.load()) continue;
        shared->running = false;
        running.held = false;
        break;
    }
    if (last) std::rethrow_exception(last);
}

asio::awaitable<void> sync_now(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    SyncCycleFn cycle = [engine, blocking] { return sync_cycle(engine, blocking); };
    co_await sync_now_with(engine, std::move(cycle));
}

asio::awaitable<void> sync_now_waited(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                      asio::any_io_executor executor, SyncCycleFn cycle) {
    if (!cycle) cycle = [engine, blocking] { return sync_cycle(engine, blocking); };
    std::shared_ptr<TaskGroup> tasks = engine->background_tasks;
    auto sync = sync_now_with(std::move(engine), std::move(cycle));
    // A sync the state's end stopped (run gives false) is no failure: nothing is left to sync on a
    // retired state.
    co_await tasks->run(executor, std::move(sync));
}

namespace {

asio::awaitable<void> delayed_sync_job(std::shared_ptr<EngineState> engine, SyncCycleFn cycle,
                                       std::chrono::milliseconds delay) {
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    try {
        co_await sync_now_with(std::move(engine), std::move(cycle));
    } catch (const std::exception& e) {
        // Nobody waits for this job; the next cycle of the sync loop tries again.
        spdlog::warn("sync after a change: {}", e.what());
    }
}

asio::awaitable<void> join_sync_job(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking) {
    try {
        co_await sync_now(std::move(engine), std::move(blocking));
    } catch (const std::exception& e) {
        // Nobody waits for this job; the sync status shows how the peers fared.
        spdlog::warn("sync after joining: {}", e.what());
    }
}

}  // namespace

void start_delayed_sync(const std::shared_ptr<EngineState>& engine, std::shared_ptr<BlockingPool> blocking,
                        const asio::any_io_executor& executor, std::chrono::milliseconds delay, SyncCycleFn cycle) {
    if (!cycle) cycle = [engine, blocking] { return sync_cycle(engine, blocking); };
    engine->background_tasks->spawn(executor, delayed_sync_job(engine, std::move(cycle), delay));
}

void start_join_sync(const std::shared_ptr<EngineState>& engine, std::shared_ptr<BlockingPool> blocking,
                     const asio::any_io_executor& executor) {
    engine->background_tasks->spawn(executor, join_sync_job(engine, std::move(blocking)));
}

}  // namespace corvane
