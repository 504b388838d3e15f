#include "core/account/account_nodes.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"

namespace corvane {

namespace {

class NoOtherComputers final : public AccountNodes {
public:
    boost::asio::awaitable<bool> is_account_node(std::string) override { co_return false; }
    boost::asio::awaitable<std::string> account_node_names(std::string) override { co_return kUnnamedComputer; }
    boost::asio::awaitable<bool> node_is_phone(std::string) override { co_return false; }
    boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() override { co_return std::vector<PeerNode>(); }
    boost::asio::awaitable<std::vector<nlohmann::json>> list_models_elsewhere() override {
        co_return std::vector<nlohmann::json>();
    }
    boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) override {
        throw Error("no way to reach computer " + call.node_id + " yet: this computer knows no other computer of the account");
        co_return HttpResponse{};
    }
};

}  // namespace

std::shared_ptr<AccountNodes> builtin_account_nodes() { return std::make_shared<NoOtherComputers>(); }

}  // namespace corvane
