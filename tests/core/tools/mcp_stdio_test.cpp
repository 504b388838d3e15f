/*
 * Runs tool servers as child processes and checks their whole life: start, shared use, death,
 * restart, time limits and end. Calls go through route_tool_call and listings through
 * build_tool_catalogue, both driven to completion on the fixture's io_context. The hub holds the
 * settings and the open connections, so a test changes its servers first and then calls, or
 * reloads to make a running server start again. The script's log and the count of live child
 * processes show what happened outside this process.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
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
    // The server appends to this log, and the tests count its lines to learn how many processes
    // were started and how many connections were initialised.
    fs::path log = tmp / "mcp.log";

    void SetUp() override {
        create_dirs(hub->data_dir);
        McpServerConfig server = test::stdio_server();
        // TOKEN refers to a stored secret and is replaced by its value. NONE names a secret that
        // the hub does not hold, and the env tool then gives an empty text.
        server.env = {{"MCP_LOG", log.string()}, {"MCP_NOISE", "1"}, {"TOKEN", "secret:tk"}, {"NONE", "secret:nope"}};
        hub->servers["py"] = server;
        hub->secrets["tk"] = "s3cret";
        // The router refuses names that were not offered, so a test that adds a server also has to
        // add the tools it calls.
        for (const char* t : {"echo", "env", "exit", "fail"}) offered.push_back(offered_tool(std::string("mcp__py__") + t));
    }
    ToolResult call(const std::string& name, json args = json::object()) {
        return io.run(route_tool_call(name, std::move(args), offered, hub, ctx, agent, pool));
    }
};

// Both ordinary answers and an answer flagged as an error leave the connection open, so the four
// calls here and the 64 after them share one process.
TEST_F(McpStdio, OneProcessServesManyCallsAtOnce) {
    EXPECT_EQ(call("mcp__py__echo", {{"a", 1}}), (ToolResult{R"({"a": 1})", false}));
    EXPECT_EQ(call("mcp__py__env", {{"name", "TOKEN"}}), (ToolResult{"s3cret", false}));
    EXPECT_EQ(call("mcp__py__env", {{"name", "NONE"}}), (ToolResult{"", false}));
    EXPECT_EQ(call("mcp__py__fail"), (ToolResult{"it broke", true}));

    // 64 calls in flight on the one connection; the server answers each on a thread of its own.
    auto results = std::make_shared<std::vector<ToolResult>>(64);
    // Shared ownership keeps the counter and the results alive for a coroutine that is still
    // pending when the wait below gives up.
    auto remaining = std::make_shared<int>(64);
    // (The coroutine takes its state as parameters: a lambda's captures would not outlive the loop.)
    auto one = [](McpStdio* self, int i, std::shared_ptr<std::vector<ToolResult>> results,
                  std::shared_ptr<int> remaining) -> asio::awaitable<void> {
        json args = {{"i", i}};
        ToolResult r = co_await route_tool_call("mcp__py__echo", std::move(args), self->offered, self->hub, self->ctx,
                                                self->agent, self->pool);
        (*results)[i] = std::move(r);
        // Counted down after the result is stored, so zero means that all 64 slots are filled.
        --*remaining;
    };
    // The coroutines make progress only while the loop runs, so the wait below settles it in short
    // steps instead of sleeping.
    for (int i = 0; i < 64; ++i) asio::co_spawn(io.io(), one(this, i, results, remaining), asio::detached);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*remaining > 0 && std::chrono::steady_clock::now() < until) io.settle(std::chrono::milliseconds(10));
    ASSERT_EQ(*remaining, 0);
    // Each call sent its own number and the slot is chosen by that number, so answers handed to
    // the wrong caller would show here.
    for (int i = 0; i < 64; ++i) EXPECT_EQ((*results)[i], (ToolResult{R"({"i": )" + std::to_string(i) + "}", false}));
    EXPECT_EQ(test::count_lines(log, "start"), 1u);
    EXPECT_EQ(test::count_lines(log, "initialize"), 1u);
}

TEST_F(McpStdio, AServerThatDiesIsStartedAgainByTheNextCall) {
    EXPECT_EQ(call("mcp__py__echo"), (ToolResult{"{}", false}));
    // The call that loses its server is reported as failed and not repeated. Only the next call
    // starts a process, which makes two start lines in the log: one for the first echo and one for
    // the last.
    ToolResult died = call("mcp__py__exit");
    EXPECT_TRUE(died.is_error);
    EXPECT_EQ(died.text, "tool call failed: the tool server closed the connection");
    EXPECT_EQ(call("mcp__py__echo"), (ToolResult{"{}", false}));
    EXPECT_EQ(test::count_lines(log, "start"), 2u);
}

// Runtime folders under the data folder go in front of the inherited PATH, node/bin before uv, and
// only those that exist. A running process keeps the environment it was started with, so each
// change needs a reload before the next call can show it.
TEST_F(McpStdio, TheChildsPathAndEnvironment) {
    create_dirs(hub->data_dir / "runtime" / "node" / "bin");
    std::string own = std::getenv("PATH");
    EXPECT_EQ(call("mcp__py__env", {{"name", "PATH"}}).text, (hub->data_dir / "runtime/node/bin").string() + ":" + own);
    reload();

    create_dirs(hub->data_dir / "runtime" / "uv");
    EXPECT_EQ(call("mcp__py__env", {{"name", "PATH"}}).text,
              (hub->data_dir / "runtime/node/bin").string() + ":" + (hub->data_dir / "runtime/uv").string() + ":" + own);

    // A PATH in the server's own settings replaces the composed one entirely, runtime folders
    // included. The reload copies the edited settings into the new hub.
    hub->servers["py"].env["PATH"] = "/usr/bin:/bin";
    reload();
    EXPECT_EQ(call("mcp__py__env", {{"name", "PATH"}}).text, "/usr/bin:/bin");
}

TEST_F(McpStdio, StartFailures) {
    // Hides any npx or uvx installed on the machine, so that both commands are missing wherever
    // the test runs.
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
    // A missing npx or uvx is explained as a runtime still to be installed; another missing
    // program gets the system's own error with its path.
    const char* tail = " runtime, which is not installed yet. Open Settings › Tools & servers and it installs itself.";
    EXPECT_EQ(call("mcp__n__t").text, std::string("MCP server 'n' unavailable: MCP server 'n' needs the Node.js") + tail);
    EXPECT_EQ(call("mcp__u__t").text, std::string("MCP server 'u' unavailable: MCP server 'u' needs the Python") + tail);
    EXPECT_EQ(call("mcp__x__t").text, "MCP server 'x' unavailable: No such file or directory (/no/such/program)");
}

// A server that fails at its start: the failure ends in the last lines it wrote to its standard
// error, at most kMcpPrintedLines within kMcpPrintedBytes; one that wrote nothing keeps the bare text.
TEST_F(McpStdio, AFailedStartShowsWhatTheServerPrintedLast) {
    auto shell = [](std::string script) {
        McpServerConfig s;
        s.command = "sh";
        // Each reads the initialisation request first, so that it ends after the request is written.
        s.args = {"-c", "read -r request; " + std::move(script)};
        return s;
    };
    // Seven lines are written, one of them blank. The blank one is skipped and the last five
    // others are shown, so "one" drops out.
    hub->servers["key"] = shell(
        "for w in one two three four five; do echo $w >&2; done; echo >&2; "
        "echo 'error: WEATHER_API_KEY is not set' >&2; exit 3");
    // 200 lines of 300 bytes, then a last line; bytes that are not UTF-8 become U+FFFD.
    hub->servers["loud"] = shell(
        "i=0; while [ $i -lt 200 ]; do printf '%0300d\\n' $i >&2; i=$((i+1)); done; printf 'bad \\377 byte\\n' >&2");
    hub->servers["quiet"] = shell("exit 3");
    // Closes its standard output but lives on in cat, so the end of the output alone must count as
    // a closed connection.
    hub->servers["shut"] = shell("echo 'listening on stdin' >&2; exec 1>&-; cat >/dev/null");
    AgentEntry entry;
    entry.spec.tools = {"mcp:key", "mcp:loud", "mcp:quiet"};
    ToolCatalogue c = io.run(build_tool_catalogue(hub, ctx, entry, pool));
    const std::string closed = "start failed: the tool server closed the connection";
    ASSERT_EQ(c.notes.size(), 3u);
    EXPECT_EQ(c.notes[0], "MCP server 'key' is not reachable: MCP 'key' " + closed +
                              ". It printed: two / three / four / five / error: WEATHER_API_KEY is not set");
    std::string tail;
    for (int i = 197; i < 200; ++i) tail += fmt::format("{:0300d} / ", i);
    EXPECT_EQ(c.notes[1], "MCP server 'loud' is not reachable: MCP 'loud' " + closed + ". It printed: " + tail +
                              "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(c.notes[2], "MCP server 'quiet' is not reachable: MCP 'quiet' " + closed);

    offered.push_back(offered_tool("mcp__shut__t"));
    EXPECT_EQ(call("mcp__shut__t").text,
              "MCP server 'shut' unavailable: MCP 'shut' " + closed + ". It printed: listening on stdin");
}

// Standard error is read while the server works: one that writes 1 MiB there before it answers
// still answers.
TEST_F(McpStdio, AServerThatWritesMuchToStandardErrorKeepsWorking) {
    McpServerConfig& py = hub->servers["py"];
    // The shell writes 1 MiB and then becomes the real server through exec. The old command
    // arrives as $0 and its arguments as $@, so this list must be built before py.command is
    // overwritten: py is a reference into the hub's own settings.
    std::vector<std::string> args = {"-c", "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; exec \"$0\" \"$@\"",
                                     *py.command};
    args.insert(args.end(), py.args.begin(), py.args.end());
    py.command = "sh";
    py.args = args;
    // A server whose standard error is not read would block at its first write and never answer.
    AgentEntry entry;
    entry.spec.tools = {"mcp:py"};
    ToolCatalogue c = io.run(build_tool_catalogue(hub, ctx, entry, pool));
    ASSERT_EQ(c.notes, std::vector<std::string>{});
    EXPECT_EQ(call("mcp__py__echo", {{"a", 1}}), (ToolResult{R"({"a": 1})", false}));
}

TEST_F(McpStdio, AHungListingEndsItsProcessAndAReloadEndsTheRest) {
    McpServerConfig slow = hub->servers["py"];
    slow.env["MCP_HANG_LIST"] = "1";
    hub->servers["slow"] = slow;
    // Bounds the wait for the listing; tool calls have a limit of their own, call_limit, which
    // another test shortens.
    hub->answer_limit = std::chrono::milliseconds(500);
    AgentEntry entry;
    entry.spec.tools = {"mcp:slow", "mcp:py"};
    ToolCatalogue c = io.run(build_tool_catalogue(hub, ctx, entry, pool));
    EXPECT_EQ(c.notes, (std::vector<std::string>{"MCP server 'slow' is not reachable: no answer within 0.5 s"}));
    // The server that hangs costs only its own tools: the catalogue still carries the others, with
    // a note about the failure.
    EXPECT_EQ(c.tools.size(), 7u + 4u);
    // Only the server that answered keeps a connection in the hub for later calls.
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
    // Taken before the first call so that the wait below can tell when the mute server's process
    // has gone again.
    const size_t before = live_child_process_count();
    ToolResult r = call("mcp__mute__echo", {{"text", "hi"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "tool call failed: no answer within 0.5 s");
    // The mute server's process is ended; the next call starts it afresh (and waits as long).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live_child_process_count() > before && std::chrono::steady_clock::now() < until)
        io.settle(std::chrono::milliseconds(20));
    EXPECT_EQ(live_child_process_count(), before);
    // The same wording a second time shows that the fresh process got through its start and failed
    // only at the call; a failed start would read "unavailable".
    EXPECT_EQ(call("mcp__mute__echo", {{"text", "hi"}}).text, "tool call failed: no answer within 0.5 s");

    AgentEntry entry;
    entry.spec.tools = {"mcp:endless"};
    ToolCatalogue c = io.run(build_tool_catalogue(hub, ctx, entry, pool));
    // The endless list is cut off by a check of its own, with a message different from the one for
    // a time limit.
    EXPECT_EQ(c.notes, (std::vector<std::string>{
                           "MCP server 'endless' is not reachable: MCP 'endless' list tools: the server's tool list does not end"}));
}

}  // namespace
}  // namespace corvane
