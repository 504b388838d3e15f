// How many runs of one "webhook" automation go on at once. Its token is handed to an outside
// service, so whoever holds it (or a service retrying in a storm) could otherwise start any number
// of agent runs together, each a model call with its tools. A web call is given a place among its
// automation's kHookRunsAtOnce, kept by its run until that run ends however it ends (finished,
// failed, cancelled, the node stopping); a call that finds none free is refused, never queued.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/async_shared.hpp"

namespace corvane {

inline constexpr std::size_t kHookRunsAtOnce = 4;
// The refusal of a web call while kHookRunsAtOnce runs of its automation go on.
inline constexpr std::string_view kHookBusy = "This hook is already running 4 times. Try again when one has finished.";

// The places of each automation's runs, by automation id; an automation's places are made with its
// first call and kept. Thread-safe: the mutex guards slots_.
class HookRuns {
public:
    // A place for one more run of `id`, given back when the hold is destroyed; nothing when
    // kHookRunsAtOnce runs of it hold theirs.
    std::optional<AsyncSlots::Hold> try_start(std::string_view id);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<AsyncSlots>, std::less<>> slots_;
};

}  // namespace corvane
