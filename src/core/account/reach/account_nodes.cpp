/*
 * Answers questions about the account's other computers through one of two forms: a fixed one that
 * knows none, and one that works from the engine state. The second locks a weak engine pointer at
 * the start of each call, then asks the account computer list, the engine's memory or a function
 * handed in at construction. It also owns an instance of the fixed form, to which it passes status
 * and reach calls it cannot serve. Listing models is written once in the base class and goes
 * through the engine's cache.
 */
#include "core/account/reach/account_nodes.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_computers.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/reach/models_elsewhere.hpp"
#include "core/common/error.hpp"
#include "core/state/state.hpp"

namespace corvane {

// The gathering asks the form installed in `engine->account_nodes`, not this object, so calling
// this on a form that is not installed there lists through the installed one.
boost::asio::awaitable<std::vector<nlohmann::json>> AccountNodes::list_models_elsewhere(std::shared_ptr<EngineState> engine) {
    auto gathering = gather_models_elsewhere_unless_fresh(std::move(engine));
    co_return co_await std::move(gathering);
}

namespace {

// Holds no state. The methods that throw are coroutines, so their Error reaches the caller at the
// co_await and not at the call.
class NoOtherComputers final : public AccountNodes {
public:
    boost::asio::awaitable<bool> is_account_node(std::string) override { co_return false; }
    boost::asio::awaitable<std::string> account_node_names(std::string) override { co_return kUnnamedComputer; }
    boost::asio::awaitable<bool> node_is_phone(std::string) override { co_return false; }
    bool is_phone_node(const std::string&) override { return false; }
    boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() override {
        throw Error("not signed in to an account");
        // Never reached, but the co_return is what makes this body a coroutine; without it the
        // throw would leave at the call itself, before a caller has an awaitable to wait on.
        co_return std::vector<PeerNode>();
    }
    boost::asio::awaitable<nlohmann::json> list_account_nodes() override {
        throw Error("not signed in to an account");
        co_return nlohmann::json();
    }
    boost::asio::awaitable<nlohmann::json> check_signed_out_elsewhere() override {
        // With "signed_in" false, models_elsewhere_reasons stops at once and gives an empty list.
        co_return nlohmann::json{{"signed_in", false}, {"pending", false}, {"linked", false}};
    }
    void forget_peer_reach_caches() override {}
    boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) override {
        throw Error("no way to reach computer " + call.node_id + " yet: this computer knows no other computer of the account");
        co_return HttpResponse{};
    }
};

// Each method keeps the locked pointer in a local, so the state stays alive across the waits of
// that call. The form itself is not kept alive by its coroutines: a caller must hold its own
// shared_ptr until the awaited call ends, as gather_models_elsewhere does.
class ComputerNodes final : public AccountNodes {
public:
    ComputerNodes(std::weak_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking, AccountNodesSeams seams)
        : engine_(std::move(engine)), blocking_(std::move(blocking)), seams_(std::move(seams)) {}

