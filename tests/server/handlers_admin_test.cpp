// The node-administration routes on a real node: node information, the access check, access keys,
// secrets, server settings, reload, the interface's log line and the change stamp.
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/common/change_stamp.hpp"
#include "core/common/files.hpp"
#include "server/api/records/node_records.hpp"
#include "core/config/defaults.hpp"
#include "core/config/logfile.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/handlers/auth_keys.hpp"
#include "server/api/handlers/node.hpp"
#include "server/api/handlers/settings.hpp"
#include "server/node_fixture.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class AdminRoutes : public NodeFixture {
protected:
    // A stored access key, and the header that presents it: require_auth asks this computer's own
    // callers for a key too.
    static constexpr const char* kOwnKey = "cvn_own-key-of-the-test";
    void store_own_key() {
        Secrets secrets = load_secrets(paths);
        secrets["api_key_own"] = kOwnKey;
        save_secrets(secrets, paths);
    }
    static HeaderList with_key() { return {{"authorization", std::string("Bearer ") + kOwnKey}}; }
};

using test::CapturedLog;

TEST_F(AdminRoutes, NodeInformationDescribesThisNode) {
    edit_config([](AppConfig& c) {
        c.providers.clear();
        ProviderConfig p;
        p.kind = ProviderKind::anthropic;
        p.base_url = "http://127.0.0.1:1";
        p.secret = "anthropic_key";
        c.providers["claude"] = p;
        McpServerConfig m;
        m.kind = McpServerKind::http;
        m.description = "files";
        c.mcp["files"] = m;
        c.tools.roots = {"~/work", "/srv/share"};
        c.default_model = "claude/fallback";
    });
    // The first choice's service is not set up here; the second is usable.
    Defaults defaults;
    defaults.all = {"nowhere/m", "local/small.gguf"};
    save_defaults(defaults, paths.account_dir);
    create_dirs(paths.account_dir / "me");
    write_file(paths.account_dir / "me" / "avatar.jpg", "j");
    write_file(paths.account_dir / "me" / "avatar.png", "p");
    ::utimensat(AT_FDCWD, (paths.account_dir / "me" / "avatar.png").c_str(),
                std::array<timespec, 2>{timespec{1000, 0}, timespec{1'700'000'000, 500}}.data(), 0);
    ScopedEnv home("HOME", "/home/someone");
    start();

    auto info = json_of(call("GET", "/api/node"));
    AppConfig config = load_app_config(paths);
    EXPECT_EQ(info["node"], (json{{"id", config.node.id}, {"name", config.node.name}}));
    EXPECT_EQ(info["data_dir"], paths.account_dir.string());
    EXPECT_EQ(info["shared_dir"], paths.data_dir.string());
    EXPECT_EQ(info["account_folder"], current_account_folder(paths));
    EXPECT_EQ(info["port"], node->port());
    EXPECT_EQ(info["compact_at"], 80);
    // "local" is registered but serves no model named small.gguf: the registry decides, not the list.
    EXPECT_EQ(info["default_model"], "local/small.gguf");
    EXPECT_EQ(info["default_skipped"],
              (json::array({json{{"choice", "nowhere/m"}, {"why", "its service is not set up on this device"}}})));
    EXPECT_EQ(info["providers"], (json::array({json{{"base_url", "http://127.0.0.1:1"},
                                                     {"enabled", true},
                                                     {"id", "claude"},
                                                     {"kind", "anthropic"},
                                                     {"label", nullptr},
                                                     {"locality", "cloud"},
                                                     {"models", json::array()},
                                                     {"needs_secret", "anthropic_key"},
                                                     {"service", nullptr},
                                                     {"workspace_id", nullptr}}})));
    EXPECT_EQ(info["mcp"], (json::array({json{{"description", "files"}, {"enabled", true}, {"id", "files"}, {"kind", "http"}}})));
    EXPECT_EQ(info["tool_roots"], (json::array({"/home/someone/work", "/srv/share"})));
    EXPECT_EQ(info["me_avatar"], 1'700'000'000);
    EXPECT_EQ(info["version"], "1.0.0");
    EXPECT_EQ(info["store"], "");
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info.size(), 16u);
    // Members in ascending order of their names, as the node writes every free object.
    auto body = call("GET", "/api/node").body;
    EXPECT_LT(body.find("\"account_folder\""), body.find("\"compact_at\""));
    EXPECT_LT(body.find("\"tool_roots\""), body.find("\"version\""));
}

TEST_F(AdminRoutes, NodeInformationWithoutChoicesFallsBackToTheSetting) {
    edit_config([](AppConfig& c) {
        c.providers.clear();
        c.compact_at = 0;
    });
    start();
    auto info = json_of(call("GET", "/api/node"));
    EXPECT_EQ(info["default_model"], nullptr);
    EXPECT_EQ(info["default_skipped"], json::array());
    EXPECT_EQ(info["providers"], json::array());
    EXPECT_EQ(info["mcp"], json::array());
    EXPECT_EQ(info["me_avatar"], nullptr);
    EXPECT_EQ(info["compact_at"], 0);
}

// The model new chats use is said only when it can answer here: a setting whose service is not set
// up is not it; the first model of the person's only service is, before any choice is made.
TEST_F(AdminRoutes, NodeInformationSaysWhichModelNewChatsUseTruthfully) {
    FakeOpenAi openai;
    openai.models({"echo-2", "echo-1"});
    edit_config([](AppConfig& c) {
        c.providers.clear();
        c.default_model = "anthropic/claude-sonnet-4-5";
    });
    start();
    EXPECT_EQ(json_of(call("GET", "/api/node"))["default_model"], nullptr);

    edit_config([&](AppConfig& c) {
        ProviderConfig p;
        p.base_url = openai.base_url();
        c.providers["echo"] = p;
    });
    ASSERT_EQ(call("POST", "/api/reload").status, 200);
    EXPECT_EQ(json_of(call("GET", "/api/node"))["default_model"], "echo/echo-1");
    // Chosen ones come first, and a usable setting is said as it is.
    save_defaults(Defaults{{"nowhere/m", "echo/echo-2"}, {}}, paths.account_dir);
    EXPECT_EQ(json_of(call("GET", "/api/node"))["default_model"], "echo/echo-2");
}

// The file-derived fields are kept between requests (the kept answer is the same bytes as the one
// read), and a change of any file they come from, made by hand without the change stamp moving,
// shows on the next request.
TEST_F(AdminRoutes, NodeInformationFollowsItsFilesBetweenRequests) {
    edit_config([](AppConfig& c) { c.providers.clear(); });
    const fs::path defaults_file = paths.account_dir / "defaults.json";
    const fs::path me = paths.account_dir / "me";
    auto set_mtime = [](const fs::path& path, time_t seconds) {
        ::utimensat(AT_FDCWD, path.c_str(), std::array<timespec, 2>{timespec{1, 0}, timespec{seconds, 0}}.data(), 0);
    };
    save_defaults(Defaults{{"first/m"}, {}}, paths.account_dir);
    create_dirs(me);
    write_file(me / "avatar.png", "p");
    set_mtime(me / "avatar.png", 1'700'000'000);
    start();

    auto skipped_choice = [](const json& info) { return info["default_skipped"][0]["choice"]; };
    struct Case {
        const char* change;
        std::function<void()> make;
        std::function<void(const json&)> check;
    };
    const Case cases[] = {
        {"defaults.json replaced", [&] { save_defaults(Defaults{{"other/m"}, {}}, paths.account_dir); },
         [&](const json& info) { EXPECT_EQ(skipped_choice(info), "other/m"); }},
        {"defaults.json edited in place, same size",
         [&] {
             std::string text = read_file(defaults_file);
             text.replace(text.find("other/m"), 7, "thing/m");
             write_file(defaults_file, text);
         },
         [&](const json& info) { EXPECT_EQ(skipped_choice(info), "thing/m"); }},
        {"defaults.json removed", [&] { fs::remove(defaults_file); },
         [&](const json& info) { EXPECT_EQ(info["default_skipped"], json::array()); }},
        {"picture touched", [&] { set_mtime(me / "avatar.png", 1'600'000'000); },
         [&](const json& info) { EXPECT_EQ(info["me_avatar"], 1'600'000'000); }},
        {"picture of another kind",
         [&] {
             write_file(me / "avatar.jpg", "j");
             set_mtime(me / "avatar.jpg", 1'500'000'000);
             fs::remove(me / "avatar.png");
         },
         [&](const json& info) { EXPECT_EQ(info["me_avatar"], 1'500'000'000); }},
        {"picture removed", [&] { fs::remove(me / "avatar.jpg"); },
         [&](const json& info) { EXPECT_EQ(info["me_avatar"], nullptr); }},
    };
    for (const Case& c : cases) {
        // Old enough to vouch for themselves, so that the next requests compare versions.
        auto settled = [&] {
            for (const fs::path& p : {defaults_file, me, me / "avatar.png", me / "avatar.jpg"})
                if (!file_identity(p)->settled) return false;
            return true;
        };
        ASSERT_TRUE(test::eventually(settled)) << c.change;
        const uint64_t before = stamp();
        const std::string read = call("GET", "/api/node").body;
        EXPECT_EQ(call("GET", "/api/node").body, read) << c.change;
        c.make();
        auto info = json_of(call("GET", "/api/node"));
        c.check(info);
        EXPECT_EQ(stamp(), before) << c.change;
    }
}

// The answer's text is kept between requests, and whatever else it is made from, changed without the
// change stamp moving (the settings through the settings writer, the sync port, the home folder the
// tool roots are expanded with), shows on the next request.
TEST_F(AdminRoutes, NodeInformationFollowsWhatElseItIsMadeOf) {
    edit_config([](AppConfig& c) {
        c.providers.clear();
        c.tools.roots = {"~/work"};
    });
    ScopedEnv home("HOME", "/home/first");
    start();
    auto blocking = node->context()->blocking;
    struct Case {
        const char* change;
        std::function<void()> make;
        std::function<void(const json&)> check;
    };
    const Case cases[] = {
        {"settings changed in place",
         [&] {
             auto change = [](AppConfig& c) {
                 c.compact_at = 21;
                 return true;
             };
             run_async(change_engine_config(current(), *blocking, change));
         },
         [](const json& info) { EXPECT_EQ(info["compact_at"], 21); }},
        {"settings read again",
         [&] {
             AppConfig config = load_app_config(paths);
             McpServerConfig m;
             m.kind = McpServerKind::http;
             m.description = "files";
             config.mcp["files"] = m;
             save_app_config(config, paths);
             run_async(reload_engine_settings(current(), *blocking));
         },
         [](const json& info) { EXPECT_EQ(info["mcp"].size(), 1u); }},
        {"sync port", [&] { current()->sync_shared->bound_port.store(4321); },
         [](const json& info) { EXPECT_EQ(info["port"], 4321); }},
        {"home folder", [] { ::setenv("HOME", "/home/second", 1); },
         [](const json& info) { EXPECT_EQ(info["tool_roots"], json::array({"/home/second/work"})); }},
    };
    for (const Case& c : cases) {
        const uint64_t before = stamp();
        const std::string read = call("GET", "/api/node").body;
        EXPECT_EQ(call("GET", "/api/node").body, read) << c.change;
        c.make();
        c.check(json_of(call("GET", "/api/node")));
        EXPECT_EQ(stamp(), before) << c.change;
    }
}

TEST_F(AdminRoutes, AccessCheckFollowsRequireAuthAndTheBindInForce) {
    // The node listens on 127.0.0.1: only require_auth decides; a configured bind waits for the next start.
    struct Case {
        std::optional<ServerConfig> server;
        bool auth_required;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {ServerConfig{"127.0.0.1", 7788, false}, false},
        {ServerConfig{"127.0.0.1", 7788, true}, true},
        {ServerConfig{"0.0.0.0", 7788, false}, false},
        {ServerConfig{"::1", 7788, true}, true},
    };
    store_own_key();
    start();
    for (const auto& c : cases) {
        edit_config([&](AppConfig& config) { config.server = c.server; });
        ASSERT_EQ(call("POST", "/api/reload", {}, with_key()).status, 200);
        const bool require_auth = c.server && c.server->require_auth;
        EXPECT_EQ(json_of(call("GET", "/api/auth/check", {}, with_key())),
                  (json{{"auth_required", c.auth_required}, {"ok", true}, {"require_auth", require_auth}}))
            << (c.server ? c.server->bind : "no server section");
        // require_auth asks this computer too: without a key, the refusal names the requirement.
        if (require_auth)
            EXPECT_EQ(json_of(call("GET", "/api/auth/check")), (json{{"auth_required", true}, {"error", "access key required"}}));
    }
    // From elsewhere without a key the guard answers for the route, naming the requirement too.
    from_elsewhere();
    auto refused = call("GET", "/api/auth/check");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(json_of(refused), (json{{"auth_required", true}, {"error", "access key required"}}));
}

TEST_F(AdminRoutes, TheGuardJudgesTheBindInForceUntilTheNextStart) {
    // 127.0.0.2 is none of the loopback binds that let callers in without a key.
    listen_on = "127.0.0.2";
    start();
    EXPECT_EQ(json_of(call("GET", "/api/auth/check"))["auth_required"], true);
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/secrets").status, 401);
    from_elsewhere(std::nullopt);

    auto changed = call("POST", "/api/config/server", R"({"bind": "127.0.0.1"})");
    EXPECT_EQ(json_of(changed)["note"], "bind and port apply on next start");
    EXPECT_EQ(load_app_config(paths).server->bind, "127.0.0.1");
    EXPECT_EQ(json_of(call("GET", "/api/auth/check"))["auth_required"], true);
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/secrets").status, 401);
    EXPECT_EQ(call("POST", "/api/auth/keys", R"({"label": "intruder"})").status, 401);
    from_elsewhere(std::nullopt);
    EXPECT_EQ(json_of(call("GET", "/api/auth/keys")), json::array());
}

// The desktop window's key is taken beside the stored ones while the program runs, and is neither
// stored nor listed.
TEST_F(AdminRoutes, TheWindowsOwnKeyPassesWhileRequireAuthIsOn) {
    edit_config([](AppConfig& c) { c.server = ServerConfig{"0.0.0.0", 7788, true}; });
    NodeOptions options;
    options.window_key = "cvn_key-of-the-window";
    start(std::move(options));
    EXPECT_EQ(call("GET", "/api/node").status, 401);
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer cvn_key-of-the-window"}}).status, 200);
    EXPECT_EQ(json_of(call("GET", "/api/auth/keys", {}, {{"authorization", "Bearer cvn_key-of-the-window"}})), json::array());
    EXPECT_FALSE(fs::exists(secrets_file(paths)) && read_file(secrets_file(paths)).find("cvn_key-of-the-window") != std::string::npos);
}

TEST_F(AdminRoutes, ConcurrentChangesNeverUndoAnAnsweredOne) {
    // A secret saved (and the settings reloaded) while require_auth is switched on: however the two
    // interleave, the running node ends with what config.toml holds.
    store_own_key();
    start();
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(call("POST", "/api/config/server", R"({"require_auth": false})", with_key()).status, 200);
        std::thread secret([&] {
            HttpTestClient client(node->port());
            auto reply = client.request("POST", "/api/secrets",
                                        {{"content-type", "application/json"}, with_key().front()},
                                        R"({"name": "k", "value": "v)" + std::to_string(round) + "\"}");
            EXPECT_EQ(reply.status, 200);
        });
        auto reply = call("POST", "/api/config/server", R"({"require_auth": true})", with_key());
        secret.join();
        ASSERT_EQ(reply.status, 200);
        ASSERT_TRUE(load_app_config(paths).server->require_auth);
        EXPECT_EQ(json_of(call("GET", "/api/auth/check", {}, with_key()))["auth_required"], true) << "round " << round;
        EXPECT_TRUE(current()->server_settings().require_auth) << "round " << round;
    }
}

TEST_F(AdminRoutes, ABindTheNodeCannotUseIsRefused) {
    start();
    const std::string before = read_file(paths.account_dir / "config.toml");
    const uint64_t stamp_before = stamp();
    for (const char* bind : {"no such host!", "", "127.0.0.1:80", "-bad-.example", "a..b"}) {
        auto reply = call("POST", "/api/config/server", json{{"bind", bind}, {"require_auth", true}}.dump());
        EXPECT_EQ(reply.status, 400) << bind;
        EXPECT_EQ(json_of(reply), (json{{"error", std::string("cannot listen on ") + bind +
                                                      ": not an IP address or a host name"}}));
    }
    EXPECT_EQ(read_file(paths.account_dir / "config.toml"), before);
    EXPECT_EQ(json_of(call("GET", "/api/auth/check"))["auth_required"], false);
    EXPECT_EQ(stamp(), stamp_before);
    // A well-formed address this computer has no interface for is tried and refused the same way.
    for (const char* bind : {"192.0.2.1", "fe80::1"}) {
        auto reply = call("POST", "/api/config/server", json{{"bind", bind}}.dump());
        EXPECT_EQ(reply.status, 400) << bind;
        EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with(std::string("cannot listen on ") + bind + ": "))
            << reply.body;
    }
    EXPECT_EQ(read_file(paths.account_dir / "config.toml"), before);
    for (const char* bind : {"127.0.0.1", "localhost", "0.0.0.0"}) {
        EXPECT_EQ(call("POST", "/api/config/server", json{{"bind", bind}}.dump()).status, 200) << bind;
        EXPECT_EQ(load_app_config(paths).server->bind, bind);
    }
}

TEST_F(AdminRoutes, AccessKeysAreMadeListedUsedAndRemoved) {
    // 127.0.0.2 is none of the loopback binds that let callers elsewhere in without a key.
    listen_on = "127.0.0.2";
    start();
    const uint64_t before = stamp();

    auto made = call("POST", "/api/auth/keys", R"({"label": "My Phone!"})");
    ASSERT_EQ(made.status, 200) << made.body;
    auto answer = json_of(made);
    std::string key = answer["key"];
    EXPECT_EQ(answer["label"], "my-phone");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(key.size(), 68u);
    EXPECT_TRUE(key.starts_with("cvn_"));
    EXPECT_EQ(key[4 + 12], '4');
    EXPECT_EQ(key[4 + 32 + 12], '4');
    EXPECT_EQ(load_secrets(paths).at("api_key_my-phone"), key);

    // The list shows the hint, never the key.
    auto list = call("GET", "/api/auth/keys");
    EXPECT_EQ(json_of(list), (json::array({json{{"hint", "\u2026" + key.substr(64)}, {"label", "my-phone"}}})));
    EXPECT_EQ(list.body.find(key), std::string::npos);

    // The key works from elsewhere on the very next request.
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node").status, 401);
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer " + key}}).status, 200);
    from_elsewhere(std::nullopt);

    // The same label again replaces the key; the old one stops working.
    std::string second = json_of(call("POST", "/api/auth/keys", R"({"label": "my phone"})"))["key"];
    EXPECT_NE(second, key);
    EXPECT_EQ(json_of(call("GET", "/api/auth/keys")).size(), 1u);
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node?key=" + key).status, 401);
    EXPECT_EQ(call("GET", "/api/node?key=" + second).status, 200);
    from_elsewhere(std::nullopt);

    // Removing goes by the stored label exactly; a label that is not stored is a 404.
    auto unknown = call("DELETE", "/api/auth/keys/My%20Phone");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(json_of(unknown), (json{{"error", "no access key labelled \"My Phone\""}}));
    EXPECT_EQ(json_of(call("GET", "/api/auth/keys")).size(), 1u);
    EXPECT_EQ(json_of(call("DELETE", "/api/auth/keys/my-phone")), (json{{"ok", true}}));
    EXPECT_EQ(json_of(call("GET", "/api/auth/keys")), json::array());
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node?key=" + second).status, 401);
    from_elsewhere(std::nullopt);

    // Nothing under /api/auth/ moves the stamp.
    EXPECT_EQ(stamp(), before);
}

TEST_F(AdminRoutes, OnlyRealKeysAdmitAndTheShownLabelRemovesTheKey) {
    // 127.0.0.2 is none of the loopback binds that let callers elsewhere in without a key.
    listen_on = "127.0.0.2";
    Secrets stored;
    stored["api_key_x"] = "";
    stored["api_key_api_key_y"] = "key-of-y";
    save_secrets(stored, paths);
    start();
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node?key=").status, 401);
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer "}}).status, 401);
    EXPECT_EQ(call("GET", "/api/node?key=key-of-y").status, 200);
    from_elsewhere(std::nullopt);

    auto labels = json_of(call("GET", "/api/auth/keys"));
    ASSERT_EQ(labels, (json::array({json{{"hint", "\u2026of-y"}, {"label", "api_key_y"}},
                                    json{{"hint", "\u2026"}, {"label", "x"}}})));
    EXPECT_EQ(call("DELETE", "/api/auth/keys/y").status, 404);
    EXPECT_EQ(json_of(call("DELETE", "/api/auth/keys/api_key_y")), (json{{"ok", true}}));
    EXPECT_FALSE(load_secrets(paths).contains("api_key_api_key_y"));
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node?key=key-of-y").status, 401);
}

TEST_F(AdminRoutes, AccessKeyRefusals) {
    start();
    auto empty = call("POST", "/api/auth/keys", R"({"label": " - - "})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"label is empty"})");
    EXPECT_EQ(load_secrets(paths).size(), 0u);
    // This computer's account key is not replaced by a key that happens to have its name.
    save_secrets(Secrets{{"api_key_account", "account-key"}}, paths);
    auto account = call("POST", "/api/auth/keys", R"({"label": "Account"})");
    EXPECT_EQ(account.status, 400);
    EXPECT_EQ(account.body,
              R"({"error":"That name is kept for the key of your account's computers. Choose another name."})");
    EXPECT_EQ(load_secrets(paths).at("api_key_account"), "account-key");
    // Nor is it removed from the list, which would shut the account's other computers out.
    auto removed = call("DELETE", "/api/auth/keys/account");
    EXPECT_EQ(removed.status, 400);
    EXPECT_EQ(json_of(removed), (json{{"error", "This key lets your account's other computers reach this one. It "
                                                "goes away when this computer signs out."}}));
    EXPECT_EQ(load_secrets(paths).at("api_key_account"), "account-key");
    // A body that does not read never reaches the handler: a plain-text refusal with its status.
    auto missing = call("POST", "/api/auth/keys", R"({"name": "x"})");
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
    auto untyped = call("POST", "/api/log", "", {{"content-type", "text/plain"}});
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");
}

// A key's label is the name the person gave it, in any script, as a short name: the label shown
// and the one that removes it.
TEST_F(AdminRoutes, AccessKeyLabelsKeepTheLettersOfEveryScript) {
    start();
    const std::pair<const char*, const char*> cases[] = {
        {"My Phone!", "my-phone"}, {" Телефон\u00a0Маши 2 ", "телефон-маши-2"}, {"平板", "平板"}};
    for (const auto& [typed, label] : cases) {
        auto made = call("POST", "/api/auth/keys", json{{"label", typed}}.dump());
        ASSERT_EQ(made.status, 200) << made.body;
        EXPECT_EQ(json_of(made)["label"], label) << typed;
        EXPECT_TRUE(load_secrets(paths).contains(std::string("api_key_") + label)) << typed;
    }
    auto listed = json_of(call("GET", "/api/auth/keys"));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1]["label"], "телефон-маши-2");
    EXPECT_EQ(call("DELETE", "/api/auth/keys/" + percent_encode("телефон-маши-2")).status, 200);
    EXPECT_FALSE(load_secrets(paths).contains("api_key_телефон-маши-2"));
}

TEST_F(AdminRoutes, SecretsAreSetAndListedByNameOnly) {
    start();
    EXPECT_EQ(json_of(call("GET", "/api/secrets")), json::array());
    const uint64_t before = stamp();
    EXPECT_EQ(json_of(call("POST", "/api/secrets", R"({"name": "openai", "value": "sk-very-secret"})")),
              (json{{"ok", true}}));
    EXPECT_EQ(stamp(), before + 1);
    EXPECT_EQ(json_of(call("POST", "/api/secrets", R"({"name": "openai", "value": "sk-newer"})")), (json{{"ok", true}}));
    EXPECT_EQ(load_secrets(paths).at("openai"), "sk-newer");
    // An access key's name is listed like any other; a short key's hint shows it whole.
    Secrets secrets = load_secrets(paths);
    secrets["api_key_account"] = "ab";
    save_secrets(secrets, paths);
    auto names = call("GET", "/api/secrets");
    EXPECT_EQ(json_of(names), (json::array({"api_key_account", "openai"})));
    EXPECT_EQ(names.body.find("sk-newer"), std::string::npos);
    EXPECT_EQ(json_of(call("GET", "/api/auth/keys")), (json::array({json{{"hint", "\u2026ab"}, {"label", "account"}}})));
}

// Access keys are made and removed by their own routes, which keep this computer's account key as
// the sign-in made it: written through the secrets route, it would be replaced and the account's
// other computers shut out.
TEST_F(AdminRoutes, TheSecretsRouteWritesNoAccessKey) {
    // 127.0.0.2 is none of the loopback binds that let callers elsewhere in without a key.
    listen_on = "127.0.0.2";
    save_secrets(Secrets{{"api_key_account", "account-key"}}, paths);
    start();
    const uint64_t before = stamp();
    for (const char* name : {"api_key_account", "api_key_tool", "api_key_"}) {
        auto refused = call("POST", "/api/secrets", json{{"name", name}, {"value", "cvn_chosen-by-the-caller"}}.dump());
        EXPECT_EQ(refused.status, 400) << name;
        EXPECT_EQ(json_of(refused), (json{{"error", "Names that start with \"api_key_\" are kept for access keys, "
                                                    "which are made and removed under Connection details."}}))
            << name;
    }
    EXPECT_EQ(load_secrets(paths), (Secrets{{"api_key_account", "account-key"}}));
    EXPECT_EQ(stamp(), before);
    // The account's other computers still reach this one with the key the sign-in made.
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer account-key"}}).status, 200);
    EXPECT_EQ(call("GET", "/api/node", {}, {{"authorization", "Bearer cvn_chosen-by-the-caller"}}).status, 401);
    from_elsewhere(std::nullopt);
    // Names that only hold the words are no access keys, and save.
    for (const char* name : {"openai_api_key", "api_key", "API_KEY_x"}) {
        EXPECT_EQ(call("POST", "/api/secrets", json{{"name", name}, {"value", "v"}}.dump()).status, 200) << name;
        EXPECT_EQ(load_secrets(paths).at(name), "v");
    }
}

TEST_F(AdminRoutes, SecretSavedButReloadFailingIsReported) {
    start();
    write_file(paths.account_dir / "config.toml", "this is [not toml");
    auto reply = call("POST", "/api/secrets", R"({"name": "k", "value": "v"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json_of(reply).contains("error"));
    EXPECT_EQ(load_secrets(paths).at("k"), "v");
}

TEST_F(AdminRoutes, ABrokenSecretsFileIsNamedWithItsPlaceNeverItsText) {
    start();
    const std::string file = (paths.account_dir / "secrets.toml").string();
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {"openai_api_key = \"sk-live-4242\n", file + ": TOML parse error at line 1, column 31"},
        {"openai_api_key = sk-live-4242\n", file + ": TOML parse error at line 1, column 18"},
        {"a = \"b\"\nphone_pin = 4242\n", file + ": invalid type, expected a string at line 2, column 13"},
    };
    for (const auto& c : cases) {
        write_file(paths.account_dir / "secrets.toml", c.text);
        CapturedLog log;
        for (const auto& [method, target, body] : std::vector<std::array<std::string, 3>>{
                 {"GET", "/api/secrets", ""},
                 {"GET", "/api/auth/keys", ""},
                 {"POST", "/api/secrets", R"({"name": "k", "value": "v"})"},
                 {"POST", "/api/reload", ""}}) {
            auto reply = call(method, target, body);
            EXPECT_EQ(reply.status, 400) << target;
            EXPECT_EQ(json_of(reply), (json{{"error", c.error}})) << target;
        }
        for (const auto& line : log.lines()) EXPECT_EQ(line.find("4242"), std::string::npos) << line;
        EXPECT_EQ(read_file(paths.account_dir / "secrets.toml"), c.text);
    }
}

// A settings change that reaches a state an account switch retired meanwhile keeps its own 409 on
// routes whose other failures answer 400, and changes nothing.
TEST_F(AdminRoutes, AChangeToARetiredStateKeepsItsOwn409) {
    start();
    const std::string before = read_file(paths.account_dir / "config.toml");
    engine->retired.store(true);
    for (const auto& [method, target, body] : std::vector<std::array<std::string, 3>>{
             {"POST", "/api/reload", ""},
             {"POST", "/api/config/default-model", R"({"model": "a/b"})"},
             {"POST", "/api/config/server", R"({"port": 9000})"},
             {"DELETE", "/api/mcp/none", ""},
             {"DELETE", "/api/providers/none", ""}}) {
        auto reply = call(method, target, body);
        EXPECT_EQ(reply.status, 409) << target;
        EXPECT_EQ(json_of(reply), (json{{"error", "the account folder was switched meanwhile; nothing was changed"}}))
            << target;
    }
    EXPECT_EQ(read_file(paths.account_dir / "config.toml"), before);
}

TEST_F(AdminRoutes, ServerSettingsChangeTheFileAndTheRunningNode) {
    edit_config([](AppConfig& c) { c.server.reset(); });
    // Stored before the start: the node reads its keys from secrets.toml as it starts.
    store_own_key();
    start();
    const uint64_t before = stamp();
    auto reply = call("POST", "/api/config/server", "{}");
    EXPECT_EQ(reply.body, R"({"note":"bind and port apply on next start","ok":true})");
    EXPECT_EQ(load_app_config(paths).server, (ServerConfig{"0.0.0.0", 7788, false}));
    EXPECT_EQ(stamp(), before + 1);

    call("POST", "/api/config/server", R"({"compact_at": 200, "port": 8080, "bind": "127.0.0.1"})");
    AppConfig saved = load_app_config(paths);
    EXPECT_EQ(saved.compact_at, 95);
    EXPECT_EQ(saved.server, (ServerConfig{"127.0.0.1", 8080, false}));
    auto info = json_of(call("GET", "/api/node"));
    EXPECT_EQ(info["port"], node->port());  // the listener stays where it is
    EXPECT_EQ(info["compact_at"], 95);
    EXPECT_EQ(json_of(call("GET", "/api/auth/check"))["auth_required"], false);

    // require_auth is in force for the very next request, from elsewhere and here alike.
    call("POST", "/api/config/server", R"({"require_auth": true})");
    EXPECT_EQ(json_of(call("GET", "/api/auth/check", {}, with_key()))["auth_required"], true);
    EXPECT_EQ(call("GET", "/api/node").status, 401);
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node").status, 401);
    from_elsewhere(std::nullopt);

    EXPECT_EQ(call("POST", "/api/config/server", R"({"port": 70000})", with_key()).status, 422);
}

TEST_F(AdminRoutes, ServerSettingsThatCannotBeSavedAreNotInForce) {
    edit_config([](AppConfig& c) { c.server = ServerConfig{"127.0.0.1", 7788, false}; });
    start();
    // The temporary file config.toml is written through cannot be made.
    create_dirs(paths.account_dir / "config.toml.cvn-tmp" / "blocker");
    const uint64_t before = stamp();
    auto reply = call("POST", "/api/config/server", R"({"require_auth": true, "compact_at": 10})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json_of(reply).contains("error"));
    EXPECT_EQ(json_of(call("GET", "/api/auth/check"))["auth_required"], false);
    EXPECT_EQ(json_of(call("GET", "/api/node"))["compact_at"], 80);
    from_elsewhere();
    EXPECT_EQ(call("GET", "/api/node").status, 200);  // bound to loopback without a key demanded
    from_elsewhere(std::nullopt);
    EXPECT_EQ(stamp(), before);
}

TEST_F(AdminRoutes, ReloadOfABrokenFileKeepsTheRunningSettings) {
    edit_config([](AppConfig& c) { c.compact_at = 33; });
    start();
    auto state = current();
    auto registry_before = *state->provider_registry.read_blocking();
    auto tools_before = *state->tool_state.read_blocking();

    const AppConfig good = load_app_config(paths);
    write_file(paths.account_dir / "config.toml", "compact_at = [");
    const uint64_t before = stamp();
    auto reply = call("POST", "/api/reload");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(json_of(reply).contains("error"));
    EXPECT_EQ(stamp(), before);
    EXPECT_EQ(*state->provider_registry.read_blocking(), registry_before);
    EXPECT_EQ(*state->tool_state.read_blocking(), tools_before);
    EXPECT_EQ(json_of(call("GET", "/api/node"))["compact_at"], 33);

    // Fixed by hand, a reload takes it in.
    AppConfig fixed = good;
    fixed.compact_at = 44;
    save_app_config(fixed, paths);
    EXPECT_EQ(json_of(call("POST", "/api/reload")), (json{{"ok", true}}));
    EXPECT_EQ(json_of(call("GET", "/api/node"))["compact_at"], 44);
    EXPECT_NE(*state->provider_registry.read_blocking(), registry_before);
}

TEST_F(AdminRoutes, LogLinesAndSelfTestAnswerAndCount) {
    start();
    CapturedLog log;
    const uint64_t before = stamp();
    EXPECT_EQ(json_of(call("POST", "/api/log", R"({"line": "chats took 3 s to show"})")), (json{{"ok", true}}));
    EXPECT_EQ(stamp(), before + 1);
    EXPECT_EQ(json_of(call("GET", "/api/selftest?mic=NotAllowedError%3A+denied")), (json{{"ok", true}}));
    EXPECT_EQ(json_of(call("GET", "/api/selftest")), (json{{"ok", true}}));
    EXPECT_EQ(stamp(), before + 1);
    EXPECT_EQ(stamp(), before + 1);  // two reads with no change between them agree
    const std::vector<std::string> expected = {"warning interface: chats took 3 s to show",
                                               R"(info selftest: {"mic": "NotAllowedError: denied"})",
                                               "info selftest: {}"};
    std::vector<std::string> ours;
    for (const auto& line : log.lines())
        if (line.starts_with("warning interface: ") || line.starts_with("info selftest: "))
            ours.push_back(line.substr(0, line.find_last_not_of('\n') + 1));
    EXPECT_EQ(ours, expected);
}

TEST_F(AdminRoutes, ReloadRefusesTextsTheTomlReaderMustNotSee) {
    start();
    const AppConfig good = load_app_config(paths);
    for (const char* text : {"[\n", "caf\u00e9 = 1\n", "compact_at = 1979-05-27T\n"}) {
        write_file(paths.account_dir / "config.toml", text);
        auto reply = call("POST", "/api/reload");
        EXPECT_EQ(reply.status, 400) << text;
        EXPECT_EQ(json_of(reply)["error"].get<std::string>().rfind("TOML parse error at line 1, column ", 0), 0u);
    }
    save_app_config(good, paths);
    EXPECT_EQ(json_of(call("POST", "/api/reload")), (json{{"ok", true}}));
}

TEST_F(AdminRoutes, AHugeSelfTestQueryIsLoggedCut) {
    start();
    CapturedLog log;
    const std::string query = "mic=" + std::string(60'000, 'x');
    EXPECT_EQ(json_of(call("GET", "/api/selftest?" + query)), (json{{"ok", true}}));
    std::vector<std::string> selftest;
    for (const auto& line : log.lines())
        if (line.starts_with("info selftest: ")) selftest.push_back(line);
    ASSERT_EQ(selftest.size(), 1u);
    EXPECT_EQ(selftest[0].find("info selftest: {\"mic\": \"xxx"), 0u);
    EXPECT_LT(selftest[0].size(), 2100u);
    EXPECT_NE(selftest[0].find("\u2026 [58011 more characters cut]"), std::string::npos);
}

TEST_F(AdminRoutes, TheLogIsSetAsideWhileTheNodeRuns) {
    start();
    const fs::path logs = paths.data_dir / "logs";
    create_dirs(logs);
    write_file(logs / "corvane.log", std::string(kLogSetAsideBytes - 100, 'x'));
    // The program's log file sink, at the program's level, takes the node's lines from the tests'
    // one default logger: that logger is never swapped while the node's threads log through it.
    std::optional<LogFile> file = open_log_file(paths);
    ASSERT_TRUE(file);
    const std::shared_ptr<spdlog::sinks::sink> sink = log_file_sink(std::move(*file));
    sink->set_level(spdlog::level::info);
    add_test_log_sink(sink);
    const std::string line(300, 'l');
    call("POST", "/api/log", R"({"line": ")" + line + R"("})");
    call("GET", "/api/selftest?after=set-aside");
    remove_test_log_sink(sink);

    EXPECT_NE(read_file(logs / "corvane.previous.log").find("interface: " + line), std::string::npos);
    const std::string current = read_file(logs / "corvane.log");
    EXPECT_NE(current.find(R"(selftest: {"after": "set-aside"})"), std::string::npos);
    EXPECT_LT(current.size(), 1000u);
}

TEST_F(AdminRoutes, OneStampForRequestsAndCoreChanges) {
    start();
    const uint64_t before = stamp();
    changes::raise_change_stamp();
    EXPECT_EQ(stamp(), before + 1);
    call("POST", "/api/reload");
    EXPECT_EQ(changes::change_stamp(), before + 2);
}

TEST(AdminText, InterfaceLogLineIsCutAndEscaped) {
    struct Case {
        std::string line;
        std::string logged;
    };
    std::string two_byte_400;
    for (int i = 0; i < 400; ++i) two_byte_400 += "\u00e9";
    const Case cases[] = {
        {"plain", "plain"},
        {"forged\nline\r\tend", "forged\\nline\\r\\tend"},
        {"bell\x07 del\x7f c1\u0085", "bell\\u{7} del\\u{7f} c1\\u{85}"},
        {std::string(1000, 'x'), std::string(400, 'x')},
        {two_byte_400, two_byte_400},
        {two_byte_400 + "more", two_byte_400},
    };
    for (const auto& c : cases) EXPECT_EQ(interface_log_text(c.line), c.logged) << c.line.substr(0, 20);
}

TEST(AdminText, SelfTestTextIsTheDebugFormOfThePairs) {
    EXPECT_EQ(selftest_text({}), "{}");
    EXPECT_EQ(selftest_text({{"mic", "allowed"}}), R"({"mic": "allowed"})");
    EXPECT_EQ(selftest_text({{"mic", "a"}, {"mic", "b \"q\" \\ \n"}}), R"({"mic": "b \"q\" \\ \n"})");
    // Both blocks of control characters are escaped; other text passes whole.
    EXPECT_EQ(selftest_text({{"e", "\x07\x7f\u0085\u009f \u00e9\u2013"}}),
              "{\"e\": \"\\u{7}\\u{7f}\\u{85}\\u{9f} \u00e9\u2013\"}");
}

TEST(AdminText, MediaFolderFallsBackToTheCommonOne) {
    EXPECT_EQ(media_dir_for(std::nullopt), "/media");
    EXPECT_EQ(media_dir_for("no-such-user-corvane-test"), "/media");
    EXPECT_EQ(media_dir_for(std::string("bad\xff")), "/media");
}

TEST(AdminText, KeysAndHints) {
    EXPECT_EQ(key_hint("cvn_0123456789"), "\u20266789");
    EXPECT_EQ(key_hint("ab"), "\u2026ab");
    EXPECT_EQ(key_hint("x\u00e9\u00e9\u00e9\u00e9"), "\u2026\u00e9\u00e9\u00e9\u00e9");
    std::string a = new_access_key(), b = new_access_key();
    EXPECT_NE(a, b);
    for (char c : a.substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    EXPECT_TRUE(std::string("89ab").find(a[4 + 16]) != std::string::npos);
}

TEST(AdminText, ServerSettingsApplyToACopy) {
    AppConfig config;
    config.compact_at = 50;
    ServerSettings settings;
    settings.port = 9000;
    settings.compact_at = 0;
    AppConfig changed = apply_server_settings(config, settings);
    EXPECT_EQ(changed.server, (ServerConfig{"0.0.0.0", 9000, false}));
    EXPECT_EQ(changed.compact_at, 0);
    EXPECT_FALSE(config.server.has_value());
    EXPECT_EQ(config.compact_at, 50);
}

}  // namespace
}  // namespace corvane::test
