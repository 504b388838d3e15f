/*
 * Lets this account share local sessions, read and post in shared chats and change who belongs to
 * them, with titles and message bodies sealed under a per-chat key that is wrapped separately for
 * each person. Plain functions turn the account service's answers into chats and messages; the
 * coroutines around them load the private key, call the service and hand key work and store access
 * to the blocking pool. Keys are kept by version: posting uses the newest one listed, reading the
 * one each message names. Two things stay on this computer, in the key-value store: the link from
 * a session to its shared chat, and the numbers of messages hidden here.
 */
#include "core/people/shared_chats.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/people/shared_answers.hpp"
#include "core/state/state.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace {

using nlohmann::json;

// An integer that fits a signed 64-bit value; anything else counts as not given.
std::optional<int64_t> int64_of(const json& value) {
    // The unsigned case must come first: is_number_integer is true for unsigned values too, and
    // reading a large one as signed would wrap. 9223372036854775807 passes, 9223372036854775808
    // gives nothing, and so does 2.0, which is a float.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

std::optional<int64_t> int64_member(const json& value, const char* name) {
    // A missing member and one of the wrong type look the same to callers, which pick their own
    // default: 1 for key versions, 0 for message numbers.
    const json* m = json_member(value, name);
    return m ? int64_of(*m) : std::nullopt;
}

// A member copied as it is; null when missing.
json copied(const json& value, const char* name) {
    // The type is not checked, so whoever reads the result must be ready for null or any other
    // JSON value.
    const json* m = json_member(value, name);
    return m ? *m : json(nullptr);
}

// One chat of a `shared_list` answer. `own_public` is computed once per listing.
SharedChat chat_from_answer(const json& item, const Key32& private_key, const Key32& own_public) {
    SharedChat chat;
    if (const json* wraps = json_member(item, "wraps"); wraps && wraps->is_array()) {
        for (const json& wrap : *wraps) {
            std::optional<int64_t> version = int64_member(wrap, "key_version");
            std::optional<std::string> wrapped = json_str_field(wrap, "wrapped");
            if (!version || !wrapped) continue;
            try {
                // The right side of an assignment is evaluated first, so an unwrap that throws
                // leaves no blank key under this version. If two wraps carry the same version, the
                // later one that opens wins.
                chat.keys[*version] = unwrap_chat_key(*wrapped, private_key, own_public);
            } catch (const std::exception&) {
                // A wrap that does not open here (made for another key, damaged) is passed over.
            }
        }
    }
    // This version may have no entry in `keys`, when its wrap is missing or did not open. Code
    // that needs the newest key must look it up and handle its absence.
    chat.key_version = int64_member(item, "key_version").value_or(1);
    const std::string title_sealed = json_str_field(item, "title_sealed").value_or("");
    // The sealed title does not say which key version sealed it, so the keys are tried in turn
    // until one opens it. If none does, the title keeps its initial value and the chat is still
    // returned.
    for (const auto& [version, key] : chat.keys) {
        json opened;
        try {
            opened = open_with_chat_key(key, title_sealed);
        } catch (const std::exception&) {
            continue;  // another key may open it
        }
        if (std::optional<std::string> title = json_str_field(opened, "title")) chat.title = *title;
        // The first key that opens the title ends the search, even when what it opened holds no
        // text title.
        break;
    }
    chat.id = json_str_field(item, "id").value_or("");
    chat.owner = json_str_field(item, "owner").value_or("");
    if (const json* m = json_member(item, "members"); m && m->is_array()) chat.members = *m;
    if (const json* f = json_member(item, "former"); f && f->is_array()) chat.former = *f;
    chat.last_seq = int64_member(item, "last_seq").value_or(0);
    return chat;
}

bool lists_account(const json& people, std::string_view account) {
    if (!people.is_array()) return false;
    return std::any_of(people.begin(), people.end(), [&](const json& p) {
        // Compares through a reference to the stored text, so no string is copied per person;
        // entries without a text account match nobody.
        const json* id = json_member(p, "account");
        return id && id->is_string() && id->get_ref<const std::string&>() == account;
    });
}

// The first entry of the people list for the account with the state "accepted"; null when none.
const json* accepted_person(const json& people_answer, std::string_view account) {
    // The pointer returned points into `people_answer`, which the caller must keep alive and
    // unchanged while using it.
    const json* people = json_member(people_answer, "people");
    if (!people || !people->is_array()) return nullptr;
    for (const json& person : *people) {
        // An entry of this account in another state does not end the search; a later accepted one
        // is still found.
        if (json_str_field(person, "account") != std::optional<std::string>(std::string(account))) continue;
        if (json_str_field(person, "state") == std::optional<std::string>("accepted")) return &person;
    }
    return nullptr;
}

std::string filled(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    // The pattern must contain "{}": without it find gives npos and replace throws
    // std::out_of_range. Only the first "{}" is filled, so "Check {} first" with "Kim" becomes
    // "Check Kim first".
    out.replace(out.find("{}"), 2, value);
    return out;
}

// The wraps of the chat key for the people: each must be accepted, have a public key and be verified
// here with it. The first who fails ends it all with their error. Blocking (reads the marks).
json person_wraps(const ChatStore& store, const json& people_answer, const std::vector<std::string>& accounts,
                  const Key32& chat_key) {
    json wraps = json::array();
    for (const std::string& account : accounts) {
        const json* person = accepted_person(people_answer, account);
        if (!person) throw Error(kOnlyAcceptedPeople);
        std::optional<std::string> name = json_str_field(*person, "name");
        const std::string pub = json_str_field(*person, "public").value_or("");
        if (pub.empty())
            throw Error(filled("{} needs to open Corvane once (version 1.0 or newer) before you can add them to a chat.",
                               name.value_or("That person")));
        // The check takes the key along with the account, so that the mark is asked about the very
        // key the service lists now and not about the account alone.
        if (!person_is_verified(store, account, pub))
            throw Error(filled("Check {}'s safety code first (People \xE2\x80\xBA Verify).", name.value_or("this person")));
        // Wrapped for the same key text that was just checked. Nothing is sent from here, so a
        // later person who fails discards the wraps made so far.
        wraps.push_back(json{{"account", account}, {"wrapped", wrap_chat_key(chat_key, pub)}});
    }
    return wraps;
}

boost::asio::awaitable<json> people_list(const std::shared_ptr<EngineState>& engine,
                                         const std::shared_ptr<BlockingPool>& blocking) {
    // The two shared pointers are taken by reference, which a coroutine does not keep alive.
    // Callers must await the call at once from a frame that owns them, as the ones here do.
    json empty = json::object();
    co_return co_await account_call_passed_on(engine, blocking, "people_list", std::move(empty));
}

}  // namespace

