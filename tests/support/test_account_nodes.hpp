// The account's other computers as a test arranges them: each with a name, whether it is online, a
// kind ("phone" for a phone), whether it holds its copy of the account key, the address of its node
// API on 127.0.0.1 and the access key it checks signed calls with; the account's status on this
// device (signed in and linked unless set otherwise); and, when set, the models they offer
// (otherwise these are gathered by asking the computers).
//
// It stands in for the account service's list of computers and nothing more. A call of another
// computer takes the node's own road (reach_node, core/account/reach/reach.hpp): each computer set here is
// kept where the node keeps what the list told it (the account memory's computer cache), so a call is
// signed with that computer's key, carries only the headers that road lets go, is taken only with a
// good reply signature, and goes through the relay tunnel of the account service the node is set up
// with (its service_url and account token) when no address answers. A computer set without its key
// is not kept there, so the node looks it up as it would (and finds it locked without an account
// key). A fake node API is made to answer as its computer with answer_as_computer.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "support/fake_http_server.hpp"

namespace corvane {
class BlockingPool;
}

namespace corvane::test {

struct TestComputer {
    std::string name;
    bool online = true;
    std::string kind;  // "phone" for a phone
    std::string url;   // "http://127.0.0.1:<port>"; empty: listed without an address
    bool holds_key = true;  // false: it has not been opened with the account password yet
    // The key it checks signed calls with (its api_key_account); empty: the one set before for it,
    // or a new one.
    std::string access_key{};
};

// Makes `server` answer as the computer whose access key is `key` answers a call of another
// computer: a call without a good signature is refused with 401 {"error":"access key required"} as
// the node's guard refuses it, and the route's answer to a good one carries the reply signature.
void answer_as_computer(FakeHttpServer& server, const std::string& key);

class TestAccountNodes final : public AccountNodes {
public:
    // The computers of `engine`'s node; calls of them run their blocking steps on `blocking`, the
    // node's pool (set_blocking when the node starts after this is made).
    explicit TestAccountNodes(std::weak_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking = nullptr);

    void set_blocking(std::shared_ptr<BlockingPool> blocking);
    // Sets a computer anew: what the node remembers of reaching it (the address that answered, a
    // pause of direct calls) is forgotten.
    void set(const std::string& node_id, TestComputer computer);
    // The computer set under `node_id`, with its key.
    TestComputer computer(const std::string& node_id) const;
    void set_models_elsewhere(std::vector<nlohmann::json> models);
    // What check_signed_out_elsewhere answers.
    void set_account_status(nlohmann::json status);
    // A text: list_peer_nodes and list_account_nodes fail with it; nothing: they answer.
    void set_list_failure(std::optional<std::string> text);
    // The calls made so far, as "<node> <method> <path>".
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
    // Keeps the computer's entry in the node's computer cache as a listing would (under the lock).
    void keep_entry(const std::string& node_id, const TestComputer& computer, const std::shared_ptr<EngineState>& engine);

    std::weak_ptr<EngineState> engine_;
    mutable std::mutex mutex_;  // guards the members below
    std::shared_ptr<BlockingPool> blocking_;
    std::map<std::string, TestComputer> computers_;
    std::optional<std::vector<nlohmann::json>> models_;
    nlohmann::json status_ = {{"signed_in", true}, {"pending", false}, {"linked", true}};
    std::optional<std::string> list_failure_;
    std::vector<std::string> calls_;
    int peer_lists_ = 0;
    int forgets_ = 0;
};

}  // namespace corvane::test
