// Two computers of one account on loopback, each a real node with its own data folder, that know
// each other through a TestAccountNodes (so a call of the other takes the node's own road, signed
// with the other's access key): for the chat routes that pass a chat's requests to the computer
// that serves it. Each has its own account access key (the secret api_key_account), both
// hold one wrap key, and the fake account service points at by their service_url lists both, each
// at 127.0.0.1:<port> with its access key sealed under the wrap key. call_signed makes a call of
// one computer to the other as the account's computers sign them. A third computer comes at first
// use of third(); one_team_key and configure_peers set the computers up for peer sync with each
// other at their loopback addresses (loopback is no own address, so nothing else would find them).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/account/keys/account_keys.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/uuid.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/team_key.hpp"
#include "server/node.hpp"
#include "server/node_fixture.hpp"
#include "support/fake_account_service.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account_nodes.hpp"

namespace corvane::test {

struct ComputerNode {
    TempDir dir;
    AppPaths paths;
    std::string id;
    std::string name;
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<TestAccountNodes> others;
    std::unique_ptr<NodeProcess> node;
    std::string access_key = new_uuid_v4_hex();  // this computer's api_key_account
    // The address callers seem to come from; their real one while unset.
    std::shared_ptr<std::optional<std::string>> pretend_peer = std::make_shared<std::optional<std::string>>();
    // Reach the account's computers as the node does (the account service's list, direct or relayed)
    // instead of through `others`.
    bool real_computers = false;
    // The node's background rhythms; set before start.
    NodeTimings timings = short_timings();

    ComputerNode() : paths(resolve_data_folder(dir.path())) {
        AppConfig config = load_app_config(paths);
        id = config.node.id;
        name = config.node.name;
        set_secret("api_key_account", access_key);
    }

    void set_secret(const std::string& name_, const std::string& value) {
        Secrets secrets = load_secrets(paths);
        secrets[name_] = value;
        save_secrets(secrets, paths);
    }

    void remove_secret(const std::string& name_) {
        Secrets secrets = load_secrets(paths);
        secrets.erase(name_);
        save_secrets(secrets, paths);
    }

    // Before start: this computer syncs with the team key `hex` (64 hex digits), its sync_team_key.
    // The wrap key, which would give the team key in its place, is taken away.
    void use_team_key(const std::string& hex) {
        remove_secret(kWrapKeySecret);
        set_secret("sync_team_key", hex);
    }

    // The team key this computer syncs with, as its secrets give it.
    TeamKey team_key() const {
        std::optional<TeamKey> key = load_team_key(load_secrets(paths));
        if (!key) throw std::runtime_error("computer " + name + " holds no team key");
        return *key;
    }

    // This computer as another's configured peer: its id, name and loopback address (once started).
    PeerConfig as_peer() const { return PeerConfig{id, name, {address()}}; }

    // Once started: the running configuration's peers become `peers` (saved to config.toml too).
    void configure_peers(std::vector<PeerConfig> peers) {
        auto change = [peers](AppConfig& config) {
            config.sync.peers = peers;
            return true;
        };
        boost::asio::co_spawn(node->io(), change_engine_config(engine, *node->context()->blocking, std::move(change)),
                              boost::asio::use_future)
            .get();
    }

    // Runs a coroutine on this node's runtime and waits for it.
    template <class T>
    T on_node(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(node->io(), std::move(work), boost::asio::use_future).get();
    }

    void edit_config(const std::function<void(AppConfig&)>& change) {
        AppConfig config = load_app_config(paths);
        change(config);
        save_app_config(config, paths);
    }