SharedListing shared_listing_from_answer(const json& answer, const Key32& private_key) {
    SharedListing listing;
    listing.me = json_str_field(answer, "me").value_or("");
    const json* chats = json_member(answer, "chats");
    // An answer without a chat list gives an empty listing that still carries `me`.
    if (!chats || !chats->is_array()) return listing;
    const Key32 own_public = decode_key32(people_public_text(private_key));
    listing.chats.reserve(chats->size());
    for (const json& item : *chats) {
        listing.chats.push_back(chat_from_answer(item, private_key, own_public));
        // Each chat carries the account id too, because post_shared_message gets only the chat and
        // seals this id into the body as the sender.
        listing.chats.back().me = listing.me;
    }
    return listing;
}

std::optional<SharedChat> shared_chat_from_answer(const json& answer, const Key32& private_key, std::string_view id) {
    const json* chats = json_member(answer, "chats");
    if (!chats || !chats->is_array()) return std::nullopt;
    for (const json& item : *chats) {
        // A chat without a text id reads as the empty id.
        if (json_str_field(item, "id").value_or("") != id) continue;
        // Key work starts only once the id has matched, so the other chats' wraps are never
        // opened. The function returns right after, so the public key is derived at most once.
        SharedChat chat = chat_from_answer(item, private_key, decode_key32(people_public_text(private_key)));
        chat.me = json_str_field(answer, "me").value_or("");
        return chat;
    }
    return std::nullopt;
}

