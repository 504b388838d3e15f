// The models of the account's other computers: every other computer that holds its copy of the
// account key (phones excepted) is asked at the same time for its own models (GET
// /api/models?own=1), each within a limit; the models worth offering here are kept, marked with the
// computer they live on, in a cache that belongs to the process (an account switch hands it on),
// beside the reason for every computer that could not be asked. A gathering raises the change stamp
// when the offered models or the reasons change, so that open windows reload their menus.
//
// The cache is fresh for 60 seconds after a gathering in which every computer answered, for 15
// after one with failures. Nothing here fails toward its caller; the cache and the reasons are each
// guarded by a mutex of their own, held only to copy or replace, never across a wait.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/reach/remote_models.hpp"

namespace corvane {

class AccountNodes;
struct EngineState;
struct PeerNode;

// A gathering's list of the other computers' models.
struct CachedModels {
    std::chrono::steady_clock::time_point taken_at;
    std::vector<nlohmann::json> items;
};

// One per process, handed from engine state to engine state.
class ModelsElsewhere {
public:
    // How long one computer has to deliver its answer (status and headers), and how long the
    // listing of this computer's own models may take during a gathering.
    std::chrono::milliseconds answer_limit{8000};
    std::chrono::milliseconds own_list_limit{5000};

    // Set while a background refresh runs (refresh_models_elsewhere_soon); at most one at a time.
    std::atomic<bool> refreshing{false};

    std::optional<CachedModels> cached() const;
    void keep(CachedModels models);
    void forget();
    ElsewhereProblems problems() const;
    void set_problems(ElsewhereProblems problems);

private:
    mutable std::mutex cache_mutex_;  // guards cache_
    std::optional<CachedModels> cache_;
    mutable std::mutex problems_mutex_;  // guards problems_
    ElsewhereProblems problems_;
};

// The computers asked for their models: `peers` in order without those that the account service's
// latest list of computers gives the kind "phone" (exactly).
std::vector<PeerNode> model_query_targets(std::vector<PeerNode> peers, AccountNodes& nodes);

// Whether a list taken at `taken_at` is fresh at `now`: at most 59 whole seconds have passed.
bool models_still_fresh(std::chrono::steady_clock::time_point taken_at, std::chrono::steady_clock::time_point now);

// Asks every computer and stores the result (list and reasons), raising the change stamp when it
// changed. Nothing when the account's computers cannot be listed: nothing is stored then.
boost::asio::awaitable<std::optional<std::vector<nlohmann::json>>> gather_models_elsewhere(
    std::shared_ptr<EngineState> engine);

// The cached list when it is fresh, else a new gathering's; empty when the account's computers
// cannot be listed. Never throws.
boost::asio::awaitable<std::vector<nlohmann::json>> gather_models_elsewhere_unless_fresh(
    std::shared_ptr<EngineState> engine);

// Starts one background gathering on `executor` unless one runs; true when this call started it.
// The refresh flag is cleared when the gathering ends, however it ends.
bool refresh_models_elsewhere_soon(std::shared_ptr<EngineState> engine, boost::asio::any_io_executor executor);

// The answer of GET /api/models/elsewhere: which of the account's computers are missing from the
// model menus, and why, as {"name", "node", "reason"} entries. With `fresh` the cache and the
// account's remembered ways of reaching its computers are dropped first, so every computer is
// asked anew.
boost::asio::awaitable<nlohmann::json> models_elsewhere_reasons(std::shared_ptr<EngineState> engine, bool fresh);

}  // namespace corvane
