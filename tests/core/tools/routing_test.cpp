/*
 * Checks where route_tool_call sends a call and what text comes back, for built-in groups,
 * unreachable servers and a live server over HTTP. A name must first be among the tools offered;
 * its prefix and delimiters then choose a built-in group or a server in the hub. Connections are
 * opened by the first call that needs them and stay in the hub until a call fails. The wording
 * shows the stage: "unavailable" means that no connection came about, "tool call failed" that one
 * existed. The last test covers how a result's items become one text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connectors/builtin_tools.hpp"
#include "core/team/agents.hpp"
#include "core/tools/builtin_defs.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/routing.hpp"
#include "core/tools/mcp_fixture.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Lets the loops below build an offer from a bare name, without qualifying the fixture's static
// function each time.
ToolDef offered(std::string name) { return test::ToolsTest::offered_tool(std::move(name)); }

class Routing : public test::ToolsTest {
protected:
    AgentEntry agent;
    std::vector<ToolDef> tools;

    void SetUp() override {
        create_dirs(tmp / "Shared");
        write_file(tmp / "Shared" / "a.txt", "hello");
        // The one folder the file tools may use; the relative path a.txt is found inside it.
        ctx->roots = {(tmp / "Shared").string()};
        ctx->more_tools = connector_tool_sets();
        tools = builtin_tool_group(*ctx, "files");
    }

    ToolResult route(const std::string& name, json args = json::object()) {
        return io.run(route_tool_call(name, std::move(args), tools, hub, ctx, agent, pool));
    }
};

TEST_F(Routing, NamesDecideWhereACallGoes) {
    EXPECT_EQ(route("builtin__files__read_file", {{"path", "a.txt"}}), (ToolResult{"hello", false}));
    // Not offered this turn: nothing runs.
    EXPECT_EQ(route("builtin__shell__run", {{"command", "true"}}), (ToolResult{"unknown tool: builtin__shell__run", true}));
    for (const char* name : {"mcp__", "mcp__nodelimiter", "MCP__a__b", "other"}) {
        // Offered first, so that the refusal comes from the form of the name and not from its
        // absence in the list.
        tools.push_back(offered(name));
        EXPECT_EQ(route(name), (ToolResult{std::string("unknown tool: ") + name, true})) << name;
    }
    tools.push_back(offered("builtin__files"));
    EXPECT_EQ(route("builtin__files"), (ToolResult{"bad tool name builtin__files", true}));
    for (const char* name : {"builtin__files__nosuch", "builtin__files__read_file__x", "builtin__Shell__run",
                             "builtin__email__nosuch"}) {
        tools.push_back(offered(name));
        // Drops the nine characters of "builtin__"; the next delimiter then parts group from tool.
        // For builtin__files__read_file__x the expected pair is files/read_file__x, and the
        // group's case counts, so Shell is not shell.
        std::string rest = std::string(name).substr(9);
        std::string pair = rest.substr(0, rest.find("__")) + "/" + rest.substr(rest.find("__") + 2);
        EXPECT_EQ(route(name), (ToolResult{"unknown built-in tool " + pair, true})) << name;
    }
    // The e-mail group goes to the mailboxes, none of which is set up here.
    tools.push_back(offered("builtin__email__send"));
    // Nothing follows "accounts: " because the list of mailboxes is empty.
    EXPECT_EQ(route("builtin__email__send", {{"account", "work"}}),
              (ToolResult{"no enabled email account 'work'; accounts: ", true}));
    // An absolute path does not get round the folder check, and the refusal tells the agent which
    // folder it may use.
    EXPECT_EQ(route("builtin__files__read_file", {{"path", "/etc/hostname"}}),
              (ToolResult{"/etc/hostname is outside the folders this agent may use: " + ctx->roots[0], true}));
}

TEST_F(Routing, ServersThatCannotBeReached) {
    McpServerConfig off = test::http_server("http://127.0.0.1:9/mcp");
    off.enabled = false;
    hub->servers["off"] = off;
    hub->servers["nourl"] = test::http_server("");
    // Removes the address altogether, since the missing one is what gets reported, not an empty
    // one.
    hub->servers["nourl"].url.reset();
    // A default configuration is treated as a server to be started by command, hence the complaint
    // about a missing command.
    hub->servers["nocmd"] = McpServerConfig{};
    hub->servers["down"] = test::http_server("http://127.0.0.1:9/mcp");
    for (const char* n : {"mcp__off__x", "mcp__zz__x", "mcp__nourl__x", "mcp__nocmd__x", "mcp__down__x"})
        tools.push_back(offered(n));
    EXPECT_EQ(route("mcp__off__x"), (ToolResult{"MCP server 'off' unavailable: MCP server 'off' is disabled", true}));
    EXPECT_EQ(route("mcp__zz__x"), (ToolResult{"MCP server 'zz' unavailable: no MCP server 'zz' in config", true}));
    EXPECT_EQ(route("mcp__nourl__x"), (ToolResult{"MCP server 'nourl' unavailable: MCP server 'nourl': url missing", true}));
    EXPECT_EQ(route("mcp__nocmd__x"),
              (ToolResult{"MCP server 'nocmd' unavailable: MCP server 'nocmd': command missing", true}));
    // The end of the message is the network error, which differs between systems, so only the
    // start is compared.
    ToolResult down = route("mcp__down__x");
    EXPECT_TRUE(down.is_error);
    EXPECT_TRUE(down.text.starts_with("MCP server 'down' unavailable: MCP 'down' connect failed: ")) << down.text;
}

TEST_F(Routing, CallsOverStreamableHttp) {
    fs::path log = tmp / "mcp.log";
    test::FakeMcpHttp server(tmp, {{"MCP_TOKEN", "t0ken"}, {"MCP_LOG", log.string()}});
    hub->secrets["mcp_web_token"] = "t0ken";
    hub->servers["web"] = test::http_server(server.url());
    // The prefix makes this a reference to the stored secret, whose value the server expects as
    // its token; text without the prefix is used as it stands, as in the test of the wrong token.
    hub->servers["web"].auth = "secret:mcp_web_token";
    // The server does not know nosuch and a__b. They are offered all the same so that the refusal
    // comes from the server and not from the router.
    for (const char* n : {"echo", "two_texts", "image", "fail", "structured", "nosuch", "a__b"})
        tools.push_back(offered(std::string("mcp__web__") + n));

    EXPECT_EQ(route("mcp__web__echo", {{"z", 1}, {"a", "x"}}), (ToolResult{R"({"a": "x", "z": 1})", false}));
    // Arguments that are not an object are left out of the request, while an empty object is still
    // sent and echoed as {}.
    EXPECT_EQ(route("mcp__web__echo", json::array({1})), (ToolResult{"no arguments", false}));
    EXPECT_EQ(route("mcp__web__echo", "text"), (ToolResult{"no arguments", false}));
    EXPECT_EQ(route("mcp__web__echo", json::object()), (ToolResult{"{}", false}));
    EXPECT_EQ(route("mcp__web__two_texts"), (ToolResult{"first\nsecond", false}));
    // An item that is not text is passed on as compact JSON, so nothing of the answer is lost.
    EXPECT_EQ(route("mcp__web__image"),
              (ToolResult{R"({"data":"iVBORw0KGgo=","mimeType":"image/png","type":"image"})", false}));
    EXPECT_EQ(route("mcp__web__structured"), (ToolResult{R"({"a":[1,2],"b":1})", false}));
    EXPECT_EQ(route("mcp__web__fail"), (ToolResult{"it broke", true}));
    // An error answer of the protocol is a failed call: the connection is dropped and made anew.
    EXPECT_EQ(route("mcp__web__nosuch"), (ToolResult{"tool call failed: MCP error -32602: Unknown tool", true}));
    // Split at the first delimiter after the prefix, the name means tool a__b on server web. This
    // call opens the second connection, since the failed one before it dropped the first.
    EXPECT_EQ(route("mcp__web__a__b"), (ToolResult{"tool call failed: MCP error -32602: Unknown tool", true}));
    // Opens the third connection, after a__b cost the second, and shows that a protocol error does
    // not shut the server out.
    EXPECT_EQ(route("mcp__web__echo"), (ToolResult{"{}", false}));
    // One initialize for the first calls (the flagged answer kept the connection), then one after
    // each failed call.
    EXPECT_EQ(test::count_lines(log, "initialize"), 3u);

    // The connection from the last echo is still held by the hub, so the next call fails on it
    // instead of at connecting, and the hub then lets it go.
    server.stop();
    ToolResult gone = route("mcp__web__echo");
    EXPECT_TRUE(gone.is_error);
    EXPECT_TRUE(gone.text.starts_with("tool call failed: ")) << gone.text;
    EXPECT_TRUE(hub->connections.empty());
}

TEST_F(Routing, AWrongTokenIsRefusedByTheServer) {
    test::FakeMcpHttp server(tmp, {{"MCP_TOKEN", "right"}});
    hub->servers["web"] = test::http_server(server.url());
    hub->servers["web"].auth = "wrong";
    tools.push_back(offered("mcp__web__echo"));
    // The server's refusal arrives while connecting, so it is reported as unavailable, with the
    // HTTP status and the server's own text.
    EXPECT_EQ(route("mcp__web__echo"),
              (ToolResult{"MCP server 'web' unavailable: MCP 'web' connect failed: HTTP 401 Unauthorized: bad token", true}));
}

TEST(McpResultText, ItemsLinesAndTrailingSpace) {
    McpCallResult r;
    EXPECT_EQ(mcp_result_text(r), "");
    // With no content items, the structured value is printed instead. It stays set for the checks
    // below, where the items take its place.
    r.structured_content = json{{"k", "v"}};
    EXPECT_EQ(mcp_result_text(r), R"({"k":"v"})");
    r.content = {json{{"type", "text"}, {"text", "  a"}}, json{{"type", "text"}, {"text", "b \n\t "}}};
    // Items are joined by line breaks. Blanks at the front stay; those at the very end go.
    EXPECT_EQ(mcp_result_text(r), "  a\nb");
    // The second text is a lone em space, U+2003. Trimming happens after joining and knows Unicode
    // blanks, so both the space and the line break before it disappear.
    r.content = {json{{"type", "resource_link"}, {"uri", "file:///x"}}, json{{"type", "text"}, {"text", "\xE2\x80\x83"}}};
    EXPECT_EQ(mcp_result_text(r), R"({"type":"resource_link","uri":"file:///x"})");
}

}  // namespace
}  // namespace corvane
