// The fake account service's people and shared chats: what two nodes signed in to two accounts need
// to share a chat end to end through it.
#include <algorithm>

#include "support/fake_account_service.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane::test {

namespace {

using nlohmann::json;

// Reads an integer without throwing: a missing member, a text such as "3" or a body that is not an
// object gives `otherwise`. contains() has to come first, as operator[] on a const json requires
// the key to exist.
int64_t int_of(const json& body, const char* name, int64_t otherwise) {
    if (body.is_object() && body.contains(name) && body[name].is_number_integer()) return body[name].get<int64_t>();
    return otherwise;
}

bool holds(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

FakeReply ok_json(const json& value) { return FakeReply::json(200, value.dump()); }

}  // namespace

// Several tokens may lead to one account. Adding an account again replaces its whole record, keys
// included; json() is null and means no key pair yet. people_invite looks for emails and handles
// in lower case: the email is lowered here, but the handle is stored as given, so pass it in lower
// case.
void FakeAccountService::add_person_account(const std::string& token, const std::string& account,
                                            const std::string& name, const std::string& handle,
                                            const std::string& email) {
    std::lock_guard lock(mutex_);
    people_tokens_[token] = account;
    people_accounts_[account] = PeopleAccount{account, name, handle, ascii_lower(email), json()};
}

// A link is stored in both directions, so that one lookup of {me, id} answers for either side. No
// invitation is needed or cleared.
void FakeAccountService::connect_people(const std::string& a, const std::string& b) {
    std::lock_guard lock(mutex_);
    people_links_.insert({a, b});
    people_links_.insert({b, a});
}

json FakeAccountService::people_keys_of(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = people_accounts_.find(account);
    return it == people_accounts_.end() ? json() : it->second.keys;
}

// Overwrites whatever is there, where people_keys_put keeps the first public key. An unknown
// account gets a new record.
void FakeAccountService::set_people_keys(const std::string& account, json keys) {
    std::lock_guard lock(mutex_);
    people_accounts_[account].keys = std::move(keys);
}

// Gives the stored state, not what a member would be sent, or null when no chat has the id. JSON
// object keys are text, so versions become strings: wraps is {"acct": {"1": ..., "2": ...}}.
json FakeAccountService::shared_chat(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const FakeShared& chat : shared_chats_) {
        if (chat.id != id) continue;
        json wraps = json::object();
        for (const auto& [account, versions] : chat.wraps)
            for (const auto& [version, wrapped] : versions) wraps[account][std::to_string(version)] = wrapped;
        return json{{"id", chat.id},       {"owner", chat.owner},   {"members", chat.members},
                    {"former", chat.former}, {"key_version", chat.key_version}, {"wraps", wraps},
                    {"messages", chat.messages}};
    }
    return json();
}

// Works once, for whichever chat is posted to next: that post is answered with rekey even if its
// key version is right, and sending it again then goes through.
void FakeAccountService::rekey_next_post() {
    std::lock_guard lock(mutex_);
    rekey_next_post_ = true;
}

