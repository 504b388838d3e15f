/*
 * Answers HTTP calls to an account API from in-memory state, so that tests can run a client
 * against it and then look at what arrived. A call goes from the server's route to scripted_or,
 * which prefers a reply the test has scripted and otherwise runs the built-in behaviour for nodes,
 * tunnels, mail and backups. Model and manifest requests skip the scripts and read their own
 * fields. One mutex guards the state that test code and server threads share, and one condition
 * variable wakes tunnel calls that are held open. The mutex isn't recursive, so code holding it
 * must not call a public method that locks it again.
 */
#include "support/fake_account_service.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/common/app_version.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/record/members.hpp"

namespace corvane::test {

namespace {

constexpr const char* kApiPath = "/account/api.php";
constexpr const char* kModelsPath = "/account/v1/models";
constexpr const char* kTransferPath = "/account/backup.php";
constexpr const char* kManifestPath = "/version.json";
// Transfer ops are scripted and looked up under this prefix plus their op, for example
// "backup.php?op=part", which keeps them apart from the plain op names of the API path in the same
// scripts_ map.
constexpr const char* kTransferPrefix = "backup.php?op=";

// The value of "op=" in the request's query; empty when there is none.
std::string op_of(const RecordedRequest& request) {
    // Scans the raw target without percent-decoding. For "/account/api.php?x=1&op=nodes" the piece
    // "x=1" is passed over and "nodes" is returned; the first "op=" wins if there are several.
    auto q = request.target.find('?');
    if (q == std::string::npos) return {};
    std::string_view query = std::string_view(request.target).substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        if (piece.starts_with("op=")) return std::string(piece.substr(3));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Long string values without escapes (the base64 of mailbox items, megabytes each) are cut out of a
// body before it is parsed and put back after: the unoptimised, sanitized parser takes seconds over
// them character by character. A cut value is marked by a string no sender writes.
constexpr std::size_t kCutLength = 4096;
constexpr std::string_view kCutMark = "\001cut\001";

// Walks objects and arrays recursively and swaps marked strings for the texts they stand for. The
// number after the mark is the index into `cut`: a string of the mark followed by "0" becomes
// cut[0]. A marked string whose index is out of range stays as it is.
void put_back_cut(nlohmann::json& value, const std::vector<std::string>& cut) {
    if (value.is_object() || value.is_array()) {
        for (auto& element : value) put_back_cut(element, cut);
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!text.starts_with(kCutMark)) return;
        // The index is worked out before the assignment below, because `text` refers into `value`
        // and must not be read once that is overwritten.
        const std::size_t index = std::stoul(text.substr(kCutMark.size()));
        if (index < cut.size()) value = cut[index];
    }
}

// Gives null for text that isn't valid JSON, an empty body included, so callers meet a null value
// and not an exception. Only values are cut, never keys, since put_back_cut visits values alone.
nlohmann::json parse_or_null(const std::string& text) {
    std::string skeleton;
    std::vector<std::string> cut;
    std::size_t copied = 0;
    // `at` is on an opening quote at the start of each round. The whole string is skipped before
    // the next search, so quotes inside strings can't be mistaken for the start of one.
    for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at)) {
        bool plain = true;
        std::size_t end = text.find_first_of("\"\\", at + 1);
        while (end != std::string::npos && text[end] == '\\') {
            plain = false;
            // Steps over the backslash and the character it escapes, so an escaped quote doesn't
            // end the string. Such a string is no longer plain and stays in the text, because a
            // cut value is put back byte for byte, with nothing to undo its escapes.
            end = text.find_first_of("\"\\", end + 2);
        }
        if (end == std::string::npos) break;  // left to the parser to refuse
        const std::size_t after = text.find_first_not_of(" \t\r\n", end + 1);
        // A string followed by a colon, with JSON whitespace allowed between, is a member name.
        const bool is_key = after != std::string::npos && text[after] == ':';
        if (plain && !is_key && end - at - 1 >= kCutLength) {
            skeleton.append(text, copied, at - copied);
            skeleton += "\"\\u0001cut\\u0001" + std::to_string(cut.size()) + "\"";
            cut.push_back(text.substr(at + 1, end - at - 1));
            // `copied` marks where the text not yet in the skeleton begins, just past the closing
            // quote of the cut value. The next cut, or the tail append after the loop, carries on
            // from there.
            copied = end + 1;
        }
        at = end + 1;
    }
    if (!cut.empty()) skeleton.append(text, copied, std::string::npos);
    // The final false turns exceptions off, so bad input yields a discarded value, which the next
    // line turns into null.
    auto value = nlohmann::json::parse(cut.empty() ? text : skeleton, nullptr, false);
    if (value.is_discarded()) return nlohmann::json();
    put_back_cut(value, cut);
    return value;
}