const SharedChat* find_shared_chat(const SharedListing& listing, std::string_view id) {
    // The result points into `listing` and lasts only as long as its vector is left alone;
    // share_session copies the chat for that reason.
    for (const SharedChat& chat : listing.chats)
        if (chat.id == id) return &chat;
    return nullptr;
}

json shared_messages_from_answer(const SharedChat& chat, std::string_view me, const json& answer,
                                 const std::vector<int64_t>& hidden) {
    // Each item runs through a row of checks, and the first it fails drops it without an error, so
    // one bad message cannot keep the rest from being shown. Opening the body comes after the
    // checks that need only the item's outer fields.
    json messages = json::array();
    const json* items = json_member(answer, "messages");
    if (items && items->is_array()) {
        // What was met so far: a message the service lists again, under any number or sender, is
        // taken once.
        std::set<int64_t> seqs_met;
        std::set<std::string> bodies_met;
        for (const json& item : *items) {
            if (!item.is_object()) continue;
            if (json_str_field(item, "kind") == std::optional<std::string>("deleted")) continue;
            // An item without a usable number reads as 0, so at most one such item gets past the
            // duplicate check below.
            const int64_t seq = int64_member(item, "seq").value_or(0);
            if (std::find(hidden.begin(), hidden.end(), seq) != hidden.end()) continue;
            const std::string sender = json_str_field(item, "sender").value_or("");
            // Current members are tried first, then former ones, so what people wrote before they
            // left stays readable.
            const bool member = lists_account(chat.members, sender);
            if (!member && !lists_account(chat.former, sender)) continue;  // never one of the chat
            auto key = chat.keys.find(int64_member(item, "key_version").value_or(1));
            // No key of that version was opened from the listing's wraps, so the body cannot be
            // read here.
            if (key == chat.keys.end()) continue;
            const std::string sealed = json_str_field(item, "body").value_or("");
            // Example with number and body: (5, A) is taken, (6, A) falls by its body, (5, B) by
            // its number. The marks are set only after the checks above, so an item dropped
            // earlier, such as one from a stranger, does not use up its number or body for a later
            // one.
            if (!seqs_met.insert(seq).second || !bodies_met.insert(sealed).second) continue;
            json body;
            try {
                body = open_with_chat_key(key->second, sealed);
            } catch (const std::exception&) {
                continue;  // a message this computer cannot open leaves no trace
            }
            // A body names its chat and sender when its writer sealed them in; they must be these.
            if (const json* named = json_member(body, "chat"); named && *named != chat.id) continue;
            // A name that is not text is unequal too and drops the message; an absent one passes.
            if (const json* named = json_member(body, "sender"); named && *named != sender) continue;
            const json& names = member ? chat.members : chat.former;
            // Number, kind and time come from the service's item, while text, agent and model come
            // from the sealed body. The sender's name is looked up in the list that held the
            // account, since a former member is not among the current ones.
            messages.push_back(json{{"seq", copied(item, "seq")},
                                    {"sender", sender},
                                    {"sender_name", display_name_or_someone(names, sender)},
                                    {"mine", sender == me},
                                    {"kind", copied(item, "kind")},
                                    {"text", copied(body, "text")},
                                    {"agent", copied(body, "agent")},
                                    {"agent_name", copied(body, "agent_name")},
                                    {"model", copied(body, "model")},
                                    {"at", copied(item, "created")}});
        }
    }
    // Reports what the service deleted together with what is hidden here, so a reader drops both
    // in the same way. A number found in both lists appears twice.
    json deleted = json::array();
    if (const json* gone = json_member(answer, "deleted"); gone && gone->is_array())
        for (const json& n : *gone)
            if (std::optional<int64_t> seq = int64_of(n)) deleted.push_back(*seq);
    for (int64_t seq : hidden) deleted.push_back(seq);
    return json{{"messages", std::move(messages)}, {"deleted", std::move(deleted)}};
}

