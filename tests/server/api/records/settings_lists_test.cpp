// The settings pages' list items.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/backup/archive.hpp"
#include "core/runtime/runner_table.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(SettingsLists, ToolServersShowReferencesNeverSecrets) {
    McpServerConfig server;
    server.kind = McpServerKind::stdio;
    server.command = "srv";
    server.env = {{"B", "secret:mcp_x_env_B"}, {"A", "typed-by-hand"}};
    server.auth = "plain-token";
    EXPECT_EQ(tool_server_item("x", server).dump(),
              R"({"config":{"args":[],"auth":null,"command":"srv","description":"","enabled":true,)"
              R"("env":{"A":null,"B":"secret:mcp_x_env_B"},"kind":"stdio","url":null},"id":"x"})");
    server.auth = "secret:mcp_x_token";
    server.label = "X";
    EXPECT_EQ(tool_server_item("x", server)["config"]["auth"], "secret:mcp_x_token");
    EXPECT_EQ(tool_server_item("x", server)["config"]["label"], "X");
}

TEST(SettingsLists, RunnersWriteTheirLastFiveLinesSorted) {
    RunnerConfig runner{"r", "R", "cmd", {"-v"}, std::nullopt, {{"K", "secret:runner_r_env_K"}, {"P", "plain"}},
                        true, std::nullopt, ""};
    RunnerStatus status;
    for (int i = 0; i < 12; ++i) status.log.push_back("line " + std::to_string(i));
    status.exit = "exited: exit status: 3";
    EXPECT_EQ(runner_item(runner, status).dump(),
              R"({"config":{"args":["-v"],"autostart":true,"command":"cmd","cwd":null,"description":"",)"
              R"("env":{"K":"secret:runner_r_env_K","P":null},"health_url":null,"id":"r","name":"R"},)"
              R"("status":{"exit":"exited: exit status: 3","log":["line 7","line 8","line 9","line 10","line 11"],)"
              R"("pid":null,"running":false,"started_at":null}})");
    status.log = {"only"};
    EXPECT_EQ(runner_item(runner, status)["status"]["log"], (json{"only"}));
}

TEST(SettingsLists, BackupParts) {
    json parts = json::array();
    for (const BackupPart& part : BACKUP_PARTS) parts.push_back(backup_part_item(part));
    EXPECT_EQ(parts.dump(),
              R"([{"id":"agents","name":"Agents and projects"},{"id":"chats","name":"Chats"},{"id":"memory","name":"Memory"},)"
              R"({"id":"skills","name":"Skills"},{"id":"settings","name":"Settings and keys"},{"id":"files","name":"Files in chats"}])");
}

}  // namespace
}  // namespace corvane