// {"data": <data>}, written as it stands when the data needs no escapes (the base64 of an item).
std::string data_answer(const std::string& data) {
    // Bytes from 0x80 up fail this test whether char is signed or not: they are either negative or
    // above 0x7e. Such data goes through dump().
    const bool plain = std::all_of(data.begin(), data.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    return plain ? "{\"data\":\"" + data + "\"}" : nlohmann::json{{"data", data}}.dump();
}

// A chunk with no integer "seq" counts as 0. It is therefore returned to a caller asking for
// chunks after -1, but not to one asking after 0.
int64_t seq_of(const nlohmann::json& value) {
    if (value.is_object() && value.contains("seq") && value["seq"].is_number_integer()) return value["seq"].get<int64_t>();
    return 0;
}

}  // namespace

nlohmann::json FakeAccountNode::to_json() const {
    return nlohmann::json{{"node_id", node_id}, {"name", name},     {"addresses", addresses},
                          {"wrapped_key", wrapped_key}, {"online", online}, {"kind", kind}};
}

FakeAccountService::FakeAccountService() {
    server.on("POST", kApiPath, [this](const RecordedRequest& r) { return serve(r); });
    // The body of a transfer call is raw bytes, so scripts get a null JSON body and must read the
    // request itself. POST and GET share one op name, and built_in_transfer tells them apart by
    // method.
    server.on("POST", kTransferPath, [this](const RecordedRequest& r) {
        const std::string op = kTransferPrefix + query_value(r, "op").value_or("");
        return scripted_or(op, r, nlohmann::json(), [&] { return built_in_transfer(op, r); });
    });
    server.on("GET", kTransferPath, [this](const RecordedRequest& r) {
        const std::string op = kTransferPrefix + query_value(r, "op").value_or("");
        return scripted_or(op, r, nlohmann::json(), [&] { return built_in_transfer(op, r); });
    });
    // Doesn't go through scripted_or, so answer() has no effect here; the list comes from
    // starter_models().
    server.on("GET", kModelsPath, [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        nlohmann::json data = nlohmann::json::array();
        for (const auto& id : starter_models_) data.push_back({{"id", id}, {"object", "model"}});
        return FakeReply::json(200, nlohmann::json{{"object", "list"}, {"data", data}}.dump());
    });
    set_manifest(nullptr);
    server.on("GET", kManifestPath, [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        return FakeReply::json(200, manifest_.dump());
    });
}

FakeAccountService::~FakeAccountService() {
    // Held tunnel calls end at once, so that the server's threads can be joined.
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter can't check the flag, find it false and then go to
        // sleep after the notification has already passed.
        stopping_ = true;
    }
    changed_.notify_all();
}

std::string FakeAccountService::service_url() const { return server.url() + "/account/"; }
// Has no trailing slash: adding "/models" gives the path of kModelsPath.
std::string FakeAccountService::starter_base_url() const { return server.url() + "/account/v1"; }

// Replaces a standing reply or handler for the op but leaves queued answer_once replies, which are
// still served first.
void FakeAccountService::answer(const std::string& op, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[op].standing = std::move(reply);
    scripts_[op].handler = nullptr;
}

void FakeAccountService::answer(const std::string& op, int status, std::string json_body) {
    answer(op, FakeReply::json(status, std::move(json_body)));
}

// Drops the standing reply, since scripted_or would otherwise return it and never reach the
// handler. An empty handler brings back the built-in behaviour.
void FakeAccountService::answer(const std::string& op, OpHandler handler) {
    std::lock_guard lock(mutex_);
    scripts_[op].standing.reset();
    scripts_[op].handler = std::move(handler);
}

// Queued replies are used up in the order they were added, one per call; after that the standing
// reply, handler or built-in behaviour applies.
void FakeAccountService::answer_once(const std::string& op, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[op].once.push_back(std::move(reply));
}

void FakeAccountService::clear(const std::string& op) {
    std::lock_guard lock(mutex_);
    scripts_.erase(op);
}

