/*
 * Pins down two text formats that the tools code relies on: the grant entries of an agent's spec,
 * parsed into a ToolGrants, and the tool names that join kind, owner and tool with double
 * underscores. Both are checked as plain functions, with no hub or server. The router depends on
 * the second, since it picks a call's target from the name.
 */
#include <gtest/gtest.h>

#include "core/tools/grants.hpp"
#include "core/tools/names.hpp"

namespace corvane {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

ToolGrants grants_of(Texts tools) {
    AgentSpec spec;
    spec.tools = std::move(tools);
    return parse_tool_grants(spec);
}

TEST(ToolGrants, EntriesAndTheMemoryRule) {
    struct Case {
        Texts tools;
        ToolGrants want;
    };
    // Without a star, memory is appended unless already listed, and a removal wins over entries on
    // both sides of it: files, memory, -memory, memory leaves files alone. Only the first slash
    // parts server from tool, so web/fetch/page gives web and fetch/page.
    const Case cases[] = {
        {{}, {false, {}, {}, {"memory"}}},
        {{"builtin:files", "builtin:shell"}, {false, {}, {}, {"files", "shell", "memory"}}},
        {{"builtin:memory", "builtin:files"}, {false, {}, {}, {"memory", "files"}}},
        {{"-builtin:memory"}, {false, {}, {}, {}}},
        {{"builtin:files", "builtin:memory", "-builtin:memory", "builtin:memory"}, {false, {}, {}, {"files"}}},
        {{"*"}, {true, {}, {}, {}}},
        {{"*", "-builtin:memory"}, {true, {}, {}, {}}},
        {{"mcp:web", "mcp:web"}, {false, {"web", "web"}, {}, {"memory"}}},
        {{"mcp:web/fetch/page", "mcp:/", "mcp:"}, {false, {""}, Pairs{{"web", "fetch/page"}, {"", ""}}, {"memory"}}},
        {{" *", "MCP:web", "builtin", "skill:*", "mcp", "Builtin:files"}, {false, {}, {}, {"memory"}}},
        {{"builtin:"}, {false, {}, {}, {"", "memory"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(grants_of(c.tools), c.want) << ::testing::PrintToString(c.tools);
}

TEST(ToolNames, JoinAndSplitBack) {
    EXPECT_EQ(builtin_tool_name("files", "read_file"), "builtin__files__read_file");
    EXPECT_EQ(mcp_tool_name("web", "a__b"), "mcp__web__a__b");

    // The first delimiter after the prefix ends the server's name, so a tool's name may contain
    // more of them.
    EXPECT_EQ(split_mcp_tool_name("mcp__web__a__b"), (ToolNameParts{"web", "a__b"}));
    EXPECT_EQ(split_mcp_tool_name("mcp__web____"), (ToolNameParts{"web", "__"}));
    EXPECT_EQ(split_mcp_tool_name("mcp__web"), std::nullopt);
    EXPECT_EQ(split_mcp_tool_name("mcp__"), std::nullopt);
    EXPECT_EQ(split_mcp_tool_name("MCP__web__x"), std::nullopt);

    ToolNameParts parts;
    EXPECT_EQ(split_builtin_tool_name("builtin__files__a__b", parts), BuiltinNameForm::ok);
    EXPECT_EQ(parts, (ToolNameParts{"files", "a__b"}));
    EXPECT_EQ(split_builtin_tool_name("builtin____", parts), BuiltinNameForm::ok);
    EXPECT_EQ(parts, (ToolNameParts{"", ""}));
    // A name with the right prefix but no second delimiter is bad, while a wrong prefix is
    // not_builtin; the router words its refusals differently for the two.
    EXPECT_EQ(split_builtin_tool_name("builtin__files", parts), BuiltinNameForm::bad);
    EXPECT_EQ(split_builtin_tool_name("Builtin__files__x", parts), BuiltinNameForm::not_builtin);
}

}  // namespace
}  // namespace corvane