    void start() {
        engine = load_engine(paths);
        others = std::make_shared<TestAccountNodes>(engine);
        // No models elsewhere unless a test sets some: the chat routes' own calls stay the only ones.
        others->set_models_elsewhere({});
        if (!real_computers) engine->account_nodes = others;
        NodeOptions options;
        options.timings = timings;
        // Read once per connection, before any request of it is answered: set it before calling.
        options.serve.peer_address = [peer = pretend_peer](const std::string& real) -> std::optional<std::string> {
            return *peer ? *peer : std::optional<std::string>(real);
        };
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, std::move(options), 2);
        others->set_blocking(node->context()->blocking);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()); }
    std::string address() const { return "127.0.0.1:" + std::to_string(node->port()); }
    const ChatStore& store() const { return engine->chat_store; }

    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}, HeaderList headers = {}) {
        if (!body.empty() && headers.empty()) headers.emplace_back("content-type", "application/json");
        HttpTestClient client(node->port());
        return client.request(method, target, headers, body);
    }
};

class TwoComputers : public ::testing::Test {
protected:
    TwoComputers() {
        wrap_hex = new_uuid_v4_hex() + new_uuid_v4_hex();
        wrap_key = wrap_key_from_hex(wrap_hex);
        for (ComputerNode* c : {&here, &there}) {
            c->set_secret(kWrapKeySecret, wrap_hex);
            c->edit_config([this](AppConfig& config) { config.account.service_url = account.service_url(); });
        }
    }

    // Starts both nodes; each knows the other online by name and address, and the account service
    // lists both.
    void start_both() {
        here.start();
        there.start();
        here.others->set(there.id, TestComputer{"Desk", true, "", there.url(), true, there.access_key});
        there.others->set(here.id, TestComputer{"Laptop", true, "", here.url(), true, here.access_key});
        account.set_nodes({listed(here, "Laptop"), listed(there, "Desk")});
    }

    // A third computer of the account (its wrap key and account service), made at first use and
    // not started.
    ComputerNode& third() {
        if (!third_) {
            third_ = std::make_unique<ComputerNode>();
            third_->set_secret(kWrapKeySecret, wrap_hex);
            third_->edit_config([this](AppConfig& config) { config.account.service_url = account.service_url(); });
        }
        return *third_;
    }

    // Before the nodes start: the computers given sync with one fresh team key; gives its hex.
    static std::string one_team_key(std::initializer_list<ComputerNode*> computers) {
        const std::string hex = new_team_key();
        for (ComputerNode* c : computers) c->use_team_key(hex);
        return hex;
    }

    FakeAccountNode listed(const ComputerNode& c, const std::string& shown_name) const {
        return FakeAccountNode{c.id, shown_name, {c.address()}, seal_data(wrap_key, c.access_key), true, "desktop"};
    }

    // One call of `from` to `to`, signed with `to`'s access key as `from` (x-cvn-node), at `ts`
    // (now unless given). Blocking; the whole answer.
    static HttpResult call_signed(const ComputerNode& from, const ComputerNode& to, const std::string& method,
                                  const std::string& target, const std::string& body = {},
                                  std::optional<int64_t> ts = std::nullopt) {
        HttpRequest request;
        request.method = method;
        request.url = to.url() + target;
        request.body = body;
        if (!body.empty()) request.headers.push_back({"content-type", "application/json"});
        auto signature = sign_request(to.access_key, method, target, from.id, body, ts.value_or(unix_seconds_now()));
        for (auto& [n, v] : signature.headers()) request.headers.push_back({n, v});
        return from.engine->http_client->send_blocking(std::move(request));
    }

    // Copies a chat row (and its messages) from one store into the other, as peer sync would.
    static void copy_chat(const ComputerNode& from, const ComputerNode& to, const std::string& chat_id) {
        to.store().apply_peer_changes(from.store().export_session({chat_id}), from.store().export_session_messages(chat_id), {});
    }

    void TearDown() override {
        here.node.reset();
        there.node.reset();
        if (third_) third_->node.reset();
    }

    FakeAccountService account;  // made first, gone last: the nodes may call it until they stop
    std::string wrap_hex;
    WrapKey wrap_key{};
    ComputerNode here;   // the computer the person uses
    ComputerNode there;  // the computer that serves the chat
    std::unique_ptr<ComputerNode> third_;
};

}  // namespace corvane::test