FakeReply FakeAccountService::signed_out() {
    return FakeReply::json(401, R"({"error":"Sign in first","signed_out":true})");
}
FakeReply FakeAccountService::oops() { return error(500, "oops"); }
// The status is 200, so a caller that looks only at the status would take this for a success.
FakeReply FakeAccountService::not_json() { return FakeReply::text(200, "<html>maintenance</html>"); }
FakeReply FakeAccountService::dropped() {
    FakeReply r;
    r.drop = true;
    return r;
}
FakeReply FakeAccountService::error(int status, const std::string& text) {
    return FakeReply::json(status, nlohmann::json{{"error", text}}.dump());
}

void FakeAccountService::set_nodes(std::vector<FakeAccountNode> nodes) {
    std::lock_guard lock(mutex_);
    nodes_ = std::move(nodes);
}

std::vector<FakeAccountNode> FakeAccountService::nodes() const {
    std::lock_guard lock(mutex_);
    return nodes_;
}

void FakeAccountService::starter_models(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    starter_models_ = ids;
}

void FakeAccountService::set_manifest(nlohmann::json manifest) {
    // Null asks for the default manifest, which names kAppVersion as its version.
    if (manifest.is_null()) manifest = nlohmann::json{{"version", kAppVersion}};
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
}

// Applies to waits that start later; a call already held keeps the deadline it worked out on
// entry.
void FakeAccountService::set_hold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// Counts the tunnel requests that no tunnel_poll has collected yet. A test can wait for this to
// rise to know that a request has arrived.
std::size_t FakeAccountService::waiting_for(const std::string& node_id) const {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(node_id);
    return it == waiting_.end() ? 0 : it->second.size();
}

// Used by the next backup_begin only, which then clears it.
void FakeAccountService::next_upload_id(std::string id) {
    std::lock_guard lock(mutex_);
    next_upload_id_ = std::move(id);
}

// An empty string means either no stored backup or one of zero bytes; backup_info tells the two
// apart.
std::string FakeAccountService::stored_backup() const {
    std::lock_guard lock(mutex_);
    return stored_.value_or("");
}

void FakeAccountService::set_stored_backup(std::string bytes) {
    std::lock_guard lock(mutex_);
    // The size is read before `bytes` is moved away. `updated` is a counter and not a clock time,
    // so each newly stored backup gets a higher number than the one before.
    stored_info_ = nlohmann::json{{"size", bytes.size()}, {"updated", ++updated_}, {"note", "set by the test"}};
    stored_ = std::move(bytes);
}

std::map<int64_t, std::string> FakeAccountService::parts_of(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    return it == uploads_.end() ? std::map<int64_t, std::string>{} : it->second.parts;
}

std::vector<RecordedRequest> FakeAccountService::calls(const std::string& op) const {
    std::vector<RecordedRequest> out;
    // Transfer ops are matched by path and query over all recorded requests, whatever their
    // method, while other ops are looked for among the POSTs to the API path.
    if (op.starts_with(kTransferPrefix)) {
        for (auto& r : server.requests())
            if (r.path == kTransferPath && kTransferPrefix + query_value(r, "op").value_or("") == op)
                out.push_back(std::move(r));
        return out;
    }
    for (auto& r : server.requests("POST", kApiPath))
        if (op_of(r) == op) out.push_back(std::move(r));
    return out;
}

// Throws when the op was never called, and also when the last body isn't JSON, as with the raw
// bytes of a backup part.
nlohmann::json FakeAccountService::last_body(const std::string& op) const {
    auto all = calls(op);
    if (all.empty()) throw std::runtime_error("no call of " + op);
    return nlohmann::json::parse(all.back().body);
}

FakeReply FakeAccountService::serve(const RecordedRequest& request) {
    const std::string op = op_of(request);
    const nlohmann::json body = parse_or_null(request.body);
    // The lambda holds references to locals of this call, which is sound because scripted_or runs
    // it before returning and doesn't keep it.
    return scripted_or(op, request, body, [&] {
        if (op.starts_with("people_") || op.starts_with("shared_")) return built_in_people(op, request, body);
        return built_in(op, body);
    });
}

// Order of choice: the oldest queued reply, the standing reply, the handler, then `otherwise`.
FakeReply FakeAccountService::scripted_or(const std::string& op, const RecordedRequest& request,
                                          const nlohmann::json& body, const std::function<FakeReply()>& otherwise) {
    OpHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = scripts_.find(op); it != scripts_.end()) {
            auto& script = it->second;
            if (!script.once.empty()) {
                FakeReply reply = std::move(script.once.front());
                script.once.pop_front();
                return reply;
            }
            if (script.standing) return *script.standing;
            // Copied out and called after the lock is released. A handler may thus call this
            // object's methods, and `otherwise` can take the mutex itself; running either under
            // the lock would deadlock.
            handler = script.handler;
        }
    }
    if (handler) return handler(request, body);
    return otherwise();
}

