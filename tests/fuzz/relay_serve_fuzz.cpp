// The account service's relay as callers on the internet reach it: the address book (book.php), the
// mailbox of sealed bundles (relay.php), the hook boxes a team drains (hook.php?op=drain) and the
// posts to a team's box or to an account's own box (hook.php?box=), answered over the service's real
// SQLite database in a folder of this process; and, at the far end of the relay tunnel, the path of
// a request another computer relays to this one. The first byte picks the tunnel's path (its second
// bit), else the room (its low bit): the settings' defaults, or room for a few small items only, so
// that the refusals of a full mailbox or box are reached. For the service the input is one or more
// requests, apart by a line "~~", each "<method> <path>?<query>\n<team>\n<body>"; a team of one
// character stands for that character 64 times (a well-formed mailbox id). Before each input the
// store holds the same few entries of team "a" (a book entry of n1, an item for n2, the box auto-1
// with an item) and Ann's own box box-ann with an item.
//
// Properties: a request is answered or refused with an Error of 400, 404, 405, 413 or 507 with a
// text, and nothing else escapes; a refused request changes nothing stored. An answer is 200; a list
// is a JSON array of item names; an item put is listed for its computer and reads back as sent, a
// book entry set reads back as sent, a post is kept in its box as sent, and a drain answers the
// box's oldest items (at most 100) as sent and takes exactly those. A relayed path that is served
// stays under "/api/" or "/brand/" as the HTTP client sends it (its ".." segments resolved).
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "account_service/ops.hpp"
#include "account_service/relay.hpp"
#include "account_service/request_reader.hpp"
#include "account_service/service_state.hpp"
#include "core/account/relay/relay_serve.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"  // ByteStream, for the answers destroyed here
#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

namespace as = account_service;

constexpr int64_t kNow = 1'800'000'000;
const std::string kTeam(64, 'a');

// The service's state over its own folder, opened once; every input starts from the same store.
struct Service {
    as::State state;
    Service() {
        state.dir = scratch_path() / "service";
        state.options.clock = [] { return kNow; };
        state.options.pwhash_ops = 1;
        state.options.pwhash_mem = 8192;
        state.options.settings = as::ServiceSettings{};
        as::open_service(state);
    }
    sql::Database& db() { return *state.db; }

    void reset(bool small_room) {
        as::ServiceSettings settings;
        if (small_room) {
            settings.mailbox_max_bytes = 2048;
            settings.hook_box_max_bytes = 1024;
        }
        state.settings = settings;
        sql::Database& d = db();
        d.exec("DELETE FROM hook_items; DELETE FROM hook_boxes; DELETE FROM accounts; DELETE FROM relay_book; "
               "DELETE FROM relay_items; DELETE FROM relay_boxes; DELETE FROM relay_hook_items;");
        d.prepare("INSERT INTO relay_book(team, node, data, updated, size) VALUES(?, 'n1', 'sealed', ?, 6)")
            .bind_all(kTeam, kNow)
            .run();
        d.prepare("INSERT INTO relay_items(team, to_node, name, data, created, size) VALUES(?, 'n2', ?, ?, ?, 7)")
            .bind_all(kTeam, "n1-1799999999-000000000000.bundle", std::string("\0bundle", 7), kNow)
            .run();
        d.prepare("INSERT INTO relay_boxes(team, box, key, drained) VALUES(?, 'auto-1', ?, ?)")
            .bind_all(kTeam, as::hook_box_key_hash(state, hmac_sha256_hex(kTeam, "auto-1")), kNow)
            .run();
        d.prepare("INSERT INTO relay_hook_items(team, box, body, created, size) VALUES(?, 'auto-1', 'call', ?, 4)")
            .bind_all(kTeam, kNow)
            .run();
        d.prepare("INSERT INTO accounts(id, email, name, password, share_chats, approve_new, created) "
                  "VALUES('acct-1', 'ann@example.test', 'Ann', '', 0, 0, ?)")
            .bind_all(kNow)
            .run();
        d.exec("INSERT INTO hook_boxes(box, account, node_id) VALUES('box-ann', 'acct-1', 'node-a')");
        d.prepare("INSERT INTO hook_items(box, body, created) VALUES('box-ann', 'call', ?)").bind_all(kNow).run();
    }

