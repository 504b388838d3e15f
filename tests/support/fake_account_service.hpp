// A local stand-in for the account service, on FakeHttpServer, speaking its wire format: POST
// "<service_url>api.php?op=<op>" with a JSON body and a JSON answer, the account token as a bearer
// token on signed-in operations, and GET "<service_url>v1/models" for the starter provider.
//
//   FakeAccountService account;                       // service_url() ends in "/account/"
//   account.set_nodes({...});                         // what `nodes` lists
//   account.answer("login", 200, R"({"token":"t"})"); // a standing scripted answer for one op
//   account.answer_once("me", FakeAccountService::signed_out());
//   ... point AccountConfig service_url (or MG_ACCOUNT_URL) at account.service_url() ...
//   account.calls("login")                            // every request of that op, in order
//
// Without a script an op answers as the service would for the few ops the fake models itself:
// `nodes` (the list set here), and the relay tunnel: `tunnel_request` queues a request for the
// computer its `node_id` names, `tunnel_poll` hands that computer its waiting requests,
// `tunnel_respond` stores the parts of an answer and `tunnel_request` / `tunnel_more` hand them
// back in `seq` order; `tunnel_upload` keeps a body sent in parts for the request that names it,
// and a `tunnel_request` carrying more than the service's 12 MiB whole is refused with 413, as the
// service refuses it. A tunnel call with nothing to give is held for `hold` (1 s unless set;
// between 1 and 3 s as the real service does) and then answers empty. The mailbox ops keep items in
// memory per recipient (see below). Every other op answers 200 {}.
//
// The stored backup is modelled too: `backup_begin` answers a new upload id (next_upload_id sets the
// next one) and remembers its size, parts and sha256; POST "<service_url>backup.php?op=part&id=&i="
// keeps each part under its (percent-decoded) id; `backup_end` joins the parts of its id in index
// order and keeps them as the account's one stored copy, refusing with 400 when they do not match
// what `backup_begin` announced; `backup_info` describes the stored copy, `backup_delete` drops it,
// and GET "<service_url>backup.php?op=get" answers it (404 when there is none). The two raw
// transfers are scripted and listed like ops, as "backup.php?op=part" and "backup.php?op=get".
//
// Scripts win over the built-in answers: a one-shot answer is used once, before any standing one;
// a standing answer repeats until cleared. Every request is recorded, answered or not.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace corvane::test {

// One computer as `nodes` lists it.
struct FakeAccountNode {
    std::string node_id;
    std::string name;
    std::vector<std::string> addresses;  // "127.0.0.1:<port>"
    std::string wrapped_key;
    bool online = true;
    std::string kind = "desktop";

    nlohmann::json to_json() const;
};

class FakeAccountService {
public:
    using OpHandler = std::function<FakeReply(const RecordedRequest& request, const nlohmann::json& body)>;

    FakeAccountService();
    ~FakeAccountService();
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    // "http://127.0.0.1:<port>/account/"
    std::string service_url() const;
    // "http://127.0.0.1:<port>/account/v1": the starter provider's base address.
    std::string starter_base_url() const;

    // ---- scripts ----
    void answer(const std::string& op, FakeReply reply);
    void answer(const std::string& op, int status, std::string json_body);
    void answer(const std::string& op, OpHandler handler);
    void answer_once(const std::string& op, FakeReply reply);
    // Back to the built-in answer.
    void clear(const std::string& op);

    // Scripted failures as the service gives them.
    static FakeReply signed_out();                 // 401 {"error":"Sign in first","signed_out":true}
    static FakeReply oops();                       // 500 {"error":"oops"}
    static FakeReply not_json();                   // 200 with a body that is not JSON
    static FakeReply dropped();                    // the connection closed without an answer
    static FakeReply error(int status, const std::string& text);  // {"error": text}

    // ---- computers and models ----
    void set_nodes(std::vector<FakeAccountNode> nodes);
    std::vector<FakeAccountNode> nodes() const;
    // GET /account/v1/models answers these ids, OpenAI-style.
    void starter_models(const std::vector<std::string>& ids);

    // ---- the maker's site it sits in ----
    // GET /version.json, the release manifest the update check reads beside the service, answers
    // this; null gives back the built-in {"version": <this build's version>} (no newer one).
    void set_manifest(nlohmann::json manifest);

    // ---- the relay tunnel ----
    // How long a tunnel call with nothing to give is held.
    void set_hold(std::chrono::milliseconds hold);
    // Relayed requests queued for a computer and not yet handed out.
    std::size_t waiting_for(const std::string& node_id) const;

    // ---- the mailbox (mail_list, mail_get, mail_put, mail_del) ----
    // Items by recipient computer, in the order they came; a put under a name already there
    // replaces that item. mail_get of a missing item answers 404 {"error":"no such item"}.
    struct MailItem {
        std::string name;
        std::string data;
    };
    void put_mail(const std::string& to, std::string name, std::string data);
    std::vector<MailItem> mail_for(const std::string& node_id) const;
    // The `nth` mail_put from now on (0: the next one) answers `reply` and stores nothing.
    void fail_mail_put(std::size_t nth, FakeReply reply);

    // ---- what was sent ----
    // ---- the stored backup ----
    // The id the next built-in `backup_begin` answers ("up-<n>" unless set).
    void next_upload_id(std::string id);
    // The stored copy (empty when there is none), and the parts received under an id, by index.
    std::string stored_backup() const;
    void set_stored_backup(std::string bytes);
    std::map<int64_t, std::string> parts_of(const std::string& id) const;