// Returns the chunks with a seq above `after`, waiting up to hold_ for the first one. The caller
// must hold `lock`; the wait releases it while asleep, so other calls can add chunks meanwhile,
// and holds it again on return.
nlohmann::json FakeAccountService::chunks_after(const std::string& id, int64_t after,
                                                std::unique_lock<std::mutex>& lock) {
    auto deadline = std::chrono::steady_clock::now() + hold_;
    nlohmann::json out = nlohmann::json::array();
    auto ready = [&] {
        // Rebuilt on every wake, so chunks gathered in an earlier check aren't listed twice. The
        // tunnel is also looked up afresh, as the map may have changed while the lock was free.
        out = nlohmann::json::array();
        auto it = tunnels_.find(id);
        // An unknown id isn't an error here: the call waits out the hold and returns an empty
        // array.
        if (it == tunnels_.end()) return stopping_;
        for (const auto& chunk : it->second.chunks)
            if (seq_of(chunk) > after) out.push_back(chunk);
        return stopping_ || !out.empty();
    };
    changed_.wait_until(lock, deadline, ready);
    return out;
}

// A name is unique within a mailbox. Putting "a" into a box holding "a", "b" leaves "b", "a": the
// old item goes and the new one joins the end.
void FakeAccountService::put_mail(const std::string& to, std::string name, std::string data) {
    std::lock_guard lock(mutex_);
    auto& items = mail_[to];
    std::erase_if(items, [&](const MailItem& item) { return item.name == name; });
    items.push_back(MailItem{std::move(name), std::move(data)});
}

std::vector<FakeAccountService::MailItem> FakeAccountService::mail_for(const std::string& node_id) const {
    std::lock_guard lock(mutex_);
    auto it = mail_.find(node_id);
    return it == mail_.end() ? std::vector<MailItem>{} : it->second;
}

void FakeAccountService::fail_mail_put(std::size_t nth, FakeReply reply) {
    std::lock_guard lock(mutex_);
    // `nth` counts from zero among the puts still to come. With 3 puts seen, nth 0 is stored under
    // 3 and hits the very next put, nth 1 the one after. Puts answered by a script don't reach the
    // counter, and neither do direct calls of put_mail.
    put_failures_[puts_seen_ + nth] = std::move(reply);
}

// Expects one of the four mail ops; whatever isn't list, get or del is handled as a put.
FakeReply FakeAccountService::built_in_mail(const std::string& op, const nlohmann::json& body) {
    std::unique_lock lock(mutex_);
    if (op == "mail_list") {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& item : mail_[member_text(body, "node_id")]) names.push_back(item.name);
        return FakeReply::json(200, nlohmann::json{{"items", names}}.dump());
    }
    if (op == "mail_get") {
        for (const auto& item : mail_[member_text(body, "node_id")])
            if (item.name == member_text(body, "name"))
                return FakeReply::json(200, data_answer(item.data));
        return error(404, "no such item");
    }
    // Succeeds even when there is no item of that name.
    if (op == "mail_del") {
        std::erase_if(mail_[member_text(body, "node_id")],
                      [&](const MailItem& item) { return item.name == member_text(body, "name"); });
        return FakeReply::json(200, "{}");
    }
    // mail_put
    if (auto failure = put_failures_.extract(puts_seen_++)) return failure.mapped();
    // put_mail takes the same mutex, so it must be free by now.
    lock.unlock();
    put_mail(member_text(body, "to"), member_text(body, "name"), member_text(body, "data"));
    return FakeReply::json(200, "{}");
}

