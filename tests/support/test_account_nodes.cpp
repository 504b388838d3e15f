#include "support/test_account_nodes.hpp"

#include "core/common/error.hpp"

namespace corvane::test {

void TestAccountNodes::set(const std::string& node_id, TestComputer computer) {
    std::lock_guard lock(mutex_);
    computers_[node_id] = std::move(computer);
}

void TestAccountNodes::set_models_elsewhere(std::vector<nlohmann::json> models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
}

void TestAccountNodes::set_account_status(nlohmann::json status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
}

void TestAccountNodes::set_list_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    list_failure_ = std::move(text);
}

int TestAccountNodes::peer_lists() const {
    std::lock_guard lock(mutex_);
    return peer_lists_;
}

int TestAccountNodes::forgets() const {
    std::lock_guard lock(mutex_);
    return forgets_;
}

std::vector<std::string> TestAccountNodes::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

boost::asio::awaitable<bool> TestAccountNodes::is_account_node(std::string node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    co_return it != computers_.end() && it->second.online;
}

boost::asio::awaitable<std::string> TestAccountNodes::account_node_names(std::string node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    co_return it == computers_.end() || it->second.name.empty() ? std::string(kUnnamedComputer) : it->second.name;
}

boost::asio::awaitable<std::vector<PeerNode>> TestAccountNodes::list_peer_nodes() {
    std::vector<PeerNode> out;
    {
        std::lock_guard lock(mutex_);
        ++peer_lists_;
        if (list_failure_) throw Error(*list_failure_);
        for (const auto& [id, computer] : computers_)
            if (computer.holds_key)
                out.push_back(PeerNode{id, computer.name, computer.url.empty() ? std::vector<std::string>{}
                                                                           : std::vector<std::string>{computer.url}});
    }
    co_return out;
}

boost::asio::awaitable<bool> TestAccountNodes::node_is_phone(std::string node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    co_return it != computers_.end() && it->second.kind == "phone";
}

bool TestAccountNodes::is_phone_node(const std::string& node_id) {
    std::lock_guard lock(mutex_);
    auto it = computers_.find(node_id);
    return it != computers_.end() && it->second.kind == "phone";
}

boost::asio::awaitable<nlohmann::json> TestAccountNodes::list_account_nodes() {
    nlohmann::json nodes = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        if (list_failure_) throw Error(*list_failure_);
        for (const auto& [id, computer] : computers_)
            nodes.push_back({{"node_id", id},
                             {"name", computer.name},
                             {"kind", computer.kind.empty() ? "desktop" : computer.kind},
                             {"wrapped_key", computer.holds_key ? "wrapped" : ""},
                             {"addresses", nlohmann::json::array()},
                             {"online", computer.online}});
    }
    co_return nlohmann::json{{"nodes", std::move(nodes)}};
}

boost::asio::awaitable<nlohmann::json> TestAccountNodes::check_signed_out_elsewhere() {
    std::lock_guard lock(mutex_);
    co_return status_;
}

void TestAccountNodes::forget_peer_reach_caches() {
    std::lock_guard lock(mutex_);
    ++forgets_;
}

boost::asio::awaitable<std::vector<nlohmann::json>> TestAccountNodes::list_models_elsewhere(
    std::shared_ptr<EngineState> engine) {
    std::optional<std::vector<nlohmann::json>> models;
    {
        std::lock_guard lock(mutex_);
        models = models_;
    }
    if (models) co_return std::move(*models);
    auto gathering = AccountNodes::list_models_elsewhere(std::move(engine));
    co_return co_await std::move(gathering);
}

boost::asio::awaitable<HttpResponse> TestAccountNodes::reach_node(NodeCall call) {
    HttpRequest request;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call.node_id + " " + call.method + " " + call.path);
        // As the real form: only node API paths go out, and a computer whose key is not held is locked.
        if (!call.path.starts_with("/api/")) throw Error("not an interface call");
        auto it = computers_.find(call.node_id);
        if (it != computers_.end() && !it->second.holds_key) throw Error("locked");
        if (it == computers_.end() || it->second.url.empty()) throw Error("computer " + call.node_id + " cannot be reached");
        request.url = it->second.url + call.path;
    }
    request.method = call.method;
    for (auto& [name, value] : call.headers) request.headers.push_back({name, value});
    request.body = std::move(call.body);
    co_return co_await client_->send(std::move(request));
}

}  // namespace corvane::test
