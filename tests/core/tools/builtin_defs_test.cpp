#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/tools/builtin_defs.hpp"
#include "core/tools/tool_state.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using nlohmann::json;

std::vector<std::string> names(const std::vector<ToolDef>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
}

EmailAccount account(const char* address, bool enabled) {
    EmailAccount a;
    a.address = address;
    a.enabled = enabled;
    return a;
}

TEST(BuiltinDefs, GroupsByExactNameInTableOrder) {
    BuiltinContext ctx;
    EXPECT_EQ(names(builtin_tool_group(ctx, "files")),
              (std::vector<std::string>{"builtin__files__read_file", "builtin__files__write_file",
                                        "builtin__files__append_file", "builtin__files__edit_document",
                                        "builtin__files__delete_file", "builtin__files__list_dir",
                                        "builtin__files__search", "builtin__files__move_file"}));
    const std::pair<const char*, size_t> sizes[] = {{"ssh", 1},    {"browser", 3}, {"memory", 4}, {"desktop", 9},
                                                    {"files", 8},  {"time", 3},    {"shell", 1},  {"email", 3},
                                                    {"Files", 0},  {"files ", 0},  {"", 0},       {"phone", 0},
                                                    {"media", 0},  {"skills", 0}};
    for (const auto& [group, n] : sizes) EXPECT_EQ(builtin_tool_group(ctx, group).size(), n) << group;
}

TEST(BuiltinDefs, SchemasKeepTheirMembersSortedAndTyped) {
    BuiltinContext ctx;
    auto desktop = builtin_tool_group(ctx, "desktop");
    EXPECT_EQ(desktop[0].name, "builtin__desktop__screenshot");
    EXPECT_EQ(desktop[0].parameters.dump(), R"({"properties":{},"required":[],"type":"object"})");
    EXPECT_EQ(builtin_tool_group(ctx, "time")[0].parameters.dump(), R"({"properties":{},"required":[],"type":"object"})");
    EXPECT_EQ(desktop[4].parameters.dump(),
              R"({"properties":{"amount":{"description":"wheel steps, default 3","type":"integer"},)"
              R"("direction":{"enum":["up","down","left","right"],"type":"string"},"x":{"type":"number"},)"
              R"("y":{"type":"number"}},"required":["x","y","direction"],"type":"object"})");

    auto email = builtin_tool_group(ctx, "email");
    EXPECT_EQ(email[1].parameters["properties"]["mark_seen"]["default"], json(true));
    EXPECT_EQ(email[0].parameters["properties"]["unseen_only"]["default"], json(false));
    EXPECT_EQ(email[0].parameters["properties"]["limit"]["default"], json(20));
    EXPECT_EQ(builtin_tool_group(ctx, "browser")[0].parameters["properties"]["max_chars"]["default"], json(20000));
    EXPECT_EQ(builtin_tool_group(ctx, "files")[6].parameters.dump(),
              R"({"properties":{"max_results":{"type":"integer"},"path":{"type":"string"},)"
              R"("pattern":{"type":"string"}},"required":["path","pattern"],"type":"object"})");

    ToolDef skills = skills_load_tool();
    EXPECT_EQ(skills.name, "builtin__skills__load");
    EXPECT_EQ(skills.parameters.dump(), R"({"properties":{"name":{"type":"string"}},"required":["name"],"type":"object"})");
}

TEST(BuiltinDefs, EmailAccountsInDescriptionsGroupsAndLookUp) {
    BuiltinContext ctx;
    EXPECT_EQ(builtin_tool_group(ctx, "email")[2].description, "Send a plain-text email from an account. Accounts: .");
    EXPECT_EQ(available_builtin_groups(ctx), (std::vector<std::string>{"files", "media", "desktop", "time", "browser",
                                                                      "phone", "shell", "ssh", "memory"}));

    ctx.email_accounts["work"] = account("w@example.com", true);
    ctx.email_accounts["home"] = account("h@example.com", true);
    ctx.email_accounts["old"] = account("o@example.com", false);
    auto email = builtin_tool_group(ctx, "email");
    EXPECT_EQ(email[0].description,
              "List recent messages in a mailbox folder (newest first). Accounts: home (h@example.com), work "
              "(w@example.com).");
    EXPECT_EQ(email[1].description, "Read one message by uid (as returned by list). Marks it read unless mark_seen is false.");
    EXPECT_EQ(available_builtin_groups(ctx).size(), 10u);
    EXPECT_EQ(available_builtin_groups(ctx)[6], "email");

    EXPECT_EQ(email_account_by_id(ctx, "home").address, "h@example.com");
    EXPECT_EQ(test::error_of([&] { email_account_by_id(ctx, "old"); }),
              "no enabled email account 'old'; accounts: home, old, work");
    EXPECT_EQ(test::error_of([&] { email_account_by_id(ctx, "Home"); }),
              "no enabled email account 'Home'; accounts: home, old, work");
}

}  // namespace
}  // namespace corvane
