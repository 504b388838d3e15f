// The account's other computers as a test arranges them: each with a name, whether it is online, a
// kind ("phone" for a phone) and the address of a node on 127.0.0.1 that answers its calls; and
// the models they offer. Calls go out through the real HTTP client, so a forwarded request takes
// the same road as between two computers.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/account_nodes.hpp"

namespace corvane::test {

struct TestComputer {
    std::string name;
    bool online = true;
    std::string kind;  // "phone" for a phone
    std::string url;   // "http://127.0.0.1:<port>"; empty: it cannot be reached
};

class TestAccountNodes final : public AccountNodes {
public:
    explicit TestAccountNodes(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

    void set(const std::string& node_id, TestComputer computer);
    void set_models_elsewhere(std::vector<nlohmann::json> models);
    // The calls made so far, as "<node> <method> <path>".
    std::vector<std::string> calls() const;

    boost::asio::awaitable<bool> is_account_node(std::string node_id) override;
    boost::asio::awaitable<std::string> account_node_names(std::string node_id) override;
    boost::asio::awaitable<bool> node_is_phone(std::string node_id) override;
    // The computers set, each with its name and address.
    boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() override;
    boost::asio::awaitable<std::vector<nlohmann::json>> list_models_elsewhere() override;
    boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) override;

private:
    std::shared_ptr<HttpClient> client_;
    mutable std::mutex mutex_;  // guards the members below
    std::map<std::string, TestComputer> computers_;
    std::vector<nlohmann::json> models_;
    std::vector<std::string> calls_;
};

}  // namespace corvane::test