json shared_member_item(const json& member, std::string_view me) {
    // Kept as an optional: with an empty default, a member without an account would count as this
    // account whenever `me` is empty.
    const std::optional<std::string> account = json_str_field(member, "account");
    return json{{"account", copied(member, "account")},
                {"name", copied(member, "name")},
                {"handle", copied(member, "handle")},
                {"me", account.has_value() && *account == me}};
}

json shared_chat_item(const SharedChat& chat, std::string_view me, bool full_send) {
    // The chat's keys and its former members are left out of the item; only what is listed below
    // goes to the reader.
    json members = json::array();
    for (const json& member : chat.members) members.push_back(shared_member_item(member, me));
    return json{{"id", chat.id},
                {"title", chat.title},
                {"mine", chat.owner == me},
                {"owner", chat.owner},
                {"owner_name", display_name_or_someone(chat.members, chat.owner)},
                {"members", std::move(members)},
                {"last_seq", chat.last_seq},
                {"full_send", full_send}};
}

std::vector<int64_t> parse_shared_hidden(std::string_view text) {
    std::vector<int64_t> hidden;
    try {
        const json value = parse_json_strict(text);
        if (!value.is_array()) return {};
        for (const json& n : value) {
            // All or nothing: "[3,7]" gives 3 and 7, but one entry that is no 64-bit integer, as
            // in "[3,\"x\"]", makes the whole list count as empty.
            std::optional<int64_t> seq = int64_of(n);
            if (!seq) return {};
            hidden.push_back(*seq);
        }
    } catch (const std::exception&) {
        return {};  // a damaged list counts as empty; the next hide writes a good one
    }
    return hidden;
}

// Holds the shared chat's id for a local session. share_session reads it first to see whether the
// session is shared, and writes it last.
std::string shared_of_key(std::string_view local_chat) { return "shared_of." + std::string(local_chat); }
// Holds a JSON array of message numbers, such as "[4,9]", under the shared chat's id and not the
// local session's.
std::string shared_hidden_key(std::string_view shared_chat) { return "shared_hidden." + std::string(shared_chat); }

std::vector<int64_t> load_shared_hidden(const ChatStore& store, std::string_view shared_chat) {
    // For showing messages only: a failed read then shows the hidden ones again instead of failing
    // the whole chat. Code that writes the list back must read it strictly, as hide_shared_message
    // does.
    try {
        std::optional<std::string> text = store.kv_get(shared_hidden_key(shared_chat));
        return text ? parse_shared_hidden(*text) : std::vector<int64_t>{};
    } catch (const std::exception&) {
        return {};  // an unreadable list counts as empty
    }
}

void hide_shared_message(std::mutex& drafts_lock, const ChatStore& store, std::string_view shared_chat, int64_t seq) {
    // Held from the read to the write. Without it, two hides at once could both read [4], and
    // whichever wrote last would leave [4,5] or [4,6] instead of [4,5,6].
    std::lock_guard lock(drafts_lock);
    // Read without load_shared_hidden's leniency: a list that could not be read is not overwritten.
    const std::optional<std::string> text = store.kv_get(shared_hidden_key(shared_chat));
    std::vector<int64_t> hidden = text ? parse_shared_hidden(*text) : std::vector<int64_t>{};
    // Hiding the same message twice leaves one entry.
    if (std::find(hidden.begin(), hidden.end(), seq) == hidden.end()) hidden.push_back(seq);
    store.kv_set(shared_hidden_key(shared_chat), json(hidden).dump());
}

namespace {

// `me` and the one chat of that id, as list_shared_chats would give them, unwrapping that chat's keys
// alone. Throws kNotInThatChat when this account's listing has no such chat.
struct OneChat {
    std::string me;
    SharedChat chat;
};
boost::asio::awaitable<OneChat> listed_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            std::string chat_id) {
    Key32 private_key = co_await load_people_keys(engine, blocking);
    json empty = json::object();
    json answer = co_await account_call_passed_on(engine, blocking, "shared_list", std::move(empty));
    // Must be read before the next statement, which moves `answer` into the job.
    std::string me = json_str_field(answer, "me").value_or("");
    // The job runs on another thread and owns what it needs: the answer is moved in, the key and
    // id are copied.
    auto job = [answer = std::move(answer), private_key, chat_id] {
        return shared_chat_from_answer(answer, private_key, chat_id);
    };
    std::optional<SharedChat> chat = co_await run_blocking(*blocking, std::move(job));
    if (!chat) throw Error(kNotInThatChat);
    co_return OneChat{std::move(me), std::move(*chat)};
}

}  // namespace