    // Everything the relay and the accounts' boxes keep, row by row.
    std::string stored() {
        std::string out;
        for (const char* table : {"relay_book", "relay_items", "relay_boxes", "relay_hook_items", "hook_boxes", "hook_items"}) {
            out += table;
            out += ":\n";
            for (auto q = db().prepare(std::string("SELECT * FROM ") + table + " ORDER BY rowid"); q.step();) {
                for (int c = 0; c < q.column_count(); ++c) {
                    if (q.column_type(c) == sql::ColumnType::Integer) out += std::to_string(q.int64(c));
                    else if (q.column_type(c) == sql::ColumnType::Text) out += hex_encode(q.text_view(c));
                    else out += "?";
                    out += ' ';
                }
                out += '\n';
            }
        }
        return out;
    }

    std::vector<std::string> column(std::string_view sql, const std::vector<std::string>& binds) {
        auto q = db().prepare(sql);
        for (size_t i = 0; i < binds.size(); ++i) q.bind(static_cast<int>(i + 1), binds[i]);
        std::vector<std::string> out;
        while (q.step()) out.push_back(q.text(0));
        return out;
    }
};

Service& service() {
    static Service s;
    return s;
}

// One request as the service's dispatcher hands it on: its body limit checked, a post without a key
// to an account's own box, anything else to the relay. Other endpoints are not the relay's.
std::optional<as::ServiceAnswer> answer(Service& s, const as::Call& call, const as::ServiceRequest& request) {
    switch (call.endpoint) {
        case as::Endpoint::api:
        case as::Endpoint::backup_part:
        case as::Endpoint::backup_get:
        case as::Endpoint::models: return std::nullopt;
        default: break;
    }
    if (request.body.size() > as::body_limit_of(call)) throw Error("The request is too large.", 413);
    if (call.endpoint == as::Endpoint::hook_push && as::param(call, "key").empty()) {
        std::unique_lock lock(s.state.db_mutex);
        as::Op op{s.state, lock, s.db(), nullptr, request, s.state.now()};
        as::push_to_account_box(op, as::param(call, "box"));
        return as::ServiceAnswer{};
    }
    std::lock_guard lock(s.state.db_mutex);
    return as::answer_relay(s.state, s.db(), call, request);
}

// A call the checks make themselves after an answer, to read back what it stored.
as::Call call_of(as::Endpoint endpoint, std::map<std::string, std::string> params) {
    as::Call call;
    call.endpoint = endpoint;
    call.params = std::move(params);
    return call;
}

as::ServiceRequest request_of(std::string_view text) {
    as::ServiceRequest request;
    const size_t line = text.find('\n');
    const std::string_view head = text.substr(0, line);
    const size_t space = head.find(' ');
    request.method = std::string(head.substr(0, space));
    const std::string_view target = space == std::string_view::npos ? std::string_view() : head.substr(space + 1);
    const size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.content_type = "application/octet-stream";
    request.base_url = "https://accounts.example.test/account/";
    request.peer = "203.0.113.7";
    if (line == std::string_view::npos) return request;
    const std::string_view rest = text.substr(line + 1);
    const size_t second = rest.find('\n');
    request.team = std::string(rest.substr(0, second));
    if (request.team.size() == 1) request.team = std::string(64, request.team[0]);
    if (second != std::string_view::npos) request.body = std::string(rest.substr(second + 1));
    return request;
}

void check_refusal(const Error& e) {
    const int s = e.status();
    if (s != 400 && s != 404 && s != 405 && s != 413 && s != 507) broken("a refusal with another status", e.what());
    if (std::string_view(e.what()).empty()) broken("a refusal without a text");
}

nlohmann::json json_answer(const as::ServiceAnswer& a, std::string_view what) {
    if (a.content_type != "application/json") broken("a JSON answer of another type", what);
    nlohmann::json value = try_parse_json_strict(a.body);
    if (value.is_discarded()) broken("an answer that is no JSON", a.body);
    return value;
}

