/*
 * Collects the models of the account's other computers and explains which computers are missing
 * from them. A gathering lists the peers, drops phones, asks the rest together, filters each
 * answer against this computer's own cloud models, then stores the list and the failures in the
 * shared ModelsElsewhere. Readers go through a freshness check first, and a background refresh is
 * held to one at a time by an atomic flag. The reasons call checks the account status, brings the
 * cache up to date and then reads the failures that gathering stored.
 */
#include "core/account/reach/models_elsewhere.hpp"

#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/reach/account_nodes.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/deadline.hpp"
#include "core/common/error.hpp"
#include "core/common/gather.hpp"
#include "core/state/state.hpp"
#include "core/state/model_lists.hpp"

namespace corvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- the state ----------------------------------------------------------------------------------

std::optional<CachedModels> ModelsElsewhere::cached() const {
    // Gives out a copy, so the caller can use the list after the lock is released while another
    // task replaces it.
    std::lock_guard lock(cache_mutex_);
    return cache_;
}

void ModelsElsewhere::keep(CachedModels models) {
    std::lock_guard lock(cache_mutex_);
    cache_ = std::move(models);
}

void ModelsElsewhere::forget() {
    // Drops only the list. The stored problems stay until the next gathering replaces them.
    std::lock_guard lock(cache_mutex_);
    cache_.reset();
}

ElsewhereProblems ModelsElsewhere::problems() const {
    std::lock_guard lock(problems_mutex_);
    return problems_;
}

void ModelsElsewhere::set_problems(ElsewhereProblems problems) {
    std::lock_guard lock(problems_mutex_);
    problems_ = std::move(problems);
}

bool models_still_fresh(Clock::time_point taken_at, Clock::time_point now) {
    // The cast cuts off fractions, so 59.9 seconds count as 59 and are fresh, while 60.0 are not.
    // A list dated 45 seconds back therefore turns stale once 15 real seconds have passed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - taken_at).count() <= 59;
}

// ---- asking the computers -----------------------------------------------------------------------

namespace {

// A gathering that failed to reach some computer is dated this far back, so that it goes stale
// after 15 seconds and those computers are asked again soon.
constexpr std::chrono::seconds kBackDating{45};
// A model list is small; a larger answer is not read.
constexpr std::size_t kModelListLimit = 8 * 1024 * 1024;

std::string failure_text(const std::exception& e) { return e.what(); }

// The `model` names of this computer's cloud models, listed within `limit`; none when the listing
// takes longer.
asio::awaitable<std::set<std::string>> own_cloud_models(std::shared_ptr<EngineState> engine,
                                                        std::chrono::milliseconds limit) {
    std::set<std::string> names;
    ModelListRead read;
    read.first_wait = limit;
    KnownModels own = co_await known_models(std::move(engine), read);
    // A partial listing is not used at all: `names` is still empty here, so the gathering goes on
    // as if this computer had no cloud models of its own.
    if (!own.complete) {
        spdlog::warn("models of other computers: this computer's own models took over {} ms to list", limit.count());
        co_return names;
    }
    for (const auto& m : own.models)
        if (m.locality == Locality::cloud) names.insert(m.model);
    co_return names;
}

// Asks one computer for its own models through `nodes`, within the state's answer limit; once the
// answer has come its body is read to the end. Every failure becomes the reason. Never throws.
asio::awaitable<RemoteModels> fetch_remote_models(AccountNodes& nodes, const PeerNode& peer,
                                                  std::chrono::milliseconds answer_limit) {
    NodeCall call;
    call.node_id = peer.node_id;
    call.method = "GET";
    call.path = "/api/models?own=1";
    std::optional<HttpResponse> reply;
    try {
        auto reaching = nodes.reach_node(std::move(call));
        // An empty result means the limit ran out, and an exception means the computer could not
        // be reached; the two get different reasons. The limit covers the wait for the reply, not
        // the reading of its body.
        reply = co_await within(answer_limit, std::move(reaching));
    } catch (const std::exception& e) {
        co_return unreachable_reason(peer.name, e);
    }
    // Rounded up so that the text never names too short a time: 8000 ms reads as 8 seconds, 8500
    // as 9, and 500 as 1 instead of 0.
    if (!reply)
        co_return no_answer_reason(peer.name,
                                   std::chrono::ceil<std::chrono::seconds>(answer_limit).count());
    std::string body;
    try {
        if (reply->body) {
            std::optional<std::string> whole = co_await read_at_most(*reply->body, kModelListLimit);
            // Thrown only to reach the catch below, which turns it into this computer's reason
            // like any other read failure.
            if (!whole) throw Error(peer.name + " answered with a model list larger than 8 MiB");
            body = std::move(*whole);
        }
    } catch (const std::exception& e) {
        // The answer broke off: the transport's text is the reason, as for a failure to reach it.
        co_return failure_text(e);
    }
    // A reply without a body arrives here as an empty string. The status has not been looked at
    // yet, so error replies are also left to read_remote_models.
    co_return read_remote_models(peer.name, reply->status, body);
}

}  // namespace