// Arguments come by value here and in the other public coroutines: the coroutine's frame then owns
// them across every await, whatever the caller does with its own.
boost::asio::awaitable<SharedListing> list_shared_chats(std::shared_ptr<EngineState> engine,
                                                        std::shared_ptr<BlockingPool> blocking) {
    Key32 private_key = co_await load_people_keys(engine, blocking);
    json empty = json::object();
    json answer = co_await account_call_passed_on(engine, blocking, "shared_list", std::move(empty));
    // Every wrap is an X25519 exchange: a long listing is real work, kept off the io threads.
    auto job = [answer = std::move(answer), private_key] { return shared_listing_from_answer(answer, private_key); };
    co_return co_await run_blocking(*blocking, std::move(job));
}

boost::asio::awaitable<json> share_session(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                           SharedFromRequest request) {
    // 1. Shared before: the people join that shared chat.
    auto read_link = [engine, key = shared_of_key(request.session)] { return engine->chat_store.kv_get(key); };
    std::optional<std::string> link = co_await run_blocking(*blocking, std::move(read_link));
    // An empty link counts as not shared. With a link, nothing is created and no history is
    // copied: only the people are added, and the id already known is returned.
    if (link && !link->empty()) {
        co_await add_shared_people(engine, blocking, *link, std::move(request.people), request.history);
        co_return json{{"ok", true}, {"id", *link}};
    }

    // 2. The local chat.
    auto read_chat = [engine, id = request.session] { return engine->chat_store.get_session(id); };
    std::optional<Session> session = co_await run_blocking(*blocking, std::move(read_chat));
    if (!session) throw Error(kChatNotFound);

    // 3. Keys, people and this account's id.
    Key32 private_key = co_await load_people_keys(engine, blocking);
    // Fetched before the new chat exists, so that each person can be checked against it while
    // stopping still costs nothing.
    json people = co_await people_list(engine, blocking);
    const std::string own_public = people_public_text(private_key);
    json empty = json::object();
    // Only the answer's `me` is used here: the new chat's first wrap needs this account's id.
    json listed = co_await account_call_passed_on(engine, blocking, "shared_list", std::move(empty));
    const std::string me = json_str_field(listed, "me").value_or("");

    // 4.-5. The chat key, wrapped for this account and for every person (all checked before anything
    // is sent).
    const Key32 chat_key = new_chat_key();
    auto wrap_all = [engine, people, accounts = request.people, chat_key, me, own_public] {
        json wraps = json::array();
        // This account needs a wrap like everyone else. Without it the listing fetched after the
        // creation would hold no key for the chat, and posting the history would throw.
        wraps.push_back(json{{"account", me}, {"wrapped", wrap_chat_key(chat_key, own_public)}});
        for (json& wrap : person_wraps(engine->chat_store, people, accounts, chat_key)) wraps.push_back(std::move(wrap));
        return wraps;
    };
    json wraps = co_await run_blocking(*blocking, std::move(wrap_all));

    // 6. The messages worth copying.
    auto read_messages = [engine, id = request.session] { return engine->chat_store.list_messages(id); };
    std::vector<ChatMessage> all = co_await run_blocking(*blocking, std::move(read_messages));
    std::vector<ChatMessage> kept;
    // Takes only user and assistant texts that hold more than whitespace. The size of `kept` also
    // sets the number others start from below, so whatever is filtered must be filtered before
    // that.
    for (ChatMessage& m : all)
        if ((m.role == Role::user || m.role == Role::assistant) && m.kind == "text" && !trim_whitespace(m.content).empty())
            kept.push_back(std::move(m));

    // 7.-9. The shared chat on the service.
    const std::string id = new_uuid_v4();
    // With 5 kept messages and no history this is 6, the first number after the copied ones when
    // they are numbered from 1. With history it is 0, which leaves nothing out.
    const int64_t others_from_seq = request.history ? 0 : static_cast<int64_t>(kept.size()) + 1;
    json create{{"id", id},
                {"title_sealed", seal_with_chat_key(chat_key, json{{"title", session->title}})},
                {"wraps", std::move(wraps)},
                {"others_from_seq", others_from_seq}};
    // The wraps were moved into the request, so the chat below is built from a fresh listing
    // instead of from the values at hand.
    co_await account_call_passed_on(engine, blocking, "shared_create", std::move(create));

    // 10. As the listing gives it.
    SharedListing listing = co_await list_shared_chats(engine, blocking);
    const SharedChat* made = find_shared_chat(listing, id);
    if (!made) throw Error(kSharedChatDidNotAppear);
    // Copied out of the listing, with its opened keys, as the one chat every history post below is
    // given.
    const SharedChat chat = *made;

    // 11. The agent's name for its messages.
    auto agent_name = [engine, agent = session->agent]() -> std::string {
        // The agent may have been removed since the session was made. That must not stop the
        // sharing, so a failed load only costs the name.
        try {
            return load_agent(engine->app_paths, agent).spec.name;
        } catch (const std::exception&) {
            return {};  // an agent that is gone posts under an empty name
        }
    };
    const std::string name = co_await run_blocking(*blocking, std::move(agent_name));

    // 12. The history, oldest first.
    for (const ChatMessage& m : kept) {
        // Each post is awaited before the next begins, so the service receives the messages in
        // their local order. A post that throws ends the sharing before the link is written.
        if (m.role == Role::assistant) {
            json body{{"text", m.content},
                      {"agent", session->agent},
                      {"agent_name", name},
                      {"model", m.model ? json(*m.model) : json(nullptr)}};
            auto posting = post_shared_message(engine, blocking, chat, "agent", std::move(body));
            co_await std::move(posting);
        } else {
            json body{{"text", m.content}};
            auto posting = post_shared_message(engine, blocking, chat, "human", std::move(body));
            co_await std::move(posting);
        }
    }

    // 13. The link, once everything is there.
    auto write_link = [engine, key = shared_of_key(request.session), id] { engine->chat_store.kv_set(key, id); };
    co_await run_blocking(*blocking, std::move(write_link));
    // Raised after the link is stored, so that whoever looks again because of the new stamp finds
    // the session linked.
    changes::raise_change_stamp();
    co_return json{{"ok", true}, {"id", id}};
}

