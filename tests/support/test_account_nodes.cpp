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
        for (const auto& [id, computer] : computers_)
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

boost::asio::awaitable<std::vector<nlohmann::json>> TestAccountNodes::list_models_elsewhere() {
    std::lock_guard lock(mutex_);
    co_return models_;
}

boost::asio::awaitable<HttpResponse> TestAccountNodes::reach_node(NodeCall call) {
    HttpRequest request;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call.node_id + " " + call.method + " " + call.path);
        auto it = computers_.find(call.node_id);
        if (it == computers_.end() || it->second.url.empty()) throw Error("computer " + call.node_id + " cannot be reached");
        request.url = it->second.url + call.path;
    }
    request.method = call.method;
    for (auto& [name, value] : call.headers) request.headers.push_back({name, value});
    request.body = std::move(call.body);
    co_return co_await client_->send(std::move(request));
}

}  // namespace corvane::test