void one_request(Service& s, std::string_view text) {
    const as::ServiceRequest request = request_of(text);
    const std::string before = s.stored();
    as::Call call;
    std::optional<as::ServiceAnswer> answered;
    // What the checks after the answer compare with, read before it.
    const std::string team = request.team;
    std::vector<std::string> listed, drained;
    try {
        call = as::read_call(request);
        if (call.endpoint == as::Endpoint::relay_put)
            listed = s.column("SELECT name FROM relay_items WHERE team = ? AND to_node = ?", {team, as::param(call, "to")});
        if (call.endpoint == as::Endpoint::hook_drain)
            drained = s.column("SELECT body FROM relay_hook_items WHERE team = ? AND box = ? ORDER BY id",
                               {team, as::param(call, "box")});
        answered = answer(s, call, request);
    } catch (const Error& e) {
        check_refusal(e);
        if (s.stored() != before) broken("a refused request changed what is stored", std::string(text) + "\n" + e.what());
        return;
    } catch (const std::exception& e) {
        broken("a request failed with something other than Error", e.what());
    }
    if (!answered) return;
    const as::ServiceAnswer& a = *answered;
    if (a.status != 200) broken("an answer that is not 200", a.body);
    switch (call.endpoint) {
        case as::Endpoint::relay_list: {
            const nlohmann::json names = json_answer(a, text);
            if (!names.is_array()) broken("a list that is no array", a.body);
            for (const nlohmann::json& name : names)
                if (!name.is_string() || !as::plain_name(name.get_ref<const std::string&>()))
                    broken("a listed item that is no item name", a.body);
            break;
        }
        case as::Endpoint::relay_put: {
            std::vector<std::string> now =
                s.column("SELECT name FROM relay_items WHERE team = ? AND to_node = ?", {team, as::param(call, "to")});
            std::vector<std::string> added;
            for (const std::string& name : now)
                if (std::find(listed.begin(), listed.end(), name) == listed.end()) added.push_back(name);
            if (added.size() != 1) broken("a put did not add one item", text);
            const std::string to = as::param(call, "to");
            std::lock_guard lock(s.state.db_mutex);
            const nlohmann::json names =
                nlohmann::json::parse(as::answer_relay(s.state, s.db(), call_of(as::Endpoint::relay_list, {{"for", to}}), request).body);
            if (std::find(names.begin(), names.end(), added.front()) == names.end()) broken("an item put is not listed", text);
            const as::Call get = call_of(as::Endpoint::relay_get, {{"for", to}, {"name", added.front()}});
            if (as::answer_relay(s.state, s.db(), get, request).body != request.body) broken("an item put reads back changed", text);
            break;
        }
        case as::Endpoint::book_set: {
            const as::Call get = call_of(as::Endpoint::book_get, {{"node", as::param(call, "node")}});
            std::lock_guard lock(s.state.db_mutex);
            if (as::answer_relay(s.state, s.db(), get, request).body != request.body)
                broken("a book entry reads back changed", text);
            break;
        }
        case as::Endpoint::hook_push: {
            const bool own = as::param(call, "key").empty();
            const std::vector<std::string> bodies =
                own ? s.column("SELECT body FROM hook_items WHERE box = ? ORDER BY id DESC LIMIT 1", {as::param(call, "box")})
                    : s.column("SELECT body FROM relay_hook_items WHERE box = ? ORDER BY id DESC LIMIT 1",
                               {as::param(call, "box")});
            if (bodies.empty() || bodies.front() != request.body) broken("a post is not kept as sent", text);
            break;
        }
        case as::Endpoint::hook_drain: {
            const nlohmann::json items = json_answer(a, text);
            if (!items.is_array()) broken("a drain that is no array", a.body);
            const size_t taken = std::min<size_t>(drained.size(), 100);
            if (items.size() != taken) broken("a drain answered another number of items", a.body);
            for (size_t i = 0; i < taken; ++i)
                if (items[i] != nlohmann::json{{"body", drained[i]}}) broken("a drained item is not as sent", a.body);
            const std::vector<std::string> left = s.column(
                "SELECT body FROM relay_hook_items WHERE team = ? AND box = ? ORDER BY id", {team, as::param(call, "box")});
            if (!std::equal(left.begin(), left.end(), drained.begin() + static_cast<std::ptrdiff_t>(taken), drained.end()))
                broken("a drain did not take exactly what it answered", a.body);
            break;
        }
        default: break;
    }
}

// The path as the HTTP client sends it: its "." and ".." segments resolved (RFC 3986, 5.2.4), the
// query and the fragment left as they are.
std::string as_sent(std::string_view path) {
    const size_t end = path.find_first_of("?#");
    std::string_view in = path.substr(0, end);
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) in.remove_prefix(3);
        else if (in.starts_with("./")) in.remove_prefix(2);
        else if (in.starts_with("/./")) in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (in.starts_with("/../") || in == "/..") {
            in = in == "/.." ? std::string_view("/") : in.substr(3);
            const size_t last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    if (end != std::string_view::npos) out += path.substr(end);
    return out;
}

// The path of a request another computer relays to this one (serve_tunnel_request).
void relayed_path(std::string_view path) {
    if (!is_relayable_path(path)) return;
    const std::string sent = as_sent(path);
    if (!sent.starts_with("/api/") && !sent.starts_with("/brand/")) broken("a relayed path is sent outside /api/ and /brand/", sent);
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    if (choice & 2) {
        relayed_path(rest);
        return;
    }
    Service& s = service();
    s.reset((choice & 1) != 0);
    constexpr std::string_view kApart = "\n~~\n";
    for (;;) {
        const size_t end = rest.find(kApart);
        one_request(s, rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + kApart.size());
    }
}