    // ---- people and shared chats (fake_account_people.cpp) ----
    // An account of the people ops, known by the token its computers sign in with. The built-in
    // people_*, people_keys_* and shared_* ops answer as the service does for that account: invitations
    // between accounts (people_invite by email, or by handle with that account's email as well:
    // without one 400 "Type their email too. ...", a handle and email of nobody 404 "Nobody has that
    // username with that email."; people_answer, people_remove), people_handle (a handle another
    // account has answers 409 "That username is taken."), the stored key pair (people_keys_put answers
    // {"exists": true} when one is stored), and shared chats with their members, wraps by key version,
    // messages (seq from 1) and deleted messages. A call with a token that names no account answers
    // 400 {"error": "unknown account"}.
    void add_person_account(const std::string& token, const std::string& account, const std::string& name,
                            const std::string& handle, const std::string& email = "");
    // Makes two accounts people of each other at once (the invitation accepted).
    void connect_people(const std::string& a, const std::string& b);
    // The stored key pair of an account ({"public", "sealed_private"}; null when none).
    nlohmann::json people_keys_of(const std::string& account) const;
    void set_people_keys(const std::string& account, nlohmann::json keys);
    // A shared chat as the service keeps it (null when there is none): id, owner, members, former,
    // key_version, wraps {account: {version: wrapped}}, messages.
    nlohmann::json shared_chat(const std::string& id) const;
    // The next shared_post of a chat is refused with {"rekey": true}.
    void rekey_next_post();

    // Every api.php request of that op, in order (or of a raw transfer: "backup.php?op=part|get").
    std::vector<RecordedRequest> calls(const std::string& op) const;
    // Every request of any kind, in order.
    std::vector<RecordedRequest> requests() const { return server.requests(); }
    // The JSON body of the last call of that op (throws when there is none or it is not JSON).
    nlohmann::json last_body(const std::string& op) const;

private:
    struct Script {
        std::deque<FakeReply> once;
        std::optional<FakeReply> standing;
        OpHandler handler;
    };
    struct Tunnel {
        std::string node_id;
        std::vector<nlohmann::json> chunks;  // as posted with tunnel_respond, in seq order
    };

    FakeReply serve(const RecordedRequest& request);
    FakeReply built_in(const std::string& op, const nlohmann::json& body);
    FakeReply scripted_or(const std::string& op, const RecordedRequest& request, const nlohmann::json& body,
                          const std::function<FakeReply()>& otherwise);
    FakeReply built_in_people(const std::string& op, const RecordedRequest& request, const nlohmann::json& body);
    FakeReply built_in_backup(const std::string& op, const nlohmann::json& body);
    FakeReply built_in_transfer(const std::string& op, const RecordedRequest& request);
    nlohmann::json chunks_after(const std::string& id, int64_t after, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool stopping_ = false;
    std::chrono::milliseconds hold_{1000};
    std::map<std::string, Script> scripts_;
    std::vector<FakeAccountNode> nodes_;
    std::vector<std::string> starter_models_;
    nlohmann::json manifest_;
    std::map<std::string, std::deque<nlohmann::json>> waiting_;  // node id -> [{id, request}]
    std::map<std::string, Tunnel> tunnels_;
    std::map<std::string, std::string> tunnel_uploads_;  // base64 of a body sent in parts, by upload id
    uint64_t next_tunnel_ = 1;
    struct Upload {
        nlohmann::json begun;                    // the body of its backup_begin
        std::map<int64_t, std::string> parts;    // by index
    };
    std::map<std::string, Upload> uploads_;
    std::map<std::string, std::vector<MailItem>> mail_;  // recipient -> items
    std::map<std::size_t, FakeReply> put_failures_;     // by mail_put count
    std::size_t puts_seen_ = 0;
    FakeReply built_in_mail(const std::string& op, const nlohmann::json& body);
    std::optional<std::string> next_upload_id_;
    uint64_t upload_count_ = 0;
    std::optional<std::string> stored_;          // the account's stored copy
    nlohmann::json stored_info_;                 // {size, updated, note}
    int64_t updated_ = 1'800'000'000;

    // ---- people and shared chats ----
    struct PeopleAccount {
        std::string id;
        std::string name;
        std::string handle;
        std::string email;
        nlohmann::json keys;  // {"public", "sealed_private"} or null
    };
    struct FakeShared {
        std::string id;
        std::string owner;
        nlohmann::json title_sealed;
        int64_t key_version = 1;
        std::vector<std::string> members;
        std::vector<std::string> former;
        std::map<std::string, std::map<int64_t, std::string>> wraps;  // account -> version -> wrapped
        std::map<std::string, int64_t> from_seq;                      // the first seq each member reads
        std::vector<nlohmann::json> messages;                          // as kept, deleted ones included
        int64_t last_seq = 0;
    };
    std::map<std::string, std::string> people_tokens_;              // token -> account id
    std::map<std::string, PeopleAccount> people_accounts_;          // by id
    std::set<std::pair<std::string, std::string>> invitations_;     // (from, to), pending
    std::set<std::pair<std::string, std::string>> people_links_;    // both orders, accepted
    std::vector<FakeShared> shared_chats_;
    bool rekey_next_post_ = false;

public:
    // Declared last, so destroyed first: its threads, and every request they serve, end before the
    // tables above go.
    FakeHttpServer server;
};

}  // namespace corvane::test
