/*
 * Keeps what belongs to shared chats in the chat store, as strings under prefixed keys. The held
 * replies of a chat are one JSON array in one entry, so changing one reply means loading the list,
 * editing it and saving it whole; hold_reply, take_held_reply and restore_held_reply do this under
 * drafts_lock. A taken reply is already gone from the stored list, and restore_held_reply can put
 * it back. The full-send switch is a single value, written without that lock.
 */
#include "core/people/held_replies.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/store/store.hpp"

namespace corvane {

namespace {

using nlohmann::json;

std::string key_of(std::string_view prefix, std::string_view id) {
    std::string key(prefix);
    key += id;
    return key;
}

// Serves the readers only; the writers call kv_set directly, so a failed write reaches their
// caller as an exception.
std::optional<std::string> quiet_get(const ChatStore& store, const std::string& key) {
    try {
        return store.kv_get(key);
    } catch (const std::exception&) {
        return std::nullopt;  // these entries read as not stored when the store fails
    }
}

}  // namespace

std::string shared_mirror_key(std::string_view shared_chat, std::string_view agent) {
    std::string key = key_of("shared_mirror.", shared_chat);
    key += '.';
    key += agent;
    return key;
}
std::string shared_mirror_seq_key(std::string_view mirror_chat) { return key_of("shared_mirror_seq.", mirror_chat); }
std::string shared_drafts_key(std::string_view shared_chat) { return key_of("shared_drafts.", shared_chat); }
std::string shared_fullsend_key(std::string_view shared_chat) { return key_of("shared_fullsend.", shared_chat); }

int64_t parse_mirror_seq(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars accepts a "-" but no "+", so the plus is taken off above and a digit must come
    // first: "+12" gives 12, "-5" and "+-5" give 0.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // No partial value gets through: "12a" stops before its end and "9223372036854775808" is one
    // past the range, so both give 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) return 0;
    return value;
}

json load_held_replies(const ChatStore& store, std::string_view shared_chat) {
    std::optional<std::string> text = quiet_get(store, shared_drafts_key(shared_chat));
    if (!text) return json::array();
    try {
        json value = parse_json_strict(*text);
        // Valid JSON of another kind, such as an object, also reads as no replies, since the
        // callers index the list and append to it.
        return value.is_array() ? value : json::array();
    } catch (const std::exception&) {
        return json::array();  // a damaged list reads as none; the next hold writes a good one
    }
}

// Takes no lock itself: whoever changes a loaded list must hold drafts_lock from the load to this
// save, or a change made in between is overwritten. dump runs before kv_set, so a text it refuses
// (invalid UTF-8) throws and leaves the entry as it was.
void save_held_replies(const ChatStore& store, std::string_view shared_chat, const json& replies) {
    store.kv_set(shared_drafts_key(shared_chat), replies.dump());
}

void hold_reply(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat, const json& reply) {
    std::lock_guard lock(drafts_lock);
    json replies = load_held_replies(store, shared_chat);
    replies.push_back(reply);
    save_held_replies(store, shared_chat, replies);
}

namespace {

bool has_id(const json& reply, std::string_view id) {
    if (!reply.is_object()) return false;
    // The string check must precede get_ref, which throws on another type. An id stored as the
    // number 7 does not match "7".
    auto member = reply.find("id");
    return member != reply.end() && member->is_string() && member->get_ref<const std::string&>() == id;
}

}  // namespace

std::optional<TakenReply> take_held_reply(std::mutex& drafts_lock, const ChatStore& store,
                                          std::string_view shared_chat, std::string_view id) {
    std::lock_guard lock(drafts_lock);
    json replies = load_held_replies(store, shared_chat);
    for (size_t i = 0; i < replies.size(); ++i) {
        if (!has_id(replies[i], id)) continue;
        // The index is the place before the erase. The function returns after the first match, so
        // a second reply with the same id would stay in the list.
        TakenReply taken{std::move(replies[i]), i};
        replies.erase(replies.begin() + static_cast<std::ptrdiff_t>(i));
        save_held_replies(store, shared_chat, replies);
        return taken;
    }
    return std::nullopt;
}

void restore_held_reply(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat,
                        const TakenReply& taken) {
    std::lock_guard lock(drafts_lock);
    json replies = load_held_replies(store, shared_chat);
    // A reply without a string id cannot be looked up in the list, so it is put back unchecked.
    const auto id = taken.reply.is_object() ? taken.reply.find("id") : taken.reply.end();
    if (id != taken.reply.end() && id->is_string())
        for (const json& reply : replies)
            if (has_id(reply, id->get_ref<const std::string&>())) return;
    // Keeps the insert within the list. If "c" was taken from [a, b, c] at index 2 and "a" has
    // left since, the list is [b] and min(2, 1) puts "c" at 1, the end.
    const size_t at = std::min(taken.index, replies.size());
    replies.insert(replies.begin() + static_cast<std::ptrdiff_t>(at), taken.reply);
    save_held_replies(store, shared_chat, replies);
}

std::optional<json> drop_held_reply(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat,
                                    std::string_view id) {
    // take_held_reply locks drafts_lock, and a std::mutex must not be locked twice by one thread,
    // so neither this function nor its caller may hold it here.
    std::optional<TakenReply> taken = take_held_reply(drafts_lock, store, shared_chat, id);
    if (!taken) return std::nullopt;
    return std::move(taken->reply);
}

bool is_full_send(const ChatStore& store, std::string_view shared_chat) {
    // A missing entry or a failed read compares unequal to "1", so the switch then reads as off.
    return quiet_get(store, shared_fullsend_key(shared_chat)) == std::optional<std::string>("1");
}

json set_full_send(const ChatStore& store, std::string_view shared_chat, bool on) {
    // The write comes first, so when it throws, no "ok" is given.
    store.kv_set(shared_fullsend_key(shared_chat), on ? "1" : "0");
    return json{{"ok", true}, {"full_send", on}};
}

}  // namespace corvane
