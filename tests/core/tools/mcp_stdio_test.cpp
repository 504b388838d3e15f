#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/common/process.hpp"
#include "core/team/agents.hpp"
#include "core/tools/catalogue.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_fixture.hpp"
#include "core/tools/mcp_servers.hpp"
#include "core/tools/routing.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

class McpStdio : public test::ToolsTest {
public:
    AgentEntry agent;
    std::vector<ToolDef> offered;
    fs::path log = tmp / "mcp.log";

    void SetUp() override {
        create_dirs(hub->data_dir);
        McpServerConfig server = test::stdio_server();
        server.env = {{"MCP_LOG", log.string()}, {"MCP_NOISE", "1"}, {"TOKEN", "secret:tk"}, {"NONE", "secret:nope"}};
        hub->servers["py"] = server;
        hub->secrets["tk"] = "s3cret";
        for (const char* t : {"echo", "env", "exit", "fail"}) offered.push_back(offered_tool(std::string("mcp__py__") + t));
    }
    ToolResult call(const std::string& name, json args = json::object()) {
        return io.run(route_tool_call(name, std::move(args), offered, hub, ctx, agent, pool));
    }
};

TEST_F(McpStdio, OneProcessServesManyCallsAtOnce) {
    EXPECT_EQ(call("mcp__py__echo", {{"a", 1}}), (ToolResult{R"({"a": 1})", false}));
    EXPECT_EQ(call("mcp__py__env", {{"name", "TOKEN"}}), (ToolResult{"s3cret", false}));
    EXPECT_EQ(call("mcp__py__env", {{"name", "NONE"}}), (ToolResult{"", false}));
    EXPECT_EQ(call("mcp__py__fail"), (ToolResult{"it broke", true}));

    // 64 calls in flight on the one connection; the server answers each on a thread of its own.
    auto results = std::make_shared<std::vector<ToolResult>>(64);
    auto remaining = std::make_shared<int>(64);
    // (The coroutine takes its state as parameters: a lambda's captures would not outlive the loop.)
    auto one = [](McpStdio* self, int i, std::shared_ptr<std::vector<ToolResult>> results,
                  std::shared_ptr<int> remaining) -> asio::awaitable<void> {
        json args = {{"i", i}};
        ToolResult r = co_await route_tool_call("mcp__py__echo", std::move(args), self->offered, self->hub, self->ctx,
                                                self->agent, self->pool);
        (*results)[i] = std::move(r);
        --*remaining;
    };
    for (int i = 0; i < 64; ++i) asio::co_spawn(io.io(), one(this, i, results, remaining), asio::detached);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*remaining > 0 && std::chrono::steady_clock::now() < until) io.settle(std::chrono::milliseconds(10));
    ASSERT_EQ(*remaining, 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ((*results)[i], (ToolResult{R"({"i": )" + std::to_string(i) + "}", false}));
    EXPECT_EQ(test::count_lines(log, "start"), 1u);
    EXPECT_EQ(test::count_lines(log, "initialize"), 1u);
}

TEST_F(McpStdio, AServerThatDiesIsStartedAgainByTheNextCall) {
    EXPECT_EQ(call("mcp__py__echo"), (ToolResult{"{}", false}));
    ToolResult died = call("mcp__py__exit");
    EXPECT_TRUE(died.is_error);
    EXPECT_EQ(died.text, "tool call failed: the tool server closed the connection");
    EXPECT_EQ(call("mcp__py__echo"), (ToolResult{"{}", false}));
    EXPECT_EQ(test::count_lines(log, "start"), 2u);
}

TEST_F(McpStdio, TheChildsPathAndEnvironment) {
    create_dirs(hub->data_dir / "runtime" / "node" / "bin");
    std::string own = std::getenv("PATH");
    EXPECT_EQ(call("mcp__py__env", {{"name", "PATH"}}).text, (hub->data_dir / "runtime/node/bin").string() + ":" + own);
    reload();

    create_dirs(hub->data_dir / "runtime" / "uv");
    EXPECT_EQ(call("mcp__py__env", {{"name", "PATH"}}).text,
              (hub->data_dir / "runtime/node/bin").string() + ":" + (hub->data_dir / "runtime/uv").string() + ":" + own);

    hub->servers["py"].env["PATH"] = "/usr/bin:/bin";
    reload();
    EXPECT_EQ(call("mcp__py__env", {{"name", "PATH"}}).text, "/usr/bin:/bin");
}

