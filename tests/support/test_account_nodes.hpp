// The account's other computers as a test arranges them: each with a name, whether it is online, a
// kind ("phone" for a phone), whether it holds its copy of the account key, and the address of a
// node on 127.0.0.1 that answers its calls; the account's status on this device (signed in and
// linked unless set otherwise); and, when set, the models they offer (otherwise these are
// gathered by asking the computers). Calls go out through the real HTTP client, so a forwarded
// request takes the same road as between two computers.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    bool holds_key = true;  // false: it has not been opened with the account password yet
};

class TestAccountNodes final : public AccountNodes {
public:
    explicit TestAccountNodes(std::shared_ptr<HttpClient> client) : client_(std::move(client)) {}

    void set(const std::string& node_id, TestComputer computer);
    void set_models_elsewhere(std::vector<nlohmann::json> models);
    // What check_signed_out_elsewhere answers.
    void set_account_status(nlohmann::json status);
    // A text: list_peer_nodes and list_account_nodes fail with it; nothing: they answer.
    void set_list_failure(std::optional<std::string> text);
    // The calls made so far, as "<node> <method> <path>". A call fails with "not an interface call"
    // for a path outside "/api/" and with "locked" for a computer that does not hold its key.
    std::vector<std::string> calls() const;
    // How often the computer list was asked for, and how often forget_peer_reach_caches was called.
    int peer_lists() const;
    int forgets() const;

    boost::asio::awaitable<bool> is_account_node(std::string node_id) override;
    boost::asio::awaitable<std::string> account_node_names(std::string node_id) override;
    boost::asio::awaitable<bool> node_is_phone(std::string node_id) override;
    bool is_phone_node(const std::string& node_id) override;
    // The computers set that hold their key, each with its name and address.
    boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() override;
    boost::asio::awaitable<nlohmann::json> list_account_nodes() override;
    boost::asio::awaitable<nlohmann::json> check_signed_out_elsewhere() override;
    void forget_peer_reach_caches() override;
    boost::asio::awaitable<std::vector<nlohmann::json>> list_models_elsewhere(std::shared_ptr<EngineState> engine) override;
    boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) override;

private:
    std::shared_ptr<HttpClient> client_;
    mutable std::mutex mutex_;  // guards the members below
    std::map<std::string, TestComputer> computers_;
    std::optional<std::vector<nlohmann::json>> models_;
    nlohmann::json status_ = {{"signed_in", true}, {"pending", false}, {"linked", true}};
    std::optional<std::string> list_failure_;
    std::vector<std::string> calls_;
    int peer_lists_ = 0;
    int forgets_ = 0;
};

}  // namespace corvane::test
