// Secrets typed into settings on a real node: they go to secrets.toml, config.toml and every answer
// keep only references, a hand edit is moved at load, the starts resolve the references, and a
// secrets file that cannot be written saves nothing.
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/tools/mcp_servers.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

// Holds the shared setup for tests that drive a node through its HTTP routes, then compare what
// was answered with what was stored on disk.
class SettingsSecrets : public NodeFixture {
protected:
    // Reads the file afresh on each call, so a test can take a copy before a request and compare
    // it with the bytes on disk afterwards.
    std::string config_text() { return read_file(paths.account_dir / "config.toml"); }
};

TEST_F(SettingsSecrets, TypedSecretsLiveOnlyInSecretsToml) {
    start();
    // The id is typed as "Web" but the checks below look it up as "web", and the secret names use
    // the lower-case form too. The three env values cover a plain secret, an existing reference
    // and an empty value.
    auto mcp = call("POST", "/api/mcp",
                    R"({"id":"Web","config":{"kind":"http","url":"http://127.0.0.1:1","auth":"tok-123",)"
                    R"("env":{"API_KEY":"k-456","KEPT":"secret:shared","EMPTY":""}}})");
    ASSERT_EQ(mcp.status, 200) << mcp.body;
    auto runner = call("POST", "/api/runners",
                       R"({"id":"echo","command":"sh","args":["-c","echo token=$TOKEN"],"env":{"TOKEN":"r-789"}})");
    ASSERT_EQ(runner.status, 200) << runner.body;

    // The raw text is searched rather than the parsed settings, so a plain value left in an
    // unexpected key would still be found.
    const std::string config = config_text();
    for (const char* plain : {"tok-123", "k-456", "r-789"}) EXPECT_EQ(config.find(plain), std::string::npos) << plain;
    const AppConfig stored = load_app_config(paths);
    EXPECT_EQ(stored.mcp.at("web").auth, "secret:mcp_web_token");
    // Only API_KEY is replaced, by a name built from the server id and the variable name. KEPT
    // already is a reference and stays as typed, and EMPTY stays empty because there is nothing to
    // file.
    EXPECT_EQ(stored.mcp.at("web").env,
              (std::map<std::string, std::string>{{"API_KEY", "secret:mcp_web_env_API_KEY"}, {"EMPTY", ""}, {"KEPT", "secret:shared"}}));
    EXPECT_EQ(stored.runners.at(0).env.at("TOKEN"), "secret:runner_echo_env_TOKEN");
    const Secrets secrets = load_secrets(paths);
    EXPECT_EQ(secrets.at("mcp_web_token"), "tok-123");
    EXPECT_EQ(secrets.at("mcp_web_env_API_KEY"), "k-456");
    EXPECT_EQ(secrets.at("runner_echo_env_TOKEN"), "r-789");
    EXPECT_FALSE(secrets.contains("mcp_web_env_EMPTY"));

    const std::string servers = call("GET", "/api/mcp").body;
    const std::string runners = call("GET", "/api/runners").body;
    for (const char* plain : {"tok-123", "k-456", "r-789"}) {
        EXPECT_EQ(servers.find(plain), std::string::npos) << plain;
        EXPECT_EQ(runners.find(plain), std::string::npos) << plain;
    }
    EXPECT_EQ(json::parse(servers)[0]["config"]["auth"], "secret:mcp_web_token");
    EXPECT_EQ(json::parse(runners)[0]["config"]["env"], (json{{"TOKEN", "secret:runner_echo_env_TOKEN"}}));

    // The tool servers are built with the filed secrets, and the runner starts with its value.
    {
        // The state is passed as a parameter, not captured: a coroutine keeps its parameters in
        // its own frame, while captures would live in the temporary lambda object. The returned
        // shared pointer keeps the tool state alive after the read guard is gone.
        auto tools = on_node([](std::shared_ptr<EngineState> s) -> boost::asio::awaitable<std::shared_ptr<const ToolState>> {
            auto guard = co_await s->tool_state.read();
            co_return *guard;
        }(current()));
        EXPECT_EQ(tools->mcp_hub->secrets.at("mcp_web_token"), "tok-123");
    }
    ASSERT_EQ(call("POST", "/api/runners/echo/start").status, 200);
    // The output of the started process arrives some time after the start is answered, so the log
    // is polled. An unresolved reference would print "token=secret:runner_echo_env_TOKEN" and
    // never match.
    EXPECT_TRUE(eventually([&] {
        const json log = json_of(call("GET", "/api/runners/echo/log"))["log"];
        return std::find(log.begin(), log.end(), "token=r-789") != log.end();
    }));
}

