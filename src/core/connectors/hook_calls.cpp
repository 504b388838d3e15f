#include "core/connectors/hook_calls.hpp"

#include <algorithm>

#include <sodium.h>

#include "core/common/signed_request.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"

namespace corvane {

std::string new_hook_token() {
    sodium_ready();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    return "hook_" + hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

namespace {

// The key of an id and its caller: the id's digest, a newline and the caller (an IPv6 address cut to
// its /64 network), which holds no newline, so that no two pairs share a key. The id is a made-up
// path segment of up to a request head's size: a table full of such keys would otherwise hold a few
// hundred megabytes. The id of no id stays empty (the caller alone).
std::string caller_key(std::string_view id, std::string_view address) {
    std::string key = id.empty() ? std::string() : sha256_hex(id);
    key += '\n';
    return key.append(caller_of_address(address));
}

}  // namespace

std::optional<HookRefusals::Clock::duration> HookRefusals::wait_for(std::string_view id, std::string_view address,
                                                                   Clock::time_point now) const {
    const std::string key = caller_key(id, address);
    const std::string caller = caller_key({}, address);  // the key of no id: the caller alone
    std::lock_guard lock(mutex_);
    return wait_locked(key, caller, now);
}

std::optional<HookRefusals::Clock::duration> HookRefusals::wait_locked(const std::string& key, const std::string& caller,
                                                                      Clock::time_point now) const {
    const Record* record = &unfollowed_;
    if (auto it = records_.find(key); it != records_.end()) record = &it->second;
    else if (auto by_caller = callers_.find(caller); by_caller != callers_.end()) record = &by_caller->second;
    if (now >= record->open_at) return std::nullopt;
    return record->open_at - now;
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

HookRefusals::Record* HookRefusals::follow(Records& records, const std::string& key, std::size_t most,
                                           Clock::time_point now) {
    auto it = records.find(key);
    if (it != records.end()) return &it->second;
    if (records.size() >= most) {
        // Only a record that is heard again may be forgotten: forgetting one still turned away would
        // give its caller free refusals again.
        auto oldest = records.end();
        for (auto r = records.begin(); r != records.end(); ++r)
            if (now >= r->second.open_at && (oldest == records.end() || r->second.last < oldest->second.last))
                oldest = r;
        if (oldest == records.end()) return nullptr;
        records.erase(oldest);
    }
    return &records.emplace(key, Record{}).first->second;
}

void HookRefusals::refused(std::string_view id, std::string_view address, Clock::time_point now) {
    const std::string key = caller_key(id, address);
    const std::string caller = caller_key({}, address);  // the key of no id: the caller alone
    std::lock_guard lock(mutex_);
    refuse_locked(key, caller, now);
}

void HookRefusals::refuse_locked(const std::string& key, const std::string& caller, Clock::time_point now) {
    if (Record* record = follow(records_, key, most_ids_, now)) return count(*record, now);
    // Every pair followed is still turned away: the refusal counts for its caller alone, so that one
    // caller who fills the table with made-up ids turns away none but itself. A caller is one address
    // or one /64 and so holds one place here at most; only as many callers as there are places, each
    // turned away at once, make the callers not followed share one record, a far larger attack.
    if (Record* record = follow(callers_, caller, most_ids_, now)) return count(*record, now);
    count(unfollowed_, now);
}

void HookRefusals::accepted(std::string_view id, std::string_view address) {
    const std::string key = caller_key(id, address);
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(key); it != records_.end()) records_.erase(it);
}

std::optional<HookRefusals::Clock::duration> HookRefusals::settle(std::string_view id, std::string_view address,
                                                                 bool accepted, Clock::time_point now) {
    const std::string key = caller_key(id, address);
    const std::string caller = caller_key({}, address);  // the key of no id: the caller alone
    std::lock_guard lock(mutex_);
    if (std::optional<Clock::duration> wait = wait_locked(key, caller, now)) return wait;
    if (!accepted) refuse_locked(key, caller, now);
    else if (auto it = records_.find(key); it != records_.end()) records_.erase(it);
    return std::nullopt;
}

}  // namespace corvane