// Takes the list by value and filters it in place, keeping the order. The remembered kinds are
// used because a predicate cannot wait for a new listing.
std::vector<PeerNode> model_query_targets(std::vector<PeerNode> peers, AccountNodes& nodes) {
    std::erase_if(peers, [&](const PeerNode& p) { return nodes.is_phone_node(p.node_id); });
    return peers;
}

asio::awaitable<std::optional<std::vector<nlohmann::json>>> gather_models_elsewhere(std::shared_ptr<EngineState> engine) {
    // A shared_ptr of its own keeps this form alive through all the waits below, even if the
    // engine is given another one meanwhile.
    std::shared_ptr<AccountNodes> nodes = engine->account_nodes;
    ModelsElsewhere& state = *engine->models_elsewhere;
    std::vector<PeerNode> peers;
    try {
        peers = co_await nodes->list_peer_nodes();
    } catch (const std::exception& e) {
        spdlog::debug("models of other computers: the account's computers cannot be listed: {}", e.what());
        // No value, as opposed to an empty list, tells the caller that nothing was learned; the
        // cache, the problems and the change stamp stay untouched.
        co_return std::nullopt;
    }
    peers = model_query_targets(std::move(peers), *nodes);

    // outcomes[i] belongs to peers[i], so each fetch must add exactly one outcome and `peers` must
    // keep its order from here on.
    std::vector<RemoteModels> outcomes;
    if (!peers.empty()) {
        std::vector<asio::awaitable<RemoteModels>> fetches;
        fetches.reserve(peers.size());
        // Asio awaitables start only when awaited, so this loop just prepares the questions and
        // gather_all runs them. Each one holds a reference to its element of `peers`, which
        // therefore must not be changed or moved until gather_all is done.
        for (const PeerNode& peer : peers) fetches.push_back(fetch_remote_models(*nodes, peer, state.answer_limit));
        auto results = co_await gather_all(std::move(fetches));
        for (auto& result : results) {
            // fetch_remote_models never throws; a failure here is the runtime's own.
            if (result.failure)
                outcomes.emplace_back(std::string("the question could not be asked"));
            else
                outcomes.push_back(std::move(*result.value));
        }
    }

    // Needed even for a single peer, since every answer is filtered against it. Its own limit
    // keeps a slow local listing from holding up the gathering without end.
    const std::set<std::string> own_cloud = co_await own_cloud_models(engine, state.own_list_limit);

    std::vector<nlohmann::json> items;
    ElsewhereProblems problems;
    for (size_t i = 0; i < peers.size(); ++i) {
        const PeerNode& peer = peers[i];
        // A string outcome is a reason, the other alternative a model list. If A answers and B
        // fails, `items` holds A's models and `problems` has one entry, for B; one failure does
        // not discard the rest.
        if (const auto* reason = std::get_if<std::string>(&outcomes[i])) {
            spdlog::warn("models of {}: {}", peer.name, *reason);
            problems[peer.node_id] = ElsewhereProblem{peer.name, *reason};
            continue;
        }
        auto taken = take_remote_models(std::get<0>(outcomes[i]), peer.node_id, peer.name, own_cloud);
        for (auto& item : taken) items.push_back(std::move(item));
    }

    std::optional<CachedModels> before = state.cached();
    // Compared before anything is stored, since afterwards the old and new values would be the
    // same. Without an earlier list, at the first gathering or after forget(), this is true even
    // if nothing was found.
    const bool changed = !before || models_differ(before->items, items) || state.problems() != problems;
    // Read now because the next line moves `problems` away.
    const bool failed = !problems.empty();
    state.set_problems(std::move(problems));
    CachedModels now{Clock::now(), items};
    // The date belongs to the whole list, so one failing computer makes those that answered be
    // asked again early too.
    if (failed) now.taken_at -= kBackDating;
    state.keep(std::move(now));
    // Raised after both stores, so whoever reacts to the stamp reads the new list and reasons.
    if (changed) changes::raise_change_stamp();
    co_return items;
}

asio::awaitable<std::vector<nlohmann::json>> gather_models_elsewhere_unless_fresh(std::shared_ptr<EngineState> engine) {
    // cached() hands over a copy, so moving its items out leaves the shared cache intact.
    if (auto cached = engine->models_elsewhere->cached(); cached && models_still_fresh(cached->taken_at, Clock::now()))
        co_return std::move(cached->items);
    auto gathering = gather_models_elsewhere(engine);
    std::optional<std::vector<nlohmann::json>> gathered = co_await std::move(gathering);
    // When the computers cannot be listed the answer is empty, not the stale list, which stays in
    // the cache.
    co_return gathered ? std::move(*gathered) : std::vector<nlohmann::json>();
}

