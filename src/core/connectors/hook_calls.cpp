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
    if (it == records_.end() || now >= it->second.open_at) return std::nullopt;
    return it->second.open_at - now;
}

void HookRefusals::refused(std::string_view id, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) {
        if (records_.size() >= most_ids_) {
            auto oldest = std::min_element(records_.begin(), records_.end(),
                                           [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            records_.erase(oldest);
        }
        it = records_.emplace(std::string(id), Record{}).first;
    }
    Record& record = it->second;
    record.refusals = std::min(record.refusals + 1, 64);
    record.last = now;
    if (record.refusals >= kFreeRefusals) {
        const int doublings = std::min(record.refusals - kFreeRefusals, 16);
        const auto wait = std::min<Clock::duration>(std::chrono::seconds(1) * (int64_t{1} << doublings), kLongestHookWait);
        record.open_at = now + wait;
    }
}

void HookRefusals::accepted(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(id); it != records_.end()) records_.erase(it);
}

}  // namespace corvane