boost::asio::awaitable<json> add_shared_people(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                               std::vector<std::string> people, bool history) {
    OneChat listed = co_await listed_chat(engine, blocking, chat_id);
    // New messages are sealed with the newest key, so passing on an older one would leave the
    // added people unable to read them. If the newest did not open here, there is nothing to hand
    // on and the call ends before anything is sent.
    auto current = listed.chat.keys.find(listed.chat.key_version);
    if (current == listed.chat.keys.end()) throw Error(kChatKeyDidNotOpen);
    const Key32 chat_key = current->second;
    json people_answer = co_await people_list(engine, blocking);
    // Runs in the pool, because person_wraps reads the verification marks from the store. One
    // person who fails the checks stops the whole addition: either all are sent to the service or
    // none.
    auto wrap_all = [engine, people_answer = std::move(people_answer), people = std::move(people), chat_key] {
        return person_wraps(engine->chat_store, people_answer, people, chat_key);
    };
    json wraps = co_await run_blocking(*blocking, std::move(wrap_all));
    json add{{"chat", chat_id}, {"wraps", std::move(wraps)}, {"history", history}};
    co_await account_call_passed_on(engine, blocking, "shared_add", std::move(add));
    // Reached only when the service call did not throw, so a failed addition raises no stamp.
    changes::raise_change_stamp();
    co_return json{{"ok", true}};
}

