// Shared chats: chats that people of different accounts share end to end through the account service.
//
// The service keeps a shared chat's members, its wrapped chat keys (one per member and key version),
// its sealed title and its sealed messages; it never sees a key that opens them. This computer keeps
// only two kinds of chat-store entries: "shared_of.<local chat id>" (the shared chat made from a
// local chat) and "shared_hidden.<shared chat id>" (the messages hidden here, a JSON list of
// integers). Everything else is asked of the service anew each time (its cache rules aside).
//
// Every operation runs inside the task of the route or job that calls it and holds no lock across
// a service call; store reads and writes go to the blocking pool. Nothing is sent to the service
// before every person check has passed. Never: a chat key goes to someone who was not verified here
// by safety code.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/people/people_keys.hpp"

namespace corvane {

struct EngineState;
struct AgentEntry;
struct AppPaths;
class BlockingPool;
class ChatStore;

inline constexpr const char* kSharedChatTitle = "Shared chat";
inline constexpr const char* kNotInThatChat = "You are not in that chat.";
inline constexpr const char* kChatNotFound = "That chat was not found.";
inline constexpr const char* kSharedChatDidNotAppear = "The shared chat did not appear.";
inline constexpr const char* kOnlyAcceptedPeople = "You can only add people who have accepted your invitation.";
inline constexpr const char* kNotAcceptedYet = "That person has not accepted yet.";
inline constexpr const char* kChatKeyDidNotOpen = "This chat's key did not open on this device.";
inline constexpr const char* kNewestKeyDidNotOpen = "This chat's newest key did not open on this device.";
inline constexpr const char* kChatKeyChanged = "This chat's key changed a moment ago. Send it again.";
inline constexpr const char* kNotYourAgent = "That agent is not one of yours.";

// One shared chat as the listing gives it, its chat keys opened here.
struct SharedChat {
    std::string id;
    std::string owner;
    std::string title = kSharedChatTitle;
    nlohmann::json members = nlohmann::json::array();
    nlohmann::json former = nlohmann::json::array();
    int64_t key_version = 1;
    std::map<int64_t, Key32> keys;  // every key version whose wrap for this account opened here
    int64_t last_seq = 0;
    std::string me;  // this account's id as the listing gave it; empty when not a text
};

struct SharedListing {
    std::string me;  // this account's id as the service gave it; empty when not a text
    std::vector<SharedChat> chats;
};

// A local chat made shared (POST /api/shared/from-session).
struct SharedFromRequest {
    std::string session;
    std::vector<std::string> people;
    bool history = false;
};

// ---- pure readings of service answers ----

// The listing of a `shared_list` answer: every wrap that opens with the private key, the titles
// opened with the first key (in ascending version) that opens them. Never throws.
SharedListing shared_listing_from_answer(const nlohmann::json& answer, const Key32& private_key);

// The first chat of a `shared_list` answer whose id is the text `id`, read as
// shared_listing_from_answer reads it (only its own wraps unwrapped); nothing when there is none.
std::optional<SharedChat> shared_chat_from_answer(const nlohmann::json& answer, const Key32& private_key,
                                                  std::string_view id);

// The first chat of the listing whose id is `id` byte for byte; nothing when there is none.
const SharedChat* find_shared_chat(const SharedListing& listing, std::string_view id);

// The message entries of a `shared_since` answer for `chat` and the deleted numbers followed by the
// hidden ones: {"messages": [...], "deleted": [...]}. Left out: kind "deleted", hidden numbers, keys
// not held here, bodies that do not open, and whatever the service cannot vouch for itself: a sender
// who is neither a member nor a former member, a number or a sealed body met before in the answer (a
// message listed again), and a body whose own `chat` or `sender` (sealed in by its writer; bodies of
// older writers hold neither) names another chat or another sender. Never throws.
nlohmann::json shared_messages_from_answer(const SharedChat& chat, std::string_view me, const nlohmann::json& answer,
                                           const std::vector<int64_t>& hidden);

// The chat object of GET /api/shared, and its member item. `full_send` is this computer's own
// setting of the chat (is_full_send), which the service does not know.
nlohmann::json shared_member_item(const nlohmann::json& member, std::string_view me);
nlohmann::json shared_chat_item(const SharedChat& chat, std::string_view me, bool full_send);

// The hidden numbers read from the entry's text; a text that is not a JSON array of signed 64-bit
// integers gives none.
std::vector<int64_t> parse_shared_hidden(std::string_view text);

// ---- operations ----
//
// The service's refusal of an operation that changes a chat (`shared_create`, `shared_add`,
// `shared_post`, `shared_remove`, `shared_delete`), of the listings of chats and people
// (`shared_list`, `people_list`) and of the reading of a chat's new messages (`shared_since`),
// keeps its 4xx status but a 401
// (account_call_passed_on), so that a route answers as the service did: a message that is not the
// caller's to delete 403, one that is gone 404, a chat the caller was taken out of 404.

// Lists this account's shared chats (`shared_list`). Throws load_people_keys' and the service's errors.
boost::asio::awaitable<SharedListing> list_shared_chats(std::shared_ptr<EngineState> engine,
                                                        std::shared_ptr<BlockingPool> blocking);

// Makes a shared chat of a local chat, or adds the people to the one made from it before.
// Gives {"ok": true, "id": <shared chat id>}.
boost::asio::awaitable<nlohmann::json> share_session(std::shared_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking, SharedFromRequest request);

// Adds people (each accepted and verified) with the chat's current key. Gives {"ok": true}.
boost::asio::awaitable<nlohmann::json> add_shared_people(std::shared_ptr<EngineState> engine,
                                                         std::shared_ptr<BlockingPool> blocking, std::string chat,
                                                         std::vector<std::string> people, bool history);

struct PersonState {
    std::string own_public;
    std::string their_public;
    nlohmann::json person;  // the person's entry of the people list
};

// This account's public key text and an accepted person's, with their entry of the people list.
boost::asio::awaitable<PersonState> person_state(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, std::string account);

// Posts one message sealed under the chat's current key, the body (an object) with `chat` (the
// chat's id) and `sender` (chat.me, when known) added, so that readers can tell it was written for
// this chat by this account; gives its sequence number (0 when the service gives none). Throws kNewestKeyDidNotOpen, kChatKeyChanged (the answer cache is emptied
// then) and the service's errors.
boost::asio::awaitable<int64_t> post_shared_message(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, SharedChat chat,
                                                    std::string kind, nlohmann::json body);

// The messages of a shared chat after `after`, opened here: {"messages": [...], "deleted": [...]}.
// Throws kNotInThatChat and the listing's and the service's errors.
boost::asio::awaitable<nlohmann::json> read_shared_messages(std::shared_ptr<EngineState> engine,
                                                            std::shared_ptr<BlockingPool> blocking, std::string chat,
                                                            int64_t after);

// Takes `account` out of the chat. When it is this account's own, the caller leaves and the chat
// keeps its key: those who stay hold it, and a key made here would reach only the members verified
// here. Anyone else (the owner takes them out) goes with a new chat key for those who stay: this
// account's wrap is made for the key computed here; another member gets one only when their listed
// `public` is verified here. A member whose `public` is given but does not read as a key ends the
// request before anything is sent. Gives {"ok": true}.
boost::asio::awaitable<nlohmann::json> remove_shared_member(std::shared_ptr<EngineState> engine,
                                                            std::shared_ptr<BlockingPool> blocking, std::string chat,
                                                            std::string account);

// Deletes a message for everyone (`shared_delete`, the chat not listed first) or hides it on this
// computer only. Gives {"ok": true}.
boost::asio::awaitable<nlohmann::json> delete_shared_message(std::shared_ptr<EngineState> engine,
                                                             std::shared_ptr<BlockingPool> blocking, std::string chat,
                                                             int64_t seq, bool for_all);

// The chat of the listing with that id; throws kNotInThatChat when this account is not in it.
boost::asio::awaitable<SharedChat> find_listed_chat(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, std::string chat);

// The account's agent named by a plain slug (no "/", "\", ".."); throws kNotYourAgent for anything
// else or one that does not load. Blocking.
AgentEntry load_own_agent(const AppPaths& paths, std::string_view slug);

// The chat-store entry names of this module.
std::string shared_of_key(std::string_view local_chat);
std::string shared_hidden_key(std::string_view shared_chat);

// The numbers hidden on this computer for the chat; never fails. Blocking (one chat-store read).
std::vector<int64_t> load_shared_hidden(const ChatStore& store, std::string_view shared_chat);

// Hides one message on this computer (appended unless already there), the list read and written
// under `drafts_lock` (the lock of the held replies' read-change-write). Throws the store's error,
// a failed read included: the list is then left as it was. Blocking.
void hide_shared_message(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat, int64_t seq);

}  // namespace corvane
