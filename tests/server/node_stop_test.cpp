// The node's stop with everything in flight (src/server/THREADS.md, "How a stop proceeds"): a turn
// streaming from a model service that never finishes, an automation run waiting on its own such
// turn, an office line's held poll (an HTTP transfer of a background loop) and a tool server (MCP,
// stdio) running. The stop ends them all within a bound; under the sanitizers nothing is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/providers/model_ref.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/turn_tasks.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/fake_office.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class NodeStop : public NodeFixture {};

TEST_F(NodeStop, EndsTheTurnsRunsTransfersAndToolServersInFlight) {
    FakeOpenAi openai;
    // A first piece, then nothing more: the answer never finishes.
    openai.chat(FakeReply::sse({openai_text("Thinking")}).stall());
    add_keyed_provider(paths, "fake", openai.base_url());
    FakeOffice office;
    office.hold_limit = 20s;
    office.hello_answer(200, json::object());
    AgentSpec ann;
    ann.name = "Ann";
    ann.office = "Ann";
    create_agent(paths, "ann", ann, std::string("You are Ann."));
    edit_config([&](AppConfig& c) {
        c.office.address = office.url();
        c.office.enabled = true;
        McpServerConfig server;
        server.kind = McpServerKind::stdio;
        server.command = "python3";
        server.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/fake_mcp_server.py", "stdio"};
        c.mcp["fake"] = server;
        TriggerConfig run;
        run.id = "brief";
        run.kind = TriggerKind::webhook;
        run.agent = "ann";
        run.model = "fake/gpt-test";
        run.prompt = "Brief me";
        c.triggers.push_back(run);
    });
    // The loops that end in order (rather than being cut off with the io contexts) say so.
    auto ended = std::make_shared<std::set<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    NodeOptions options;
    options.on_loop_end = [ended, mutex](std::string_view loop, const EngineState&) {
        std::lock_guard lock(*mutex);
        ended->insert(std::string(loop));
    };
    start(std::move(options));

    // The tool server runs (its connection is kept for the turns to come).
    ASSERT_EQ(call("GET", "/api/mcp/fake/tools").status, 200);
    // A turn in a chat, read by nobody.
    const auto state = current();
    const Session chat = state->chat_store.create_session("ann", std::nullopt, "New chat", *split_model_ref("fake/gpt-test"));
    HttpTestClient streaming(node->port());
    streaming.send_request("POST", "/api/sessions/" + chat.id + "/send", {{"content-type", "application/json"}},
                           json{{"text", "Think it over"}}.dump());
    // An automation run ("Run now"), waiting on its own turn.
    ASSERT_EQ(call("POST", "/api/triggers/brief/fire").status, 200);
    ASSERT_TRUE(eventually([&] { return openai.chat_requests().size() == 2; }, 15s));
    ASSERT_TRUE(eventually([&] { return state->turn_tasks->running() == 2; }));
    // The office line's poll is held.
    ASSERT_TRUE(eventually([&] { return office.held() == 1; }, 15s));
    std::shared_ptr<const ToolState> tools = *state->tool_state.read_blocking();
    auto open_connections = [&] {
        std::lock_guard lock(tools->mcp_hub->connections_mutex);
        return tools->mcp_hub->connections.size();
    };
    ASSERT_EQ(open_connections(), 1u);

    const auto began = std::chrono::steady_clock::now();
    node.reset();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 15s);
    // Everything the state started has ended while the runtime still ran: nothing is left to be cut
    // off with the io contexts.
    EXPECT_TRUE(state->retired.load());
    {
        std::lock_guard lock(*mutex);
        EXPECT_EQ(*ended, (std::set<std::string>{"account", "automations", "office", "peer sync", "phone hook box"}));
    }
    EXPECT_EQ(state->turn_tasks->running(), 0u);
    EXPECT_EQ(state->background_tasks->running(), 0u);
    EXPECT_EQ(open_connections(), 0u);
    // The held poll was cancelled (its connection closed), not left to the end of the process.
    EXPECT_TRUE(eventually([&] { return office.dropped() == 1; }));
}

}  // namespace
}  // namespace corvane::test