TEST_F(SettingsSecrets, PlainValuesWrittenByHandAreMovedAtLoad) {
    // The edit comes before start(), because the move under test happens while the node loads its
    // configuration.
    edit_config([](AppConfig& c) {
        McpServerConfig server;
        server.kind = McpServerKind::http;
        server.auth = "hand-token";
        server.env = {{"K", "hand-env"}};
        c.mcp["hand"] = server;
        RunnerConfig runner;
        runner.id = "job";
        runner.command = "true";
        runner.env = {{"PASS", "hand-runner"}};
        c.runners = {runner};
        // The kind takes part in the name: with "elevenlabs" the key is filed as
        // elevenlabs_api_key, while the last test sets no kind and gets tts_api_key.
        c.speech.tts_kind = "elevenlabs";
        c.speech.tts_secret = "hand-tts";
        c.email["box"].password = "hand-mail";
        c.media.cloud["image"] = CloudMedia{"openai", "", "", "hand-cloud"};
    });
    // Proves that the plain text really was in the file first; without this the searches after the
    // start could pass for nothing.
    ASSERT_NE(config_text().find("hand-token"), std::string::npos);

    start();
    const std::string config = config_text();
    for (const char* value : {"hand-token", "hand-env", "hand-runner", "hand-tts", "hand-mail", "hand-cloud"})
        EXPECT_EQ(config.find(value), std::string::npos) << value;
    const Secrets secrets = load_secrets(paths);
    EXPECT_EQ(secrets.at("mcp_hand_token"), "hand-token");
    EXPECT_EQ(secrets.at("mcp_hand_env_K"), "hand-env");
    EXPECT_EQ(secrets.at("runner_job_env_PASS"), "hand-runner");
    EXPECT_EQ(secrets.at("elevenlabs_api_key"), "hand-tts");
    EXPECT_EQ(secrets.at("email_box_password"), "hand-mail");
    EXPECT_EQ(secrets.at("media_cloud_image_key"), "hand-cloud");
    EXPECT_EQ(json_of(call("GET", "/api/mcp"))[0]["config"]["auth"], "secret:mcp_hand_token");
}

TEST_F(SettingsSecrets, ASecretsFileThatCannotBeWrittenSavesNothing) {
    start();
    // Both later comparisons use this copy, so a change that any of the four refused requests left
    // behind would show.
    const std::string before = config_text();
    // A folder where secrets.toml should be: it can be neither read nor replaced.
    fs::remove(paths.account_dir / "secrets.toml");
    // fs::remove does not fail when the file is absent, so this works whether or not the start
    // created secrets.toml.
    create_dirs(paths.account_dir / "secrets.toml");
    auto mcp = call("POST", "/api/mcp", R"({"id":"w","config":{"kind":"http","auth":"tok"}})");
    EXPECT_EQ(mcp.status, 400);
    EXPECT_FALSE(json_of(mcp)["error"].get<std::string>().empty()) << mcp.body;
    auto runner = call("POST", "/api/runners", R"({"id":"r","command":"c","env":{"A":"v"}})");
    EXPECT_EQ(runner.status, 400);
    EXPECT_EQ(config_text(), before);
    // The automations' and mail accounts' saves put config.toml back as it was.
    auto hook = call("POST", "/api/triggers",
                     R"({"id":"h","kind":"webhook","agent":"ann","model":"fake/m","prompt":"p","token":"t"})");
    EXPECT_EQ(hook.status, 400) << hook.body;
    auto mail = call("POST", "/api/email",
                     R"({"id":"work","account":{"address":"a@example.test","imap_host":"h","smtp_host":"h","user":"a","password":""},"password":"pw"})");
    EXPECT_EQ(mail.status, 400) << mail.body;
    EXPECT_EQ(config_text(), before);
    // An unchanged file is not enough: the refused entries must not show up in the node's own
    // lists either.
    EXPECT_TRUE(json_of(call("GET", "/api/mcp")).empty());
    EXPECT_TRUE(json_of(call("GET", "/api/runners")).empty());
}