boost::asio::awaitable<PersonState> person_state(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking, std::string account) {
    PersonState state;
    {
        // The block ends the private key's life before the next await; only the public text
        // derived from it is kept.
        Key32 private_key = co_await load_people_keys(engine, blocking);
        state.own_public = people_public_text(private_key);
    }
    json people = co_await people_list(engine, blocking);
    const json* person = accepted_person(people, account);
    if (!person) throw Error(kNotAcceptedYet);
    // An empty key means there is nothing to compare yet, so the caller gets an error instead of a
    // state without their key.
    state.their_public = json_str_field(*person, "public").value_or("");
    if (state.their_public.empty())
        throw Error(filled("{} needs to open Corvane once (version 1.0 or newer) first.",
                           json_str_field(*person, "name").value_or("That person")));
    // `person` points into the local `people`, so the entry is copied into the result before that
    // goes away.
    state.person = *person;
    co_return state;
}

boost::asio::awaitable<int64_t> post_shared_message(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, SharedChat chat,
                                                    std::string kind, json body) {
    // Only the version the chat names as current will do. Falling back to an older key would seal
    // a new message under a key that has been replaced.
    auto key = chat.keys.find(chat.key_version);
    if (key == chat.keys.end()) throw Error(kNewestKeyDidNotOpen);
    if (body.is_object()) {
        // Sealed inside the body, where shared_messages_from_answer compares it with the chat and
        // sender the service names, and drops the message when they differ. Any value the caller
        // had put there is overwritten.
        body["chat"] = chat.id;
        // Left out when the id is unknown: a reader would find an empty name unequal to the real
        // sender and drop the message, while a missing one passes.
        if (!chat.me.empty()) body["sender"] = chat.me;
    }
    // The version goes outside the seal, because a reader needs it to choose the key that opens
    // the body.
    json post{{"chat", chat.id},
              {"kind", std::move(kind)},
              {"key_version", chat.key_version},
              {"body", seal_with_chat_key(key->second, body)}};
    json answer = co_await account_call_passed_on(engine, blocking, "shared_post", std::move(post));
    const json* rekey = json_member(answer, "rekey");
    // The service asks for a newer key than the one in `chat`. Trying again with the same `chat`
    // would use the old key, so the caller has to fetch the chat anew first.
    if (rekey && rekey->is_boolean() && rekey->get<bool>()) {
        // The next listing must fetch the new wraps.
        engine->account_memory->answers.clear();
        throw Error(kChatKeyChanged);
    }
    // The number the service gave the message, or 0 when its answer holds none.
    co_return int64_member(answer, "seq").value_or(0);
}

boost::asio::awaitable<json> read_shared_messages(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                  int64_t after) {
    // Members, former members and keys all come from this listing, and the messages are judged
    // against them.
    OneChat listed = co_await listed_chat(engine, blocking, chat_id);
    json since{{"chat", chat_id}, {"after", after}};
    json answer = co_await account_call_passed_on(engine, blocking, "shared_since", std::move(since));
    // Reading the hidden list touches the store and every body has to be opened, so both happen in
    // one job in the pool. The chat and `me` are moved in, so `listed` must not be used after
    // this.
    auto job = [engine, chat = std::move(listed.chat), me = std::move(listed.me), answer = std::move(answer)] {
        const std::vector<int64_t> hidden = load_shared_hidden(engine->chat_store, chat.id);
        return shared_messages_from_answer(chat, me, answer, hidden);
    };
    co_return co_await run_blocking(*blocking, std::move(job));
}

boost::asio::awaitable<SharedChat> find_listed_chat(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, std::string chat_id) {
    // A chat that is not listed ends in listed_chat's error, so the caller never gets an empty
    // chat to check for.
    OneChat listed = co_await listed_chat(engine, blocking, std::move(chat_id));
    co_return std::move(listed.chat);
}

