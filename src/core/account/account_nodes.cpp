#include "core/account/account_nodes.hpp"

#include <nlohmann/json.hpp>

#include "core/account/models_elsewhere.hpp"
#include "core/common/error.hpp"

namespace corvane {

boost::asio::awaitable<std::vector<nlohmann::json>> AccountNodes::list_models_elsewhere(std::shared_ptr<EngineState> engine) {
    auto gathering = gather_models_elsewhere_unless_fresh(std::move(engine));
    co_return co_await std::move(gathering);
}

namespace {

class NoOtherComputers final : public AccountNodes {
public:
    boost::asio::awaitable<bool> is_account_node(std::string) override { co_return false; }
    boost::asio::awaitable<std::string> account_node_names(std::string) override { co_return kUnnamedComputer; }
    boost::asio::awaitable<bool> node_is_phone(std::string) override { co_return false; }
    bool is_phone_node(const std::string&) override { return false; }
    boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() override {
        throw Error("not signed in to an account");
        co_return std::vector<PeerNode>();
    }
    boost::asio::awaitable<nlohmann::json> list_account_nodes() override {
        throw Error("not signed in to an account");
        co_return nlohmann::json();
    }
    boost::asio::awaitable<nlohmann::json> check_signed_out_elsewhere() override {
        co_return nlohmann::json{{"signed_in", false}, {"pending", false}, {"linked", false}};
    }
    void forget_peer_reach_caches() override {}
    boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) override {
        throw Error("no way to reach computer " + call.node_id + " yet: this computer knows no other computer of the account");
        co_return HttpResponse{};
    }
};

}  // namespace

std::shared_ptr<AccountNodes> builtin_account_nodes() { return std::make_shared<NoOtherComputers>(); }

}  // namespace corvane
