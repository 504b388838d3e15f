// A real node for the node tests: a fresh data folder, its engine state, and the node serving on
// 127.0.0.1 (or another loopback address, `listen_on`) with a port of its own and short background
// rhythms. Callers may pretend to come from another computer.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "server/node.hpp"
#include "support/edit_config.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

inline NodeTimings short_timings() {
    using std::chrono::milliseconds;
    NodeTimings t;
    t.automations = milliseconds(20);
    t.sync_first_wait = milliseconds(5);
    t.sync_second_wait = milliseconds(5);
    t.sync_min_interval = milliseconds(20);
    t.office = milliseconds(20);
    t.phone_hook_box = milliseconds(20);
    t.account.no_token_pause = milliseconds(20);
    t.account.approval_pause = milliseconds(20);
    t.account.failed_poll_pause = milliseconds(20);
    t.ui_pack_first = milliseconds(20);
    t.ui_pack_interval = milliseconds(20);
    t.place_agents_delay = std::chrono::hours(1);  // tests run the placement themselves
    t.runtime_check_delay = std::chrono::hours(1);
    t.sync_soon_delay = milliseconds(20);
    return t;
}

class NodeFixture : public ::testing::Test {
protected:
    void SetUp() override { paths = resolve_data_folder(dir.path()); }
    void TearDown() override { node.reset(); }

    // Changes config.toml before the node starts (the first configuration is made when missing).
    void edit_config(const std::function<void(AppConfig&)>& change) { test::edit_config(paths, change); }

    // Before the node starts: the one model service is an OpenAI-compatible one at `base_url`.
    void only_provider(const std::string& id, const std::string& base_url) {
        edit_config([&](AppConfig& c) {
            c.providers.clear();
            ProviderConfig p;
            p.base_url = base_url;
            c.providers[id] = p;
        });
    }
    void start(NodeOptions options = {}) {
        options.timings = timings;
        options.serve.peer_address = [this](const std::string& real) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            return pretend_peer ? pretend_peer : std::optional<std::string>(real);
        };
        engine = load_engine(paths);
        node = std::make_unique<NodeProcess>(engine, listen_on, 0, std::move(options), 2);
    }

    HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                   HeaderList headers = {}) {
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        HttpTestClient client(node->port(), listen_on);
        return client.request(method, target, headers, body);
    }

    static nlohmann::json json_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body); }

    void from_elsewhere(std::optional<std::string> peer = "192.0.2.7") {
        std::lock_guard lock(mutex);
        pretend_peer = std::move(peer);
    }

    std::shared_ptr<EngineState> current() { return current_engine_state(node->context()->handle); }

    // Runs a coroutine on the node's own runtime and waits for it.
    template <class T>
    T on_node(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(node->io(), std::move(work), boost::asio::use_future).get();
    }

    uint64_t stamp(HeaderList headers = {}) { return json_of(call("GET", "/api/changes", {}, std::move(headers))).at("stamp"); }

    TempDir dir;
    AppPaths paths;
    std::string listen_on = "127.0.0.1";
    NodeTimings timings = short_timings();
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;
    std::mutex mutex;
    std::optional<std::string> pretend_peer;
};

}  // namespace corvane::test