TEST_F(McpStdio, StartFailures) {
    ScopedEnv path("PATH", "/nonexistent");
    McpServerConfig npx;
    npx.command = "npx";
    hub->servers["n"] = npx;
    McpServerConfig uvx;
    uvx.command = "uvx";
    hub->servers["u"] = uvx;
    McpServerConfig nothing;
    nothing.command = "/no/such/program";
    hub->servers["x"] = nothing;
    for (const char* n : {"mcp__n__t", "mcp__u__t", "mcp__x__t"}) offered.push_back(offered_tool(n));
    const char* tail = " runtime, which is not installed yet. Open Settings › Tools & servers and it installs itself.";
    EXPECT_EQ(call("mcp__n__t").text, std::string("MCP server 'n' unavailable: MCP server 'n' needs the Node.js") + tail);
    EXPECT_EQ(call("mcp__u__t").text, std::string("MCP server 'u' unavailable: MCP server 'u' needs the Python") + tail);
    EXPECT_EQ(call("mcp__x__t").text, "MCP server 'x' unavailable: No such file or directory");
}

TEST_F(McpStdio, AHungListingEndsItsProcessAndAReloadEndsTheRest) {
    McpServerConfig slow = hub->servers["py"];
    slow.env["MCP_HANG_LIST"] = "1";
    hub->servers["slow"] = slow;
    hub->answer_limit = std::chrono::milliseconds(500);
    AgentEntry entry;
    entry.spec.tools = {"mcp:slow", "mcp:py"};
    ToolCatalogue c = io.run(build_tool_catalogue(hub, ctx, entry, pool));
    EXPECT_EQ(c.notes, (std::vector<std::string>{"MCP server 'slow' is not reachable: no answer within 0.5 s"}));
    EXPECT_EQ(c.tools.size(), 7u + 4u);
    EXPECT_EQ(hub->connections.size(), 1u);
    // The hung server's process is gone, the listed one's stays until its hub goes (a reload).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live_child_process_count() > 1 && std::chrono::steady_clock::now() < until)
        io.settle(std::chrono::milliseconds(20));
    EXPECT_EQ(live_child_process_count(), 1u);
}

TEST_F(McpStdio, AServerThatNeverAnswersACallOrEndsItsListIsLeft) {
    McpServerConfig mute = hub->servers["py"];
    mute.env["MCP_HANG_CALL"] = "1";
    hub->servers["mute"] = mute;
    McpServerConfig endless = hub->servers["py"];
    endless.env["MCP_ENDLESS_CURSOR"] = "1";
    hub->servers["endless"] = endless;
    hub->call_limit = std::chrono::milliseconds(500);
    offered.push_back(offered_tool("mcp__mute__echo"));
    const size_t before = live_child_process_count();
    ToolResult r = call("mcp__mute__echo", {{"text", "hi"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "tool call failed: no answer within 0.5 s");
    // The mute server's process is ended; the next call starts it afresh (and waits as long).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live_child_process_count() > before && std::chrono::steady_clock::now() < until)
        io.settle(std::chrono::milliseconds(20));
    EXPECT_EQ(live_child_process_count(), before);
    EXPECT_EQ(call("mcp__mute__echo", {{"text", "hi"}}).text, "tool call failed: no answer within 0.5 s");

    AgentEntry entry;
    entry.spec.tools = {"mcp:endless"};
    ToolCatalogue c = io.run(build_tool_catalogue(hub, ctx, entry, pool));
    EXPECT_EQ(c.notes, (std::vector<std::string>{
                           "MCP server 'endless' is not reachable: MCP 'endless' list tools: the server's tool list does not end"}));
}

}  // namespace
}  // namespace corvane