FakeReply FakeAccountService::built_in(const std::string& op, const nlohmann::json& body) {
    // Backup and mail ops are passed on before the lock is taken, because their functions lock the
    // mutex themselves.
    if (op.starts_with("backup_")) return built_in_backup(op, body);
    if (op == "mail_list" || op == "mail_get" || op == "mail_put" || op == "mail_del") return built_in_mail(op, body);
    std::unique_lock lock(mutex_);
    if (op == "nodes") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& n : nodes_) list.push_back(n.to_json());
        return FakeReply::json(200, nlohmann::json{{"nodes", list}}.dump());
    }
    if (op == "tunnel_upload") {
        // A body sent in parts, joined when the request names it (its base64 in order).
        std::string upload = member_text(body, "upload");
        // Uploads and tunnels draw numbers from one counter and differ by letter: with the counter
        // at 4, a new upload is "u4" and the next tunnel "t5". A part that names its upload is
        // appended to that one.
        if (upload.empty()) upload = "u" + std::to_string(next_tunnel_++);
        tunnel_uploads_[upload] += member_text(body, "body");
        return FakeReply::json(200, nlohmann::json{{"upload", upload}}.dump());
    }
    // Queues the request for its node and waits for the first chunks of the answer. The size limit
    // applies to the "body" string as sent, so 12582912 characters still pass and one more gets
    // 413. A joined upload isn't measured.
    if (op == "tunnel_request") {
        // The service takes at most 12 MiB in one call; a bigger body comes as an upload.
        if (member_text(body, "body").size() > 12 * 1024 * 1024)
            return FakeReply::text(413, "Failed to buffer the request body: length limit exceeded");
        nlohmann::json request = body;
        if (const std::string upload = member_text(body, "upload"); !upload.empty()) {
            auto part = tunnel_uploads_.find(upload);
            if (part == tunnel_uploads_.end()) return error(404, "That upload is over, or was never begun.");
            // The node sees an ordinary request with its full body and no "upload" member. The
            // upload is erased with it, so naming it a second time gives 404.
            request["body"] = std::move(part->second);
            request.erase("upload");
            tunnel_uploads_.erase(part);
        }
        const std::string node_id = member_text(body, "node_id");
        const std::string id = "t" + std::to_string(next_tunnel_++);
        // The tunnel must exist before the wait below lets go of the lock, or a quick
        // tunnel_respond would find no such id.
        tunnels_[id].node_id = node_id;
        waiting_[node_id].push_back(nlohmann::json{{"id", id}, {"request", std::move(request)}});
        // Pollers and chunk readers sleep on the same condition variable, so all are woken and
        // each checks its own condition; waking just one could pick the wrong sleeper.
        changed_.notify_all();
        // -1 lets chunk 0 through. If the hold ends first, the reply has the id and no chunks, and
        // the caller can go on with tunnel_more.
        auto chunks = chunks_after(id, -1, lock);
        return FakeReply::json(200, nlohmann::json{{"id", id}, {"chunks", chunks}}.dump());
    }
    // Returns chunks past the given seq: with 0, 1 and 2 stored, after 1 gives only 2. Chunks
    // aren't removed, so the same question can be asked again.
    if (op == "tunnel_more") {
        const std::string id = member_text(body, "id");
        int64_t after = -1;
        if (body.is_object() && body.contains("after") && body["after"].is_number_integer())
            after = body["after"].get<int64_t>();  // a missing or odd `after` asks for every chunk
        auto chunks = chunks_after(id, after, lock);
        return FakeReply::json(200, nlohmann::json{{"chunks", chunks}}.dump());
    }
    // Waits until the node has requests or the hold ends, then hands over all of them and empties
    // the queue. Each request goes to one poll only, and an empty list is a normal answer.
    if (op == "tunnel_poll") {
        const std::string node_id = member_text(body, "node_id");
        auto deadline = std::chrono::steady_clock::now() + hold_;
        changed_.wait_until(lock, deadline, [&] { return stopping_ || !waiting_[node_id].empty(); });
        nlohmann::json requests = nlohmann::json::array();
        for (auto& r : waiting_[node_id]) requests.push_back(std::move(r));
        waiting_[node_id].clear();
        return FakeReply::json(200, nlohmann::json{{"requests", requests}}.dump());
    }
    if (op == "tunnel_respond") {
        const std::string id = member_text(body, "id");
        auto it = tunnels_.find(id);
        if (it == tunnels_.end()) return error(404, "no such tunnel request");
        auto& chunks = it->second.chunks;
        // Kept in seq order, as the service hands them out.
        nlohmann::json chunk = body;
        // The id only picks the tunnel and isn't part of what the reader gets.
        chunk.erase("id");
        // Finds the place after all chunks with an equal or lower seq. With 0 and 2 stored, a late
        // 1 goes between them, and chunks with the same seq keep their order of arrival.
        auto at = chunks.begin();
        while (at != chunks.end() && seq_of(*at) <= seq_of(chunk)) ++at;
        chunks.insert(at, std::move(chunk));
        changed_.notify_all();
        return FakeReply::json(200, "{}");
    }
    // An op with no branch above succeeds with an empty object, so a misspelt op name doesn't show
    // up as an error.
    return FakeReply::json(200, "{}");
}