namespace {

asio::awaitable<void> refresh_in_background(std::shared_ptr<EngineState> engine) {
    // Clears the flag from a destructor, so that a return and an exception both do it; a flag left
    // set would block every later refresh. The reference stays valid because the `engine`
    // parameter outlives the locals of the coroutine.
    struct ClearFlag {
        std::atomic<bool>& flag;
        ~ClearFlag() { flag.store(false); }
    } clear{engine->models_elsewhere->refreshing};
    try {
        co_await gather_models_elsewhere(engine);
    } catch (const std::exception& e) {
        // Nothing waits for this task; the cache stays as it was and the next request tries again.
        spdlog::warn("models of other computers: the background refresh failed: {}", e.what());
    }
}

}  // namespace

bool refresh_models_elsewhere_soon(std::shared_ptr<EngineState> engine, asio::any_io_executor executor) {
    // The exchange tests and sets in one step, so of two calls at the same moment only one sees
    // false and starts the task.
    if (engine->models_elsewhere->refreshing.exchange(true)) return false;
    // The task takes over the shared_ptr and keeps the state alive until it ends. With `detached`
    // an exception would vanish unseen, which is why the task catches and logs its own.
    asio::co_spawn(executor, refresh_in_background(std::move(engine)), asio::detached);
    return true;
}

// ---- the reasons --------------------------------------------------------------------------------

namespace {

constexpr const char* kNeedsPassword =
    "This device needs your password once before it can use your other computers. Settings › Your devices.";

// A null name and no "node" mark a reason that concerns the whole account instead of one computer.
nlohmann::json whole_account_reason(const char* reason) {
    return nlohmann::json::array({nlohmann::json{{"name", nullptr}, {"reason", reason}}});
}

// A missing member or one of another type counts as false, so "signed_in": "true" as a string does
// not pass and get<bool>() cannot throw.
bool is_true(const nlohmann::json& status, const char* member) {
    auto it = status.find(member);
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<nlohmann::json> models_elsewhere_reasons(std::shared_ptr<EngineState> engine, bool fresh) {
    std::shared_ptr<AccountNodes> nodes = engine->account_nodes;
    if (fresh) {
        // Both have to go: without the list a new gathering is made, and without the remembered
        // routes it looks up each computer again.
        engine->models_elsewhere->forget();
        nodes->forget_peer_reach_caches();
    }
    const nlohmann::json status = co_await nodes->check_signed_out_elsewhere();
    // Not being signed in is no fault to explain, so the answer is an empty list and not a reason.
    if (!status.is_object() || !is_true(status, "signed_in")) co_return nlohmann::json::array();
    // Tested before "linked", so a device that is both waiting and not linked is told about the
    // approval and not asked for the password.
    if (is_true(status, "pending"))
        co_return whole_account_reason("This device is waiting for approval on one of your other devices.");
    if (!is_true(status, "linked")) co_return whole_account_reason(kNeedsPassword);
    try {
        // The peers themselves are not used; only whether the call throws matters.
        co_await nodes->list_peer_nodes();
    } catch (const std::exception&) {
        // the computers cannot be listed without the key: the password is what is missing
        co_return whole_account_reason(kNeedsPassword);
    }
    // Only brings the reasons up to date; the models themselves are not part of this answer.
    co_await nodes->list_models_elsewhere(engine);

    std::string own_id;
    {
        // The block ends what read() returned before the waits below; only the copied id lives on.
        auto config = co_await engine->config.read();
        own_id = config->node.id;
    }
    auto entries = nlohmann::json::array();
    try {
        nlohmann::json listed = co_await nodes->list_account_nodes();
        // Computers without a wrapped key are not among the peers, so the gathering records no
        // problem for them and they are added from the full list. If that list fails, only these
        // entries are missing from the answer.
        for (auto& entry : keyless_computer_entries(listed, own_id)) entries.push_back(std::move(entry));
    } catch (const std::exception& e) {
        spdlog::debug("models of other computers: the account's computer list: {}", e.what());
    }
    // Runs over a copy taken under the lock, so a refresh may replace the problems meanwhile.
    // These entries follow the keyless ones.
    for (const auto& [node_id, problem] : engine->models_elsewhere->problems())
        entries.push_back(nlohmann::json{{"node", node_id}, {"name", problem.name}, {"reason", problem.reason}});
    co_return entries;
}

}  // namespace corvane
