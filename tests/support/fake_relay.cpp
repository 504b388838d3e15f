/*
 * Answers relay requests from in-memory tables, unless a test has scripted a reply for that kind
 * of request. The constructor sends the three scripts' GET and POST requests to serve, which looks
 * for a scripted reply and otherwise calls built_in. Both work under mutex_, as do the methods by
 * which a test fills or reads the tables, so a test may change them while requests arrive. The
 * server's own record of requests is what calls() filters.
 */
#include "support/fake_relay.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane::test {

namespace {

// "book.php?op=get": the script and the op, the way scripts and calls name a request.
std::string kind_of(const RecordedRequest& request) {
    // For "/book.php" this keeps "book.php". A path without a slash is kept whole, because npos +
    // 1 wraps to 0.
    std::string script = request.path.substr(request.path.rfind('/') + 1);
    // A request without op becomes "book.php?op=", which can be scripted but matches no built-in
    // answer.
    return script + "?op=" + query_value(request, "op").value_or("");
}

}  // namespace

FakeRelay::FakeRelay() {
    // Both methods reach the same handler; built_in checks the method itself, so a wrong one gets
    // its 400.
    for (const char* path : {"/book.php", "/relay.php", "/hook.php"})
        for (const char* method : {"GET", "POST"})
            server.on(method, path, [this](const RecordedRequest& r) { return serve(kind_of(r), r); });
}

FakeRelay::~FakeRelay() = default;

void FakeRelay::answer(const std::string& kind, FakeReply reply) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier standing reply and leaves the queued one-shot replies in place.
    scripts_[kind].standing = std::move(reply);
}

void FakeRelay::answer_once(const std::string& kind, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[kind].once.push_back(std::move(reply));
}

void FakeRelay::clear(const std::string& kind) {
    std::lock_guard lock(mutex_);
    // Drops the standing reply and the unused one-shot ones together, so the built-in answer is
    // back.
    scripts_.erase(kind);
}

void FakeRelay::put_item(const std::string& team, const std::string& to, RelayItem item) {
    std::lock_guard lock(mutex_);
    teams_[team].mailbox[to].push_back(std::move(item));
}

std::vector<RelayItem> FakeRelay::items(const std::string& team, const std::string& to) const {
    std::lock_guard lock(mutex_);
    // Looks up with find, as a const method cannot use the map's [], which would add the team. An
    // unknown team and an unknown recipient both give an empty list.
    auto t = teams_.find(team);
    if (t == teams_.end()) return {};
    auto m = t->second.mailbox.find(to);
    return m == t->second.mailbox.end() ? std::vector<RelayItem>{} : m->second;
}

void FakeRelay::post_to_hook_box(const std::string& team, const std::string& box, std::string body,
                                 std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mutex_);
    teams_[team].hook_boxes[box].push_back(HookPost{std::move(body), std::move(headers)});
}

std::optional<std::string> FakeRelay::book_entry(const std::string& team, const std::string& node) const {
    std::lock_guard lock(mutex_);
    auto t = teams_.find(team);
    if (t == teams_.end()) return std::nullopt;
    auto e = t->second.book.find(node);
    if (e == t->second.book.end()) return std::nullopt;
    return e->second;
}

void FakeRelay::set_book_entry(const std::string& team, const std::string& node, std::string sealed) {
    std::lock_guard lock(mutex_);
    teams_[team].book[node] = std::move(sealed);
}

std::vector<RecordedRequest> FakeRelay::calls(const std::string& kind) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
        if (kind_of(r) == kind) out.push_back(std::move(r));
    return out;
}

FakeReply FakeRelay::serve(const std::string& kind, const RecordedRequest& request) {
    {
        // The lock must end before built_in runs: that takes the same mutex, which is not
        // recursive, and would deadlock.
        std::lock_guard lock(mutex_);
        if (auto it = scripts_.find(kind); it != scripts_.end()) {
            if (!it->second.once.empty()) {
                // A one-shot reply is moved out and removed, while the standing one below is
                // copied because it has to serve again.
                FakeReply reply = std::move(it->second.once.front());
                it->second.once.pop_front();
                return reply;
            }
            if (it->second.standing) return *it->second.standing;
        }
    }
    return built_in(kind, request);
}

FakeReply FakeRelay::built_in(const std::string& kind, const RecordedRequest& request) {
    auto team_id = request.header("x-cvn-team");
    // Checked only here, so a scripted kind answers even without a team header.
    if (!team_id || team_id->empty()) return FakeReply::text(400, "no team");
    // A missing parameter reads as "", so a request without node works on the entry named "".
    auto arg = [&](std::string_view name) { return query_value(request, name).value_or(""); };
    auto bytes = [](std::string body) {
        FakeReply reply;
        reply.status = 200;
        reply.headers = {{"content-type", "application/octet-stream"}};
        reply.chunks = {std::move(body)};
        reply.chunked = false;
        return reply;
    };

    std::lock_guard lock(mutex_);
    // Creates the team on its first request, so no set-up is needed; an unknown team simply
    // behaves as an empty one.
    Team& team = teams_[*team_id];
    if (kind == "book.php?op=set" && request.method == "POST") {
        team.book[arg("node")] = request.body;
        return FakeReply::text(200, "ok");
    }
    if (kind == "book.php?op=get" && request.method == "GET") {
        auto it = team.book.find(arg("node"));
        if (it == team.book.end()) return FakeReply::text(404, "not found");
        return bytes(it->second);
    }
    if (kind == "relay.php?op=list" && request.method == "GET") {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& item : team.mailbox[arg("for")]) names.push_back(item.name);
        return FakeReply::json(200, names.dump());
    }
    if (kind == "relay.php?op=get" && request.method == "GET") {
        // Names put in by hand may repeat: get returns the oldest match, while del removes them
        // all.
        for (const auto& item : team.mailbox[arg("for")])
            if (item.name == arg("name")) return bytes(item.data);
        return FakeReply::text(404, "not found");
    }
    if (kind == "relay.php?op=del" && request.method == "GET") {
        auto& items = team.mailbox[arg("for")];
        std::erase_if(items, [&](const RelayItem& item) { return item.name == arg("name"); });
        return FakeReply::text(200, "ok");
    }
    if (kind == "relay.php?op=put" && request.method == "POST") {
        // The counter is shared by all teams and never goes back, so deleting an item does not
        // free its name. The first put from "a" makes "a-1.bundle", and the next, from "b", makes
        // "b-2.bundle", whatever its team.
        team.mailbox[arg("to")].push_back(RelayItem{arg("from") + "-" + std::to_string(next_item_++) + ".bundle", request.body});
        return FakeReply::text(200, "ok");
    }
    if (kind == "hook.php?op=drain" && request.method == "GET") {
        nlohmann::json items = nlohmann::json::array();
        for (HookPost& post : team.hook_boxes[arg("box")]) {
            nlohmann::json item{{"body", std::move(post.body)}};
            // The "headers" member appears only once there is a header to store; if a name
            // repeats, the last value wins.
            for (auto& [name, value] : post.headers) item["headers"][name] = std::move(value);
            items.push_back(std::move(item));
        }
        // The posts above were moved from, so the box goes under the same lock, before another
        // drain could see the emptied entries.
        team.hook_boxes.erase(arg("box"));
        // dump throws on text that is not valid UTF-8, so bodies and headers posted to a box must
        // be UTF-8.
        return FakeReply::json(200, items.dump());
    }
    // Also reached by a known operation with the wrong method, such as a GET of relay.php?op=put.
    return FakeReply::text(400, "unknown request");
}

}  // namespace corvane::test