    boost::asio::awaitable<bool> is_account_node(std::string node_id) override {
        auto engine = engine_.lock();
        if (!engine) co_return false;
        auto asking = is_node_online(engine, blocking_, std::move(node_id));
        co_return co_await std::move(asking);
    }
    boost::asio::awaitable<std::string> account_node_names(std::string node_id) override {
        auto engine = engine_.lock();
        if (!engine) co_return std::string(kUnnamedComputer);
        auto asking = account_node_name(engine, blocking_, std::move(node_id));
        co_return co_await std::move(asking);
    }
    boost::asio::awaitable<bool> node_is_phone(std::string node_id) override {
        auto engine = engine_.lock();
        if (!engine) co_return false;
        nlohmann::json listed;  // null when the listing fails: no phone there
        try {
            // The namespace is spelled out because the member of the same name would otherwise
            // hide the free function.
            auto listing = corvane::list_account_nodes(engine, blocking_);
            listed = co_await std::move(listing);
        } catch (const std::exception&) {
        }
        // A failed listing leaves null here, which must not be searched as an object; end() stands
        // in, and the check below returns before `nodes` is dereferenced. An object without
        // "nodes" takes the same way out, and {"nodes": []} passes the check but gives false after
        // an empty loop.
        auto nodes = listed.is_object() ? listed.find("nodes") : listed.end();
        if (!listed.is_object() || nodes == listed.end() || !nodes->is_array()) co_return false;
        for (const nlohmann::json& element : *nodes)
            if (is_phone_entry(element, node_id)) co_return true;
        co_return false;
    }
    // Reads remembered kinds without waiting, unlike node_is_phone, so plain code such as the
    // predicate in model_query_targets can call it.
    bool is_phone_node(const std::string& node_id) override {
        auto engine = engine_.lock();
        return engine && engine->account_memory->computers.is_phone_node(node_id);
    }
    boost::asio::awaitable<std::vector<PeerNode>> list_peer_nodes() override {
        auto engine = engine_.lock();
        if (!engine) throw Error("not signed in to an account");
        auto listing = corvane::list_peer_nodes(engine, blocking_);
        std::optional<std::vector<PeerConfig>> peers = co_await std::move(listing);
        // No value and an empty vector differ: the first means the list cannot be had and becomes
        // an Error, the second is a valid answer with no peers and is returned as an empty list.
        if (!peers) throw Error("not signed in to an account");
        std::vector<PeerNode> out;
        out.reserve(peers->size());
        for (auto& p : *peers) out.push_back(PeerNode{std::move(p.id), std::move(p.name), std::move(p.addresses)});
        co_return out;
    }
    boost::asio::awaitable<nlohmann::json> list_account_nodes() override {
        auto engine = engine_.lock();
        if (!engine) throw Error("not signed in to an account");
        // A failure passes on to the caller here, whereas node_is_phone turns the same failure
        // into false.
        auto listing = corvane::list_account_nodes(engine, blocking_);
        co_return co_await std::move(listing);
    }
    boost::asio::awaitable<nlohmann::json> check_signed_out_elsewhere() override {
        auto engine = engine_.lock();
        // The function is tested before use because calling an empty std::function throws
        // std::bad_function_call.
        if (!engine || !seams_.account_status) {
            auto asking = builtin_.check_signed_out_elsewhere();
            co_return co_await std::move(asking);
        }
        auto asking = seams_.account_status(engine);
        co_return co_await std::move(asking);
    }
    void forget_peer_reach_caches() override {
        if (auto engine = engine_.lock()) forget_account_computers(*engine->account_memory);
    }
    boost::asio::awaitable<HttpResponse> reach_node(NodeCall call) override {
        auto engine = engine_.lock();
        if (!engine || !seams_.reach_node) {
            // `call` is moved in just one of the two branches, so whichever form answers gets it
            // whole.
            auto reaching = builtin_.reach_node(std::move(call));
            co_return co_await std::move(reaching);
        }
        auto reaching = seams_.reach_node(engine, std::move(call));
        co_return co_await std::move(reaching);
    }

private:
    std::weak_ptr<EngineState> engine_;
    std::shared_ptr<BlockingPool> blocking_;
    AccountNodesSeams seams_;
    NoOtherComputers builtin_;
};

}  // namespace

std::shared_ptr<AccountNodes> builtin_account_nodes() { return std::make_shared<NoOtherComputers>(); }

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. A ComputerNodes
// holds the fixed form as a member, not as a base, so it is not mistaken for it.
bool is_builtin_account_nodes(const AccountNodes& nodes) { return dynamic_cast<const NoOtherComputers*>(&nodes) != nullptr; }

std::shared_ptr<AccountNodes> account_computer_nodes(std::weak_ptr<EngineState> engine,
                                                     std::shared_ptr<BlockingPool> blocking, AccountNodesSeams seams) {
    return std::make_shared<ComputerNodes>(std::move(engine), std::move(blocking), std::move(seams));
}

}  // namespace corvane
