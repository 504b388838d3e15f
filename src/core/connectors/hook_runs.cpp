/*
 * Looks up or creates an id's slots under the lock, then tries them unlocked.
 */
#include "core/connectors/hook_runs.hpp"

namespace corvane {

std::optional<AsyncSlots::Hold> HookRuns::try_start(std::string_view id) {
    std::shared_ptr<AsyncSlots> slots;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(id);
        if (it == slots_.end()) it = slots_.emplace(std::string(id), std::make_shared<AsyncSlots>(kHookRunsAtOnce)).first;
        slots = it->second;
    }
    // Needs no mutex_: the copied pointer is used, not the map.
    return slots->try_hold();
}

}  // namespace corvane