FakeReply FakeAccountService::built_in_backup(const std::string& op, const nlohmann::json& body) {
    std::lock_guard lock(mutex_);
    if (op == "backup_begin") {
        // The argument of value_or is evaluated even when a preset id is used, so the counter
        // moves on regardless: starting from 0, a preset id is followed by "up-2", not "up-1".
        std::string id = next_upload_id_.value_or("up-" + std::to_string(++upload_count_));
        next_upload_id_.reset();
        // Starting again under an existing id discards the parts it had.
        uploads_[id] = Upload{body, {}};
        return FakeReply::json(200, nlohmann::json{{"id", id}}.dump());
    }
    // Joins the parts and stores them only if they match what backup_begin announced. A refusal
    // leaves the earlier backup as it was. The upload itself stays in uploads_ either way, so
    // parts_of still works afterwards.
    if (op == "backup_end") {
        auto it = uploads_.find(member_text(body, "id"));
        if (it == uploads_.end()) return error(400, "no such upload");
        const Upload& upload = it->second;
        std::string whole;
        int64_t expected = 0;
        for (const auto& [index, bytes] : upload.parts) {
            // The map gives the indexes in ascending order, so they must run 0, 1, 2 and so on.
            // With parts 0, 1 and 3, index 3 meets an expected 2 and is refused. After the loop
            // `expected` equals the number of parts.
            if (index != expected++) return error(400, "a part is missing");
            whole += bytes;
        }
        const nlohmann::json& begun = upload.begun;
        // A missing "parts" or "size" reads as -1, which no real count or length equals. Parts
        // sent without a backup_begin leave `begun` null, and that is refused here as well.
        if (!begun.is_object() || begun.value("parts", int64_t(-1)) != expected ||
            begun.value("size", int64_t(-1)) != int64_t(whole.size()) ||
            begun.value("sha256", std::string()) != corvane::sha256_hex(whole))
            return error(400, "the upload does not match its beginning");
        stored_info_ = nlohmann::json{{"size", whole.size()}, {"updated", ++updated_}, {"note", body.value("note", "")}};
        stored_ = std::move(whole);
        return FakeReply::json(200, nlohmann::json{{"size", stored_info_["size"]}, {"updated", stored_info_["updated"]}}.dump());
    }
    if (op == "backup_info") {
        // stored_ decides whether there is a backup, since backup_delete leaves the old
        // stored_info_ behind. "backup" is null when there is none.
        nlohmann::json backup = stored_ ? stored_info_ : nlohmann::json();
        return FakeReply::json(200, nlohmann::json{{"backup", backup}, {"max_bytes", 1 << 30}}.dump());
    }
    if (op == "backup_delete") {
        // Remembered before the reset, so that the reply can say whether there was anything to
        // delete.
        const bool had = stored_.has_value();
        stored_.reset();
        return FakeReply::json(200, nlohmann::json{{"ok", true}, {"deleted", had}}.dump());
    }
    return FakeReply::json(200, "{}");
}

FakeReply FakeAccountService::built_in_transfer(const std::string& op, const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (op == std::string(kTransferPrefix) + "part" && request.method == "POST") {
        auto index = query_value(request, "i");
        // Only digits are let through to std::stoll, which would otherwise throw on text such as
        // "x" and accept a sign.
        if (!index || index->empty() || index->find_first_not_of("0123456789") != std::string::npos)
            return error(400, "bad part index");
        // Sending an index again replaces the earlier bytes, so a retried part isn't counted
        // twice. An unknown id creates an upload without a beginning, which backup_end then
        // refuses.
        uploads_[query_value(request, "id").value_or("")].parts[std::stoll(*index)] = request.body;
        return FakeReply::json(200, R"({"ok":true})");
    }
    if (op == std::string(kTransferPrefix) + "get" && request.method == "GET") {
        if (!stored_) return error(404, "no backup");
        // A backup of zero bytes is sent as no pieces at all, not as one empty piece, and still
        // answers 200, unlike a missing one.
        FakeReply reply = FakeReply::pieces(stored_->empty() ? std::vector<std::string>{} : std::vector<std::string>{*stored_},
                                            "application/octet-stream");
        reply.status = 200;
        return reply;
    }
    return error(400, "unknown op");
}

}  // namespace corvane::test
