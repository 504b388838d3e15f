// Two computers of one account on loopback, each a real node with its own data folder, that know
// each other through a TestAccountNodes: for the chat routes that pass a chat's requests to the
// computer that serves it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config/config_file.hpp"
#include "core/engine/engine.hpp"
#include "server/node.hpp"
#include "server/node_fixture.hpp"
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

    ComputerNode() : paths(resolve_data_folder(dir.path())) {
        AppConfig config = load_app_config(paths);
        id = config.node.id;
        name = config.node.name;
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
        engine->account_nodes = others;
        NodeOptions options;
        options.timings = short_timings();
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, std::move(options), 2);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(node->port()); }
    const ChatStore& store() const { return engine->chat_store; }

    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}, HeaderList headers = {}) {
        if (!body.empty() && headers.empty()) headers.emplace_back("content-type", "application/json");
        HttpTestClient client(node->port());
        return client.request(method, target, headers, body);
    }
};

class TwoComputers : public ::testing::Test {
protected:
    // Starts both nodes; each knows the other online by name and address.
    void start_both() {
        here.start();
        there.start();
        here.others->set(there.id, TestComputer{"Desk", true, "", there.url()});
        there.others->set(here.id, TestComputer{"Laptop", true, "", here.url()});
    }

    // Copies a chat row (and its messages) from one store into the other, as peer sync would.
    static void copy_chat(const ComputerNode& from, const ComputerNode& to, const std::string& chat_id) {
        to.store().apply_peer_changes(from.store().export_session({chat_id}), from.store().export_session_messages(chat_id), {});
    }

    void TearDown() override {
        here.node.reset();
        there.node.reset();
    }

    ComputerNode here;   // the computer the person uses
    ComputerNode there;  // the computer that serves the chat
};

}  // namespace corvane::test
