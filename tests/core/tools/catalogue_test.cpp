#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/tools/catalogue.hpp"
#include "core/tools/mcp_fixture.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

class Catalogue : public test::ToolsTest {
protected:
    AgentEntry agent;

    void SetUp() override {
        auto paths = std::make_shared<AppPaths>();
        paths->account_dir = tmp / "account";
        paths->data_dir = tmp / "data";
        ctx->app_paths = paths;
        agent.slug = "ann";
        agent.dir = tmp / "account" / "agents" / "ann";
        create_dirs(agent.dir);
    }
    ToolCatalogue build(Texts grants) {
        agent.spec.tools = std::move(grants);
        return io.run(build_tool_catalogue(hub, ctx, agent, pool));
    }
    static Texts names(const ToolCatalogue& c) {
        Texts out;
        for (const auto& t : c.tools) out.push_back(t.name);
        return out;
    }
    static Texts memory() {
        return {"builtin__memory__remember", "builtin__memory__remember_team", "builtin__memory__search_chats",
                "builtin__memory__read_chat"};
    }
};

TEST_F(Catalogue, BuiltInGroupsSkillsAndOrder) {
    ToolCatalogue plain = build({});
    EXPECT_EQ(names(plain), memory());
    EXPECT_TRUE(plain.notes.empty());
    EXPECT_TRUE(build({"-builtin:memory"}).tools.empty());

    // Repeats are offered once.
    Texts shell_files = {"builtin__shell__run"};
    for (auto& n : memory()) shell_files.push_back(n);
    EXPECT_EQ(names(build({"builtin:shell", "builtin:shell", "builtin:nosuch"})), shell_files);

    create_dirs(agent.dir / "skills" / "notes");
    write_file(agent.dir / "skills" / "notes" / "SKILL.md", "---\nname: notes\n---\nTake notes.\n");
    Texts with_skill = {"builtin__skills__load"};
    for (auto& n : memory()) with_skill.push_back(n);
    EXPECT_EQ(names(build({})), with_skill);

    ToolCatalogue all = build({"*"});
    EXPECT_EQ(all.tools.front().name, "builtin__skills__load");
    EXPECT_EQ(all.tools.size(), 1u + 8 + 9 + 3 + 3 + 1 + 1 + 4);  // no e-mail group without an account
}

TEST_F(Catalogue, ServersInGrantOrderWithNotes) {
    test::FakeMcpHttp server(tmp);
    hub->servers["a"] = test::http_server(server.url());
    hub->servers["b"] = test::http_server(server.url());
    McpServerConfig off = test::http_server(server.url());
    off.enabled = false;
    hub->servers["off"] = off;

    ToolCatalogue c = build({"mcp:a/fail", "mcp:a/echo", "mcp:b", "mcp:b", "builtin:files", "mcp:a/missing"});
    Texts want = {"mcp__b__echo", "mcp__b__two_texts", "mcp__b__image", "mcp__b__fail", "mcp__b__structured",
                  "mcp__b__env", "mcp__b__exit", "mcp__a__echo", "mcp__a__fail"};
    Texts got = names(c);
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(Texts(got.begin(), got.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(got[want.size()], "builtin__files__read_file");
    EXPECT_EQ(got.back(), "builtin__memory__read_chat");
    EXPECT_TRUE(c.notes.empty());
    // Server schemas are copied whole (sorted); a tool without a description gets an empty one.
    EXPECT_EQ(c.tools[0].parameters.dump(), R"({"properties":{"a":{},"z":{}},"type":"object"})");
    EXPECT_EQ(c.tools[0].description, "Echo the arguments");
    EXPECT_EQ(c.tools[2].description, "");
    EXPECT_EQ(c.tools[2].parameters, json::object());

    // A whole-server grant wins over single tools; disabled servers are noted when granted.
    ToolCatalogue d = build({"mcp:off", "mcp:a", "mcp:a/echo", "mcp:zz"});
    EXPECT_EQ(d.tools.size(), 7u + 4u);
    EXPECT_EQ(d.notes, (Texts{"MCP server 'off' is not reachable: MCP server 'off' is disabled",
                              "MCP server 'zz' is not reachable: no MCP server 'zz' in config"}));

    // With every tool: enabled servers in id order, no note for the disabled one.
    ToolCatalogue all = build({"*"});
    EXPECT_EQ(all.tools[0].name, "mcp__a__echo");
    EXPECT_EQ(all.tools[7].name, "mcp__b__echo");
    EXPECT_TRUE(all.notes.empty());
}

TEST_F(Catalogue, AFailedListingIsNotedAndKeepsTheConnection) {
    test::FakeMcpHttp server(tmp, {{"MCP_LIST_ERROR", "1"}});
    hub->servers["bad"] = test::http_server(server.url());
    ToolCatalogue c = build({"mcp:bad"});
    EXPECT_EQ(c.notes, (Texts{"MCP server 'bad' is not reachable: MCP 'bad' list tools: MCP error -32603: no tools today"}));
    EXPECT_EQ(names(c), memory());
    EXPECT_EQ(hub->connections.size(), 1u);
}

TEST_F(Catalogue, AServerThatDoesNotAnswerInTimeIsNotedAndDropped) {
    test::FakeMcpHttp server(tmp, {{"MCP_HANG_LIST", "1"}});
    hub->servers["slow"] = test::http_server(server.url());
    hub->answer_limit = std::chrono::milliseconds(300);
    ToolCatalogue c = build({"mcp:slow", "builtin:shell"});
    EXPECT_EQ(c.notes, (Texts{"MCP server 'slow' is not reachable: no answer within 0.3 s"}));
    EXPECT_EQ(c.tools.front().name, "builtin__shell__run");
    EXPECT_TRUE(hub->connections.empty());
}

}  // namespace
}  // namespace corvane
