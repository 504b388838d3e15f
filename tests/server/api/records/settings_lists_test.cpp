// The settings pages' list items.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/backup/archive.hpp"
#include "core/office/office.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/team/agents.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A value that is a "secret:" reference is shown as it stands, while one typed by hand becomes
// null. The name of the variable stays visible either way, so a page can tell that A is set up
// without learning its value.
TEST(SettingsLists, ToolServersShowReferencesNeverSecrets) {
    McpServerConfig server;
    server.kind = McpServerKind::stdio;
    server.command = "srv";
    server.env = {{"B", "secret:mcp_x_env_B"}, {"A", "typed-by-hand"}};
    server.auth = "plain-token";
    // Comparing the whole dump also catches a field added by mistake. nlohmann::json sorts object
    // keys, which is why A comes before B here and the expected texts are alphabetical.
    EXPECT_EQ(tool_server_item("x", server).dump(),
              R"({"config":{"args":[],"auth":null,"command":"srv","description":"","enabled":true,)"
              R"("env":{"A":null,"B":"secret:mcp_x_env_B"},"kind":"stdio","url":null},"id":"x"})");
    server.auth = "secret:mcp_x_token";
    // An unset label is left out of the config entirely, as the dump above shows, rather than
    // written as null.
    server.label = "X";
    EXPECT_EQ(tool_server_item("x", server)["config"]["auth"], "secret:mcp_x_token");
    EXPECT_EQ(tool_server_item("x", server)["config"]["label"], "X");
}

TEST(SettingsLists, RunnersWriteTheirLastFiveLinesSorted) {
    // Filled by position, so the order of the struct's fields matters. The two nullopt values come
    // out as the null `cwd` and `health_url`.
    RunnerConfig runner{"r", "R", "cmd", {"-v"}, std::nullopt, {{"K", "secret:runner_r_env_K"}, {"P", "plain"}},
                        true, std::nullopt, ""};
    RunnerStatus status;
    // Twelve lines, 0 to 11, are more than the item carries: it keeps the last five, 7 to 11,
    // oldest first.
    for (int i = 0; i < 12; ++i) status.log.push_back("line " + std::to_string(i));
    status.exit = "exited: exit status: 3";
    EXPECT_EQ(runner_item(runner, status).dump(),
              R"({"config":{"args":["-v"],"autostart":true,"command":"cmd","cwd":null,"description":"",)"
              R"("env":{"K":"secret:runner_r_env_K","P":null},"health_url":null,"id":"r","name":"R"},)"
              R"("status":{"exit":"exited: exit status: 3","log":["line 7","line 8","line 9","line 10","line 11"],)"
              R"("pid":null,"running":false,"started_at":null}})");
    status.log = {"only"};
    // Fewer than five lines come out unpadded. The braces make json{"only"} an array of one
    // string, not a plain string.
    EXPECT_EQ(runner_item(runner, status)["status"]["log"], (json{"only"}));
}

// Array order is part of the comparison, so reordering BACKUP_PARTS fails this test just as
// renaming a part does.
TEST(SettingsLists, BackupParts) {
    json parts = json::array();
    for (const BackupPart& part : BACKUP_PARTS) parts.push_back(backup_part_item(part));
    EXPECT_EQ(parts.dump(),
              R"([{"id":"agents","name":"Agents and projects"},{"id":"chats","name":"Chats"},{"id":"memory","name":"Memory"},)"
              R"({"id":"skills","name":"Skills"},{"id":"settings","name":"Settings and keys"},{"id":"files","name":"Files in chats"}])");
}

// Unlike a tool server's auth, the password is left out even when it is a reference. The fields
// not set here show their defaults: port 993, enabled, and a label that is null rather than
// absent.
TEST(SettingsLists, MailAccountsNeverShowTheirPassword) {
    EmailAccount account;
    account.address = "ann@example.test";
    account.imap_host = "imap.example.test";
    account.smtp_host = "smtp.example.test";
    account.smtp_port = 587;
    account.user = "ann";
    account.password = "secret:email_work_google_refresh";
    account.auth = "google";
    account.display_name = "Ann";
    EXPECT_EQ(mail_account_item("work", account).dump(),
              R"({"address":"ann@example.test","auth":"google","display_name":"Ann","enabled":true,"id":"work",)"
              R"("imap_host":"imap.example.test","imap_port":993,"label":null,"smtp_host":"smtp.example.test",)"
              R"("smtp_port":587,"user":"ann"})");
    account.label = "Work";
    account.enabled = false;
    EXPECT_EQ(mail_account_item("work", account)["label"], "Work");
    EXPECT_EQ(mail_account_item("work", account)["enabled"], false);
}

