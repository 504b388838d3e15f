// The chat-store entries this computer keeps for its agents' answers in shared chats: the mirror
// links ("shared_mirror.<shared chat>.<agent>", and "shared_mirror_of.<mirror chat>" with the mirror
// test, in core/store/mirror_marks.hpp), the highest
// message number each mirror has been shown ("shared_mirror_seq.<mirror chat>"), the replies held
// for the person ("shared_drafts.<shared chat>", a compact JSON array, oldest first) and the
// full-send switch ("shared_fullsend.<shared chat>", "1" or "0"). The part after each prefix is the
// id itself, unescaped.
//
// Every function here is blocking (synchronous chat-store calls): run it on the blocking pool. The
// readers never fail: a read or parse failure reads as nothing stored. The writers throw the store's
// error. A chat's held replies are only ever changed in one read-change-write under the lock the
// caller passes (one per engine state), so a reply held by a finishing answer and a release of
// another reply of the same chat both survive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/store/mirror_marks.hpp"

namespace corvane {

class ChatStore;

inline constexpr const char* kReplyAlreadyReleased = "That reply was already sent or discarded.";

std::string shared_mirror_key(std::string_view shared_chat, std::string_view agent);
std::string shared_mirror_seq_key(std::string_view mirror_chat);
std::string shared_drafts_key(std::string_view shared_chat);
std::string shared_fullsend_key(std::string_view shared_chat);

// The sequence number of a "shared_mirror_seq" entry: a non-negative decimal integer within the
// signed 64-bit range (a leading "+" allowed); anything else, or nothing, reads as 0.
int64_t parse_mirror_seq(const std::optional<std::string>& text);

// The chat's held replies as stored; the empty array when there are none or they do not read.
nlohmann::json load_held_replies(const ChatStore& store, std::string_view shared_chat);
// Writes the whole list ("[]" when empty).
void save_held_replies(const ChatStore& store, std::string_view shared_chat, const nlohmann::json& replies);

// Appends one reply to the chat's held replies, under `drafts_lock`.
void hold_reply(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat,
                const nlohmann::json& reply);
// Takes the held reply whose `id` is `id` out of the chat's list, under `drafts_lock`; the others
// keep their order. Gives the reply taken out, nothing when none has that id (nothing is written then).
std::optional<nlohmann::json> drop_held_reply(std::mutex& drafts_lock, const ChatStore& store,
                                              std::string_view shared_chat, std::string_view id);

// A held reply taken out of its chat's list, and where it stood there.
struct TakenReply {
    nlohmann::json reply;
    size_t index = 0;
};
// As drop_held_reply, and where the reply stood.
std::optional<TakenReply> take_held_reply(std::mutex& drafts_lock, const ChatStore& store,
                                          std::string_view shared_chat, std::string_view id);
// Puts a taken reply back at its place (or at the end, when the list has grown shorter), under
// `drafts_lock`, unless a reply with its id is there again.
void restore_held_reply(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat,
                        const TakenReply& taken);

// True only when the switch holds exactly "1".
bool is_full_send(const ChatStore& store, std::string_view shared_chat);
// Writes "1" or "0"; gives {"ok": true, "full_send": on}.
nlohmann::json set_full_send(const ChatStore& store, std::string_view shared_chat, bool on);

}  // namespace corvane
