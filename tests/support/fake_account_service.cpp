#include "support/fake_account_service.hpp"

#include <stdexcept>

namespace corvane::test {

namespace {

constexpr const char* kApiPath = "/account/api.php";
constexpr const char* kModelsPath = "/account/v1/models";

// The value of "op=" in the request's query; empty when there is none.
std::string op_of(const RecordedRequest& request) {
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

nlohmann::json parse_or_null(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json() : value;
}

std::string text_member(const nlohmann::json& body, const char* name) {
    if (body.is_object() && body.contains(name) && body[name].is_string()) return body[name].get<std::string>();
    return {};
}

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
    server.on("GET", kModelsPath, [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        nlohmann::json data = nlohmann::json::array();
        for (const auto& id : starter_models_) data.push_back({{"id", id}, {"object", "model"}});
        return FakeReply::json(200, nlohmann::json{{"object", "list"}, {"data", data}}.dump());
    });
}

FakeAccountService::~FakeAccountService() {
    // Held tunnel calls end at once, so that the server's threads can be joined.
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A held call wakes and still reads the tables below: they must outlive it.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return serving_ == 0; });
}

std::string FakeAccountService::service_url() const { return server.url() + "/account/"; }
std::string FakeAccountService::starter_base_url() const { return server.url() + "/account/v1"; }

void FakeAccountService::answer(const std::string& op, FakeReply reply) {
    std::lock_guard lock(mutex_);
    scripts_[op].standing = std::move(reply);
    scripts_[op].handler = nullptr;
}

void FakeAccountService::answer(const std::string& op, int status, std::string json_body) {
    answer(op, FakeReply::json(status, std::move(json_body)));
}

void FakeAccountService::answer(const std::string& op, OpHandler handler) {
    std::lock_guard lock(mutex_);
    scripts_[op].standing.reset();
    scripts_[op].handler = std::move(handler);
}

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

void FakeAccountService::set_hold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

std::size_t FakeAccountService::waiting_for(const std::string& node_id) const {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(node_id);
    return it == waiting_.end() ? 0 : it->second.size();
}

std::vector<RecordedRequest> FakeAccountService::calls(const std::string& op) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests("POST", kApiPath))
        if (op_of(r) == op) out.push_back(std::move(r));
    return out;
}

nlohmann::json FakeAccountService::last_body(const std::string& op) const {
    auto all = calls(op);
    if (all.empty()) throw std::runtime_error("no call of " + op);
    return nlohmann::json::parse(all.back().body);
}

FakeReply FakeAccountService::serve(const RecordedRequest& request) {
    struct Serving {
        FakeAccountService& fake;
        explicit Serving(FakeAccountService& f) : fake(f) {
            std::lock_guard lock(fake.mutex_);
            ++fake.serving_;
        }
        ~Serving() {
            {
                std::lock_guard lock(fake.mutex_);
                --fake.serving_;
            }
            fake.changed_.notify_all();
        }
    } serving(*this);
    const std::string op = op_of(request);
    const nlohmann::json body = parse_or_null(request.body);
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
            handler = script.handler;
        }
    }
    if (handler) return handler(request, body);
    return built_in(op, body);
}

nlohmann::json FakeAccountService::chunks_after(const std::string& id, int64_t after,
                                                std::unique_lock<std::mutex>& lock) {
    auto deadline = std::chrono::steady_clock::now() + hold_;
    nlohmann::json out = nlohmann::json::array();
    auto ready = [&] {
        out = nlohmann::json::array();
        auto it = tunnels_.find(id);
        if (it == tunnels_.end()) return stopping_;
        for (const auto& chunk : it->second.chunks)
            if (seq_of(chunk) > after) out.push_back(chunk);
        return stopping_ || !out.empty();
    };
    changed_.wait_until(lock, deadline, ready);
    return out;
}

FakeReply FakeAccountService::built_in(const std::string& op, const nlohmann::json& body) {
    std::unique_lock lock(mutex_);
    if (op == "nodes") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& n : nodes_) list.push_back(n.to_json());
        return FakeReply::json(200, nlohmann::json{{"nodes", list}}.dump());
    }
    if (op == "tunnel_request") {
        const std::string node_id = text_member(body, "node_id");
        const std::string id = "t" + std::to_string(next_tunnel_++);
        tunnels_[id].node_id = node_id;
        waiting_[node_id].push_back(nlohmann::json{{"id", id}, {"request", body}});
        changed_.notify_all();
        auto chunks = chunks_after(id, -1, lock);
        return FakeReply::json(200, nlohmann::json{{"id", id}, {"chunks", chunks}}.dump());
    }
    if (op == "tunnel_more") {
        const std::string id = text_member(body, "id");
        int64_t after = -1;
        if (body.is_object() && body.contains("after") && body["after"].is_number_integer())
            after = body["after"].get<int64_t>();  // a missing or odd `after` asks for every chunk
        auto chunks = chunks_after(id, after, lock);
        return FakeReply::json(200, nlohmann::json{{"chunks", chunks}}.dump());
    }
    if (op == "tunnel_poll") {
        const std::string node_id = text_member(body, "node_id");
        auto deadline = std::chrono::steady_clock::now() + hold_;
        changed_.wait_until(lock, deadline, [&] { return stopping_ || !waiting_[node_id].empty(); });
        nlohmann::json requests = nlohmann::json::array();
        for (auto& r : waiting_[node_id]) requests.push_back(std::move(r));
        waiting_[node_id].clear();
        return FakeReply::json(200, nlohmann::json{{"requests", requests}}.dump());
    }
    if (op == "tunnel_respond") {
        const std::string id = text_member(body, "id");
        auto it = tunnels_.find(id);
        if (it == tunnels_.end()) return error(404, "no such tunnel request");
        auto& chunks = it->second.chunks;
        // Kept in seq order, as the service hands them out.
        nlohmann::json chunk = body;
        chunk.erase("id");
        auto at = chunks.begin();
        while (at != chunks.end() && seq_of(*at) <= seq_of(chunk)) ++at;
        chunks.insert(at, std::move(chunk));
        changed_.notify_all();
        return FakeReply::json(200, "{}");
    }
    return FakeReply::json(200, "{}");
}

}  // namespace corvane::test