// The reverse of the test before: here secrets.toml can be written and config.toml cannot, so a
// secret filed for a refused entry would be left with nothing referring to it.
TEST_F(SettingsSecrets, AConfigurationThatCannotBeSavedFilesNoSecret) {
    start();
    const fs::path secrets_path = paths.account_dir / "secrets.toml";
    const std::string secrets_before = read_file(secrets_path);
    const std::string config_before = config_text();
    // A folder where config.toml should be: it cannot be replaced, whoever runs the test.
    fs::remove(paths.account_dir / "config.toml");
    create_dirs(paths.account_dir / "config.toml");
    // For mail and calendars the typed password travels beside the account, in the request's own
    // "password" member. The trigger, tool server and runner carry theirs inside the entry itself.
    const json mail{{"address", "ann@example.test"}, {"imap_host", "127.0.0.1"}, {"smtp_host", "127.0.0.1"},
                    {"user", "ann"}, {"password", ""}};
    const json calendar{{"label", "Home"}, {"url", "https://dav.example.test/"}, {"user", "ann"}};
    const json hook{{"id", "brief"}, {"kind", "webhook"}, {"agent", "ann"}, {"model", "fake/m"}, {"prompt", "p"},
                    {"token", "hook-secret"}};
    struct Case {
        const char* route;
        json body;
    } cases[] = {
        {"/api/email", {{"id", "work"}, {"account", mail}, {"password", "mail-secret"}}},
        {"/api/calendars", {{"account", calendar}, {"password", "calendar-secret"}}},
        {"/api/triggers", hook},
        {"/api/mcp", {{"id", "w"}, {"config", {{"kind", "http"}, {"auth", "tool-secret"}}}}},
        {"/api/runners", {{"id", "r"}, {"command", "c"}, {"env", {{"A", "runner-secret"}}}}},
    };
    for (const Case& c : cases) {
        const HttpReply reply = call("POST", c.route, c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.route << ": " << reply.body;
        // Compared after each request, so the first failure names the route that left a secret
        // behind. Since the starting copy never changes, a leftover would make the later routes
        // fail as well.
        EXPECT_EQ(read_file(secrets_path), secrets_before) << c.route;
    }
    // fs::remove deletes a folder only when it is empty, so this also relies on the refused saves
    // having left nothing inside it.
    fs::remove(paths.account_dir / "config.toml");
    write_file(paths.account_dir / "config.toml", config_before);
    EXPECT_TRUE(json_of(call("GET", "/api/triggers")).empty());
    EXPECT_TRUE(json_of(call("GET", "/api/mcp")).empty());
}

// Needs no node: it runs the collecting step on a configuration in memory. A new secret member has
// to be set here and added to the expected map, as nothing finds it automatically.
TEST(SettingsSecretNames, EverySecretMemberOfTheConfiguration) {
    AppConfig config;
    config.mcp["m"].auth = "a";
    // R is already a reference, so the expected map has no mcp_m_env_R.
    config.mcp["m"].env = {{"E", "e"}, {"R", "secret:r"}};
    // The members are filled by position, with env as the sixth, so reordering RunnerConfig would
    // break this line or change its meaning.
    config.runners.push_back(RunnerConfig{"run", "", "c", {}, std::nullopt, {{"V", "v"}}, false, std::nullopt, ""});
    config.email["mail"].password = "p";
    config.calendars["cal"].password = "c";
    TriggerConfig hook;
    hook.id = "h";
    hook.token = "t";
    config.triggers = {hook};
    config.speech.stt_secret = "s";
    config.speech.tts_secret = "t2";
    config.phone.api_secret = "ph";
    config.media.images_secret = "im";
    config.media.cloud["video"].secret = "cv";
    // The call swaps the plain values in config for references and returns the values in a plan;
    // they reach a secrets map only through apply_to.
    SecretPlan plan = take_config_secrets(config);
    Secrets filed;
    plan.apply_to(filed);
    // Whole maps are compared, so an extra or missing name fails too. The values all differ, which
    // exposes two secrets filed under each other's names.
    EXPECT_EQ(filed, (Secrets{{"calendar_cal_password", "c"}, {"email_mail_password", "p"}, {"hook_h_token", "t"},
                              {"images_api_key", "im"}, {"mcp_m_env_E", "e"}, {"mcp_m_token", "a"},
                              {"media_cloud_video_key", "cv"}, {"runner_run_env_V", "v"}, {"stt_api_key", "s"},
                              {"telnyx_api_key", "ph"}, {"tts_api_key", "t2"}}));
    EXPECT_EQ(config.mcp["m"].env["R"], "secret:r");
    EXPECT_EQ(config.speech.tts_secret, "secret:tts_api_key");
    // A second pass finds only references and plans nothing, so repeating the step does not file a
    // reference as if it were a secret.
    EXPECT_TRUE(take_config_secrets(config).empty());
    // The way back: the runner's env holds "secret:runner_run_env_V", which is looked up in the
    // filed map and gives "v" again.
    EXPECT_EQ(with_runner_secrets(config.runners[0], filed).env.at("V"), "v");
}

}  // namespace
}  // namespace corvane::test