// Answers one operation for the account whose token the request carries. Operations on people and
// keys, and those that list or create chats, return first; the rest share one chat looked up
// behind a membership check. The lock is held throughout, so the methods above, which lock too, do
// not see a half-done change.
FakeReply FakeAccountService::built_in_people(const std::string& op, const RecordedRequest& request,
                                              const json& body) {
    std::lock_guard lock(mutex_);
    std::string token = request.header("authorization").value_or("");
    if (token.starts_with("Bearer ")) token.erase(0, 7);
    auto known = people_tokens_.find(token);
    if (known == people_tokens_.end()) return error(400, "unknown account");
    const std::string me = known->second;
    PeopleAccount& self = people_accounts_[me];

    auto person = [&](const std::string& id, const std::string& state) {
        const PeopleAccount& other = people_accounts_[id];
        json p{{"account", id}, {"name", other.name}, {"handle", other.handle}, {"state", state}};
        if (other.keys.is_object()) p["public"] = other.keys.value("public", "");
        return p;
    };
    auto find_chat = [&](const std::string& id) -> FakeShared* {
        for (FakeShared& chat : shared_chats_)
            if (chat.id == id) return &chat;
        return nullptr;
    };
    // Storing a wrapped key is what makes an account a member: it joins members and leaves former.
    // Wraps of earlier versions stay, so someone who held version 1 and returns at version 3 has 1
    // and 3 but not 2. Anything but an array changes nothing.
    auto take_wraps = [](FakeShared& chat, const json& wraps, int64_t version) {
        if (!wraps.is_array()) return;
        for (const json& w : wraps) {
            const std::string account = member_text(w, "account");
            chat.wraps[account][version] = member_text(w, "wrapped");
            if (!holds(chat.members, account)) chat.members.push_back(account);
            chat.former.erase(std::remove(chat.former.begin(), chat.former.end(), account), chat.former.end());
        }
    };

    if (op == "people_list") {
        json people = json::array();
        for (const auto& [id, account] : people_accounts_) {
            if (id == me) continue;
            if (people_links_.count({me, id})) people.push_back(person(id, "accepted"));
            else if (invitations_.count({me, id})) people.push_back(person(id, "outgoing"));
            else if (invitations_.count({id, me})) people.push_back(person(id, "incoming"));
        }
        return ok_json(json{{"handle", self.handle}, {"people", people}});
    }
    if (op == "people_invite") {
        // By email, or by a handle together with that account's email, as the service finds people.
        std::string to = ascii_lower(trim_whitespace(member_text(body, "to")));
        // An "@" past the start means an email; at the start it marks a username, as in "@ada".
        const bool by_email = to.find('@') != std::string::npos && !to.starts_with('@');
        const std::string email = by_email ? to : ascii_lower(trim_whitespace(member_text(body, "email")));
        if (!by_email && email.empty())
            return error(400, "Type their email too. Usernames are public; their email shows you know them.");
        if (to.starts_with('@')) to.erase(0, 1);
        for (const auto& [id, account] : people_accounts_) {
            if (id == me || account.email != email || (!by_email && account.handle != to)) continue;
            // They had already invited the caller, so this counts as accepting: their invitation
            // is used up and both directions are linked.
            if (invitations_.erase({id, me})) {
                people_links_.insert({me, id});
                people_links_.insert({id, me});
                return ok_json(json{{"state", "accepted"}, {"name", account.name}});
            }
            invitations_.insert({me, id});
            return ok_json(json{{"state", "outgoing"}, {"name", account.name}});
        }
        if (!by_email) return error(404, "Nobody has that username with that email.");
        // Nothing is stored for an email without an account, so an account added later with it has
        // no invitation waiting.
        return ok_json(json{{"state", "emailed"}});
    }
    if (op == "people_answer") {
        const std::string from = member_text(body, "account");
        // The erase is both the check and the use: a second answer finds nothing and gets 400.
        // Declining just drops the invitation.
        if (!invitations_.erase({from, me})) return error(400, "no such invitation");
        if (body.value("accept", false)) {
            people_links_.insert({me, from});
            people_links_.insert({from, me});
        }
        return ok_json(json{{"ok", true}});
    }
    // Clears the link and invitations both ways and succeeds even when there were none. Chats
    // already shared are left as they are.
    if (op == "people_remove") {
        const std::string other = member_text(body, "account");
        people_links_.erase({me, other});
        people_links_.erase({other, me});
        invitations_.erase({me, other});
        invitations_.erase({other, me});
        return ok_json(json{{"ok", true}});
    }
    if (op == "people_handle") {
        std::string handle = ascii_lower(trim_whitespace(member_text(body, "handle")));
        if (handle.starts_with('@')) handle.erase(0, 1);
        for (const auto& [id, account] : people_accounts_)
            if (id != me && account.handle == handle) return error(409, "That username is taken.");
        self.handle = handle;
        return ok_json(json{{"ok", true}, {"handle", self.handle}});
    }
    if (op == "people_keys_get") return ok_json(self.keys.is_object() ? self.keys : json::object());
    if (op == "people_keys_put") {
        // A second put does not replace the public key: a different pair is dropped, and the
        // answer says that one exists.
        if (self.keys.is_object()) {
            // The same pair sealed anew replaces the sealed copy, as the service does.
            if (self.keys["public"] == member_text(body, "public")) self.keys["sealed_private"] = member_text(body, "sealed_private");
            return ok_json(json{{"exists", true}});
        }
        self.keys = json{{"public", member_text(body, "public")},
                         {"sealed_private", member_text(body, "sealed_private")}};
        return ok_json(json{{"ok", true}});
    }

    if (op == "shared_list") {
        json chats = json::array();
        for (const FakeShared& chat : shared_chats_) {
            // Former members no longer see the chat. The caller gets their own wraps, as a list of
            // {key_version, wrapped}, and not those of other members.
            if (!holds(chat.members, me)) continue;
            json members = json::array();
            for (const auto& id : chat.members) members.push_back(person(id, "member"));
            json former = json::array();
            for (const auto& id : chat.former) former.push_back(person(id, "former"));
            json wraps = json::array();
            if (auto mine = chat.wraps.find(me); mine != chat.wraps.end())
                for (const auto& [version, wrapped] : mine->second)
                    wraps.push_back(json{{"key_version", version}, {"wrapped", wrapped}});
            chats.push_back(json{{"id", chat.id},
                                 {"owner", chat.owner},
                                 {"members", members},
                                 {"former", former},
                                 {"title_sealed", chat.title_sealed},
                                 {"key_version", chat.key_version},
                                 {"wraps", wraps},
                                 {"last_seq", chat.last_seq}});
        }
        return ok_json(json{{"me", me}, {"chats", chats}});
    }
    if (op == "shared_create") {
        FakeShared chat;
        chat.id = member_text(body, "id");
        if (chat.id.empty() || find_chat(chat.id)) return error(400, "bad chat id");
        chat.owner = me;
        chat.title_sealed = body.value("title_sealed", json());
        take_wraps(chat, body.value("wraps", json()), 1);
        if (!holds(chat.members, me)) chat.members.insert(chat.members.begin(), me);
        // others_from_seq is the first message the other members may read: 5 hides 1 to 4 from
        // them in shared_since. The creator gets no entry, which reads as 0, the whole chat.
        const int64_t from = int_of(body, "others_from_seq", 0);
        for (const auto& id : chat.members)
            if (id != me) chat.from_seq[id] = from;
        shared_chats_.push_back(std::move(chat));
        return ok_json(json{{"ok", true}});
    }
    // From here on an operation needs an existing chat with the caller in it. A chat that does not
    // exist and one the caller is not in get the same 403, and so does an unknown operation that
    // names no such chat.
    FakeShared* chat = find_chat(member_text(body, "chat"));
    if (!chat || !holds(chat->members, me)) return error(403, "not a member of that chat");
    if (op == "shared_add") {
        const json wraps = body.value("wraps", json());
        take_wraps(*chat, wraps, chat->key_version);
        // Without history a newcomer starts after the last message: with last_seq 7, at 8. An
        // addition does not change the key version.
        if (wraps.is_array())
            for (const json& w : wraps)
                chat->from_seq[member_text(w, "account")] = body.value("history", false) ? 0 : chat->last_seq + 1;
        return ok_json(json{{"ok", true}});
    }
    if (op == "shared_post") {
        // A post sealed under another version is not stored and uses up no number: once a removal
        // has taken the key from 2 to 3, a post marked 2 gets rekey, with status 200. A missing
        // key_version counts as 0.
        if (rekey_next_post_ || int_of(body, "key_version", 0) != chat->key_version) {
            rekey_next_post_ = false;
            return ok_json(json{{"rekey", true}});
        }
        const int64_t seq = ++chat->last_seq;
        // The time follows seq, not the clock: message 3 gets 1800000003 in every run.
        chat->messages.push_back(json{{"seq", seq},
                                      {"kind", member_text(body, "kind")},
                                      {"key_version", chat->key_version},
                                      {"body", member_text(body, "body")},
                                      {"sender", me},
                                      {"created", 1'800'000'000 + seq}});
        return ok_json(json{{"seq", seq}});
    }
    if (op == "shared_since") {
        const int64_t after = int_of(body, "after", 0);
        const int64_t from = chat->from_seq.count(me) ? chat->from_seq[me] : 0;
        json messages = json::array();
        json deleted = json::array();
        for (const json& m : chat->messages) {
            const int64_t seq = m["seq"].get<int64_t>();
            if (seq < from) continue;
            // Deletions are listed whatever `after` is, since a reader already past a message has
            // to learn that it went. With after 5 and message 2 deleted, messages starts at 6 and
            // deleted holds 2.
            if (m["kind"] == "deleted") deleted.push_back(seq);
            if (seq > after) messages.push_back(m);
        }
        return ok_json(json{{"messages", messages}, {"deleted", deleted}});
    }
    if (op == "shared_remove") {
        const std::string account = member_text(body, "account");
        if (account != me && chat->owner != me) return error(403, "only the owner can remove people");
        chat->members.erase(std::remove(chat->members.begin(), chat->members.end(), account), chat->members.end());
        if (!holds(chat->former, account)) chat->former.push_back(account);
        // As the service does: someone who leaves changes no key, and their wraps are not read.
        if (account == me) return ok_json(json{{"ok", true}});
        // The version goes up before the wraps are stored, so that they are kept under the new
        // key. They must not name the removed account: take_wraps would make it a member again.
        chat->key_version += 1;
        take_wraps(*chat, body.value("wraps", json()), chat->key_version);
        return ok_json(json{{"ok", true}});
    }
    if (op == "shared_delete") {
        const int64_t seq = int_of(body, "seq", 0);
        for (json& m : chat->messages) {
            if (m["seq"] != seq) continue;
            if (m["sender"] != me && chat->owner != me) return error(403, "not your message");
            // The message is replaced in place by a marker without its body. Its seq stays, so
            // later numbers do not move and shared_since can report it.
            m = json{{"seq", seq}, {"kind", "deleted"}, {"sender", m["sender"]}, {"created", m["created"]}};
            return ok_json(json{{"ok", true}});
        }
        return error(404, "no such message");
    }
    return ok_json(json::object());
}

}  // namespace corvane::test
