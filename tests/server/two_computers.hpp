// Two computers of one account on loopback, each a real node with its own data folder, that know
// each other through a TestAccountNodes: for the chat routes that pass a chat's requests to the
// computer that serves it. Each has its own account access key (the secret api_key_account), both
// hold one wrap key, and the fake account service points at by their service_url lists both, each
// at 127.0.0.1:<port> with its access key sealed under the wrap key. call_signed makes a call of
// one computer to the other as the account's computers sign them.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/account/account_keys.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/uuid.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/engine/engine.hpp"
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

    void edit_config(const std::function<void(AppConfig&)>& change) {
        AppConfig config = load_app_config(paths);
        change(config);
        save_app_config(config, paths);
    }

    void start() {
        engine = load_engine(paths);
        others = std::make_shared<TestAccountNodes>(engine->http_client);
        // No models elsewhere unless a test sets some: the chat routes' own calls stay the only ones.
        others->set_models_elsewhere({});
        if (!real_computers) engine->account_nodes = others;
        NodeOptions options;
        options.timings = short_timings();
        // Read once per connection, before any request of it is answered: set it before calling.
        options.serve.peer_address = [peer = pretend_peer](const std::string& real) -> std::optional<std::string> {
            return *peer ? *peer : std::optional<std::string>(real);
        };
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, std::move(options), 2);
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
        const std::string wrap_hex = new_uuid_v4_hex() + new_uuid_v4_hex();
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
        here.others->set(there.id, TestComputer{"Desk", true, "", there.url()});
        there.others->set(here.id, TestComputer{"Laptop", true, "", here.url()});
        account.set_nodes({listed(here, "Laptop"), listed(there, "Desk")});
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
    }

    FakeAccountService account;  // made first, gone last: the nodes may call it until they stop
    WrapKey wrap_key{};
    ComputerNode here;   // the computer the person uses
    ComputerNode there;  // the computer that serves the chat
};

}  // namespace corvane::test
