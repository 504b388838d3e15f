#include "core/connectors/hook_calls.hpp"

#include <algorithm>

#include <sodium.h>

#include "core/common/sodium.hpp"
#include "core/common/text.hpp"

namespace corvane {

std::string new_hook_token() {
    sodium_ready();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return "hook_" + hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::optional<HookRefusals::Clock::duration> HookRefusals::wait_for(std::string_view id, Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    const Record& record = it == records_.end() ? unfollowed_ : it->second;
    if (now >= record.open_at) return std::nullopt;
    return record.open_at - now;
}

void HookRefusals::count(Record& record, Clock::time_point now) {
    record.refusals = std::min(record.refusals + 1, 64);
    record.last = now;
    if (record.refusals >= kFreeRefusals) {
        const int doublings = std::min(record.refusals - kFreeRefusals, 16);
        const auto wait = std::min<Clock::duration>(std::chrono::seconds(1) * (int64_t{1} << doublings), kLongestHookWait);
        record.open_at = now + wait;
    }
}

void HookRefusals::refused(std::string_view id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) {
        if (records_.size() >= most_ids_) {
            // Only an id that is heard again may be forgotten: forgetting one still turned away would
            // give its caller free refusals again.
            auto oldest = records_.end();
            for (auto r = records_.begin(); r != records_.end(); ++r)
                if (now >= r->second.open_at && (oldest == records_.end() || r->second.last < oldest->second.last))
                    oldest = r;
            if (oldest == records_.end()) {
                count(unfollowed_, now);
                return;
            }
            records_.erase(oldest);
        }
        it = records_.emplace(std::string(id), Record{}).first;
    }
    count(it->second, now);
}

void HookRefusals::accepted(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(id); it != records_.end()) records_.erase(it);
}

}  // namespace corvane
