// The model lists of the registered model services, kept on the engine state so that no request
// waits on a service: a reader gets what is known at once and, where a list is old, starts its
// refresh in the background.
//
// Rules, per service (provider id):
// - A list is fresh for `fresh` after it came; a reader of an older one gets it as it is and starts
//   one refresh, unless one already runs (never two at a time for one service).
// - A refresh that fails or takes longer than `list_limit` is remembered with its time and reason;
//   the service's models are left out (as a failing service's always were), and it is asked again
//   only after a back-off: `retry_first`, doubled after each further failure in a row, at most
//   `retry_most`. A reader that asks for fresh lists does not shorten the back-off.
// - The first list of a service (after a start or a settings change) is unknown until its refresh
//   ends; a reader may wait for it up to a bound of its own, counted from the moment that refresh
//   began, so a dead service costs each kind of reader one bounded wait, never one per request.
// - The built-in provider "local" is never kept here: its list is read from the data folder on the
//   blocking pool by every reader, so a model put there shows at once.
// - An entry belongs to the provider object it was listed from: a rebuilt registry (any settings
//   change) drops the entries of providers it no longer holds, and a refresh that ends after that
//   is thrown away. A new engine state (an account switch) starts with no entries.
//
// The mutex guards every entry and is held only to read or replace them, never across a wait.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/providers/provider.hpp"

namespace corvane {

struct EngineState;

// What a reader asks of the lists.
struct ModelListRead {
    // Starts a refresh of every list that has none running, however fresh (back-offs still hold).
    bool ask_again = false;
    // How long to wait for lists not known yet, counted from when their first refresh began.
    std::chrono::milliseconds first_wait{0};
    // Asks the local service for its models (it reads the models folder); without, the answer holds
    // no local model.
    bool with_local = true;
};

struct KnownModels {
    std::vector<ProviderModel> models;  // in provider id order, then each service's own order
    bool complete = true;               // every service's list (or its failure) was known
};

struct ModelListFailure {
    std::string reason;
    std::chrono::steady_clock::time_point at;
    int in_a_row = 0;

    bool operator==(const ModelListFailure&) const = default;
};

class ModelLists {
public:
    struct Timings {
        std::chrono::milliseconds fresh{5000};
        std::chrono::milliseconds list_limit{10000};
        std::chrono::milliseconds retry_first{2000};
        std::chrono::milliseconds retry_most{60000};
        // How long a route that acts on a chat waits for a service's first list after a start or a
        // settings change (core/chat/chat_home.hpp); counted from when that listing began, so it is
        // paid once, not per request.
        std::chrono::milliseconds chat_first_wait{500};
    };
    // Set before the first read; not guarded.
    Timings timings;

    // The services whose last refresh failed, by provider id.
    std::map<std::string, ModelListFailure> failures() const;
    // How many refreshes were started so far.
    uint64_t refreshes_started() const;

    // ---- used by known_models and its refreshes ----

    struct Entry {
        ProviderPtr provider;
        std::optional<std::vector<ProviderModel>> models;
        std::chrono::steady_clock::time_point listed_at{};
        std::optional<ModelListFailure> failure;
        std::optional<std::chrono::steady_clock::time_point> first_began;
        bool refreshing = false;
    };
    struct Refresh {
        std::string id;
        ProviderPtr provider;
    };

    // Brings the entries in line with `registry` (local excepted) and marks the refreshes this
    // reader starts.
    std::vector<Refresh> claim_refreshes(const std::map<std::string, ProviderPtr>& registry, bool ask_again,
                                         std::chrono::steady_clock::time_point now);
    // The latest moment a reader with `first_wait` waits for lists not known yet; nothing when
    // every list is known.
    std::optional<std::chrono::steady_clock::time_point> first_wait_until(std::chrono::milliseconds first_wait) const;
    // Stores a refresh's outcome unless the entry was dropped or belongs to another provider.
    void settle(const Refresh& refresh, std::optional<std::vector<ProviderModel>> models, std::string failure,
                std::chrono::steady_clock::time_point now);
    // The known lists in id order; `local` goes in at the id "local".
    KnownModels snapshot(const std::map<std::string, ProviderPtr>& registry, std::vector<ProviderModel> local) const;

private:
    mutable std::mutex mutex_;  // guards entries_ and started_
    std::map<std::string, Entry> entries_;
    uint64_t started_ = 0;
};

// The models of every registered provider in id order, as known now (see the rules above). The
// registry in force is copied out and its lock let go before anything is awaited. Never fails.
boost::asio::awaitable<KnownModels> known_models(std::shared_ptr<EngineState> state, ModelListRead how = {});

}  // namespace corvane