// signed_in is true when the password leads to a usable value: a reference must name an entry in
// the secrets, and a password typed by hand counts by itself unless it is empty. Without secrets
// both kinds give false.
TEST(SettingsLists, CalendarsSayWhetherACredentialIsInPlace) {
    const Secrets secrets{{"calendar_home_password", "pw"}};
    struct Case {
        std::string password;
        // nullopt means that there are no secrets to look in at all, which is a different case
        // from secrets that lack the entry.
        std::optional<Secrets> secrets;
        bool signed_in;
    };
    const Case cases[] = {
        {"secret:calendar_home_password", secrets, true},
        {"secret:calendar_gone_password", secrets, false},
        {"typed-by-hand", secrets, true},
        {"secret", secrets, true},  // shorter than a reference: a password as it stands
        {"", secrets, false},
        {"secret:calendar_home_password", std::nullopt, false},
        {"typed-by-hand", std::nullopt, false},
    };
    CalendarAccount calendar;
    calendar.url = "https://dav.example.test/home/";
    calendar.user = "ann";
    for (const Case& c : cases) {
        calendar.password = c.password;
        const json item = calendar_connection_item("home", calendar, c.secrets);
        EXPECT_EQ(item["signed_in"], c.signed_in) << c.password << (c.secrets ? "" : " (no secrets)");
        EXPECT_FALSE(item.contains("password"));
    }
    // The loop leaves "typed-by-hand" as the password, so signed_in is true here without any
    // lookup. With no label set, the id "home" takes its place.
    EXPECT_EQ(calendar_connection_item("home", calendar, secrets).dump(),
              R"({"calendar":"","enabled":true,"id":"home","kind":"caldav","label":"home","signed_in":true,)"
              R"("url":"https://dav.example.test/home/","user":"ann"})");
    // An empty label counts as set and is shown empty; the id stands in only for a missing one.
    calendar.label = "";
    EXPECT_EQ(calendar_connection_item("home", calendar, secrets)["label"], "");
    calendar.label = "Home";
    EXPECT_EQ(calendar_connection_item("home", calendar, secrets)["label"], "Home");
}

TEST(SettingsLists, CloudMediaEntries) {
    MediaConfig media;
    media.cloud["image"] = CloudMedia{"openai", "https://images.example.test", "gpt-image-1", "secret:media_cloud_image_key"};
    media.cloud["video"] = CloudMedia{"fal", "", "", "secret:media_cloud_video_key"};
    // Service names are matched by exact case: "openai" is labelled OpenAI, but "OpenAI" is not
    // recognised and falls back to "Another service".
    media.cloud["music"] = CloudMedia{"OpenAI", "", "", "typed"};
    // An entry is chosen when the model setting of its own kind is "cloud". Image is therefore
    // chosen and video, set to "some/model", is not, although both have a cloud entry.
    media.image_model = "cloud";
    media.video_model = "some/model";
    EXPECT_EQ(cloud_media_item("image", media.cloud["image"], media).dump(),
              R"({"chosen":true,"label":"OpenAI","model":"gpt-image-1","service":"openai",)"
              R"("url":"https://images.example.test"})");
    EXPECT_EQ(cloud_media_item("video", media.cloud["video"], media),
              (json{{"chosen", false}, {"label", "fal.ai"}, {"model", ""}, {"service", "fal"}, {"url", ""}}));
    EXPECT_EQ(cloud_media_item("music", media.cloud["music"], media)["label"], "Another service");
    media.music_model = "cloud";
    EXPECT_EQ(cloud_media_item("music", media.cloud["music"], media)["chosen"], true);
}

TEST(SettingsLists, PhoneAndOfficeAgents) {
    AgentEntry ann;
    ann.slug = "ann";
    ann.spec.name = "Ann";
    EXPECT_EQ(phone_agent_item(ann).dump(), R"({"name":"Ann","slug":"ann"})");

    // Keyed by the agent's slug, not by the name, which differs here on purpose: the line carries
    // its own name, "Ann at the desk", beside the agent's "Ann".
    const std::map<std::string, LineState> lines{
        {"ann", LineState{"Ann at the desk", "online", "On the line.", "2026-01-02T03:04:05+00:00"}}};
    EXPECT_EQ(office_agent_item(ann, "node-here", lines).dump(),
              R"({"elsewhere":false,"line":{"detail":"On the line.","name":"Ann at the desk",)"
              R"("since":"2026-01-02T03:04:05+00:00","state":"online"},"name":"Ann","office":null,"slug":"ann"})");
    // An agent is elsewhere only when its home is set, not empty and different from this node's
    // id. The comparison is exact, so "Node-here" counts as another node.
    const std::pair<std::optional<std::string>, bool> homes[] = {
        {std::nullopt, false}, {"", false}, {"node-here", false}, {"node-there", true}, {"Node-here", true}};
    for (const auto& [home, elsewhere] : homes) {
        ann.spec.home = home;
        EXPECT_EQ(office_agent_item(ann, "node-here", lines)["elsewhere"], elsewhere) << home.value_or("(none)");
    }
    // Only the slug changes and the name stays "Ann", so the null line below shows that the lookup
    // goes by slug and that an agent without an entry still gets an item.
    ann.slug = "bob";
    ann.spec.office = "Bob's desk";
    const json bob = office_agent_item(ann, "node-here", lines);
    EXPECT_TRUE(bob["line"].is_null());
    EXPECT_EQ(bob["office"], "Bob's desk");
}

}  // namespace
}  // namespace corvane