boost::asio::awaitable<json> remove_shared_member(std::shared_ptr<EngineState> engine,
                                                  std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                  std::string account) {
    OneChat listed = co_await listed_chat(engine, blocking, chat_id);
    // A new key is wrapped for the members verified here, also when this person leaves: the account
    // service passes over the wraps of someone who takes themselves out and keeps the chat's key, so
    // that nobody is locked out; an account service of an earlier version changes the key at every
    // leaving, and those verified here keep the chat with these wraps.
    Key32 private_key = co_await load_people_keys(engine, blocking);
    const std::string own_public = people_public_text(private_key);
    // Not stored here: this account gets the key back like the others, by opening its own wrap in
    // a later listing.
    const Key32 chat_key = new_chat_key();
    auto wrap_all = [engine, members = listed.chat.members, me = listed.me, account, own_public, chat_key] {
        // Example: E is removed from a chat of this account, B (verified), C (no key yet) and D
        // (not verified). Wraps are made for this account and B; C and D stay members but get no
        // wrap of the new key from here.
        json wraps = json::array();
        for (const json& member : members) {
            const std::string id = json_str_field(member, "account").value_or("");
            // The person being taken out gets no wrap, which is what keeps the new key from them.
            if (id == account) continue;
            // A member without a text account reads as the empty id, so an empty `me` must not
            // match, or that entry would be given this account's wrap.
            if (id == me && !me.empty()) {
                // This account's own wrap: for the key computed here, never the one the service lists.
                wraps.push_back(json{{"account", id}, {"wrapped", wrap_chat_key(chat_key, own_public)}});
                continue;
            }
            // The checks run in this order for a reason: a missing key is skipped quietly, but a
            // malformed one throws even for a member who is not verified and would have been
            // passed over.
            const std::string pub = json_str_field(member, "public").value_or("");
            if (pub.empty()) continue;  // no key yet: that member goes without
            decode_key32(pub);          // a listed key that does not read ends it all, before anything is sent
            // Only a key checked here by safety code gets the chat key; the others go without.
            if (!person_is_verified(engine->chat_store, id, pub)) continue;
            wraps.push_back(json{{"account", id}, {"wrapped", wrap_chat_key(chat_key, pub)}});
        }
        return wraps;
    };
    // All wraps are ready before the service hears of the removal, so an error while making them
    // leaves the chat unchanged.
    json wraps = co_await run_blocking(*blocking, std::move(wrap_all));
    json remove{{"chat", chat_id}, {"account", account}, {"wraps", std::move(wraps)}};
    co_await account_call_passed_on(engine, blocking, "shared_remove", std::move(remove));
    changes::raise_change_stamp();
    co_return json{{"ok", true}};
}

boost::asio::awaitable<json> delete_shared_message(std::shared_ptr<EngineState> engine,
                                                   std::shared_ptr<BlockingPool> blocking, std::string chat_id,
                                                   int64_t seq, bool for_all) {
    if (for_all) {
        // No check is made here of who wrote the message; the request goes to the service, and an
        // error thrown by the call reaches the caller.
        json body{{"chat", chat_id}, {"seq", seq}};
        co_await account_call_passed_on(engine, blocking, "shared_delete", std::move(body));
    } else {
        // Hides the message on this computer alone, without a call to the service; later reads
        // leave it out and report it among the deleted. The job waits for a mutex and writes to
        // the store, so it must not run on an io thread.
        auto job = [engine, chat_id, seq] {
            hide_shared_message(engine->shared_answers->drafts, engine->chat_store, chat_id, seq);
        };
        co_await run_blocking(*blocking, std::move(job));
    }
    co_return json{{"ok", true}};
}

AgentEntry load_own_agent(const AppPaths& paths, std::string_view slug) {
    // The name is tested before load_agent sees it, so that it cannot lead to another folder:
    // "notes" passes, while an empty name, "a/b", "a\\b" and "../x" are refused. Any ".." is
    // refused, so "a..b" is too.
    const bool plain = !slug.empty() && slug.find('/') == std::string_view::npos &&
                       slug.find('\\') == std::string_view::npos && slug.find("..") == std::string_view::npos;
    // The same error as for an agent that does not load, so callers have one case to handle.
    if (!plain) throw Error(kNotYourAgent);
    try {
        return load_agent(paths, slug);
    } catch (const std::exception&) {
        throw Error(kNotYourAgent);  // the loading error says nothing the person can act on here
    }
}

}  // namespace corvane
