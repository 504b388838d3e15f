// The tool settings routes on a real node: the built-in groups with their readiness, and the MCP
// tool servers listed, saved, removed and tested against the python3 server of tests/support; and
// what the web tools may reach.
#include <string>

#include "core/config/config_file.hpp"
#include "core/runtime/model_files.hpp"
#include "core/tools/tool_state.hpp"
#include "server/api/handlers/tools.hpp"
#include "server/node_fixture.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class ToolRoutes : public NodeFixture {};

McpServerConfig stdio_server(std::string description) {
    McpServerConfig server;
    server.kind = McpServerKind::stdio;
    server.command = "python3";
    server.args = {std::string(CORVANE_SOURCE_DIR) + "/tests/support/fake_mcp_server.py", "stdio"};
    server.description = std::move(description);
    return server;
}

TEST_F(ToolRoutes, GroupsListTheTenGroupsWithReadinessAndTheEnabledServers) {
    edit_config([](AppConfig& c) {
        c.tools.roots = {"/srv/share"};
        McpServerConfig off = stdio_server("off");
        off.enabled = false;
        c.mcp["zeta"] = stdio_server("on");
        c.mcp["alpha"] = stdio_server("on");
        c.mcp["beta"] = off;
    });
    start();
    auto answer = json_of(call("GET", "/api/tools/groups"));
    std::vector<std::string> names;
    for (const auto& group : answer["builtin"]) names.push_back(group["group"]);
    EXPECT_EQ(names, (std::vector<std::string>{"files", "media", "desktop", "time", "browser", "phone", "email",
                                               "shell", "ssh", "memory"}));
    auto group = [&](std::string_view name) {
        for (const auto& g : answer["builtin"])
            if (g["group"] == name) return g;
        return json();
    };
    // Ready, and still carrying its text.
    EXPECT_EQ(group("files")["ready"], true);
    EXPECT_EQ(group("files")["missing"], "No folder shared");
    EXPECT_EQ(group("email")["ready"], false);
    EXPECT_EQ(group("email")["missing"], "No account added");
    EXPECT_FALSE(group("email")["tools"].empty());
    EXPECT_EQ(group("phone")["missing"], "Not set up");
    EXPECT_EQ(group("media")["tools"], json::array());
    EXPECT_EQ(group("time")["ready"], true);
    EXPECT_EQ(group("time")["missing"], "");
    EXPECT_EQ(group("time")["tools"][0]["name"], "builtin__time__now");
    EXPECT_EQ(answer["mcp"], (json{"alpha", "zeta"}));
}

TEST(ToolGroupReadiness, FollowsTheSettings) {
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    // A downloaded picture model: bytes in its hub folder.
    create_dirs(media_hub_model_dir(paths, "org/pics") / "blobs");
    write_file(media_hub_model_dir(paths, "org/pics") / "blobs" / "weights", "0123456789");
    struct Case {
        std::string what;
        std::function<void(AppConfig&)> set;
        bool files, media, phone, email;
    };
    const Case cases[] = {
        {"nothing set", [](AppConfig&) {}, false, false, false, false},
        {"a shared folder", [](AppConfig& c) { c.tools.roots = {"/x"}; }, true, false, false, false},
        {"a model chosen, not downloaded", [](AppConfig& c) { c.media.image_model = "org/missing"; }, false, false,
         false, false},
        {"a downloaded model", [](AppConfig& c) { c.media.image_model = "org/pics"; }, false, true, false, false},
        {"pictures on another computer", [](AppConfig& c) { c.media.on["image"] = "node-2"; }, false, true, false,
         false},
        {"an empty other computer", [](AppConfig& c) { c.media.on["image"] = ""; }, false, false, false, false},
        {"pictures in the cloud",
         [](AppConfig& c) {
             c.media.image_model = "cloud";
             c.media.cloud["image"] = CloudMedia{"svc", "", "", ""};
         },
         false, true, false, false},
        {"phone without an agent",
         [](AppConfig& c) {
             c.phone.enabled = true;
             c.phone.api_secret = "s";
             c.phone.numbers = {"+1"};
         },
         false, false, false, false},
        {"phone set up",
         [](AppConfig& c) {
             c.phone.enabled = true;
             c.phone.api_secret = "s";
             c.phone.numbers = {"+1"};
             c.phone.agent = "ann";
         },
         false, false, true, false},
        {"an account switched off",
         [](AppConfig& c) {
             c.email["a"].address = "a@example.org";
             c.email["a"].enabled = false;
         },
         false, false, false, false},
        {"an account switched on",
         [](AppConfig& c) {
             c.email["a"].address = "a@example.org";
             c.email["a"].enabled = true;
         },
         false, false, false, true},
    };
    for (const Case& c : cases) {
        AppConfig config;
        c.set(config);
        BlobsMeasures measures;
        GroupReadiness ready = builtin_group_readiness(config, paths, measures);
        EXPECT_EQ(ready.files, c.files) << c.what;
        EXPECT_EQ(ready.media, c.media) << c.what;
        EXPECT_EQ(ready.phone, c.phone) << c.what;
        EXPECT_EQ(ready.email, c.email) << c.what;
    }
}

TEST_F(ToolRoutes, ServersAreSavedReplacedAndRemoved) {
    start();
    const uint64_t before = stamp();
    auto saved = call("POST", "/api/mcp",
                      R"({"id": "My Server!", "config": {"kind": "http", "url": "http://127.0.0.1:1/mcp",
                          "env": {"TOKEN": "secret:tok"}, "description": "first"}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved), (json{{"id", "my-server"}, {"ok", true}}));
    EXPECT_GT(stamp(), before);
    EXPECT_EQ(load_app_config(paths).mcp.at("my-server").url, "http://127.0.0.1:1/mcp");
    auto listed = json_of(call("GET", "/api/mcp"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "my-server");
    EXPECT_EQ(listed[0]["config"]["env"]["TOKEN"], "secret:tok");
    // The reload put the server into the tool state.
    EXPECT_EQ(json_of(call("GET", "/api/tools/groups"))["mcp"], (json{"my-server"}));

    // The whole entry is replaced: nothing of the old one stays.
    ASSERT_EQ(call("POST", "/api/mcp", R"({"id": "my-server", "config": {"kind": "stdio", "command": "x"}})").status,
              200);
    McpServerConfig now = load_app_config(paths).mcp.at("my-server");
    EXPECT_EQ(now.kind, McpServerKind::stdio);
    EXPECT_EQ(now.url, std::nullopt);
    EXPECT_TRUE(now.env.empty());
    EXPECT_EQ(now.description, "");

    auto empty = call("POST", "/api/mcp", R"({"id": "?!*", "config": {"kind": "stdio"}})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(json_of(empty), (json{{"error", "server id is empty"}}));
    EXPECT_EQ(load_app_config(paths).mcp.size(), 1u);

    // Removing an id that is not there still answers ok and writes the file.
    fs::remove(paths.account_dir / "config.toml");
    auto gone = call("DELETE", "/api/mcp/nothing-here");
    EXPECT_EQ(json_of(gone), (json{{"ok", true}}));
    EXPECT_TRUE(fs::exists(paths.account_dir / "config.toml"));
    EXPECT_EQ(json_of(call("DELETE", "/api/mcp/my-server")), (json{{"ok", true}}));
    EXPECT_TRUE(load_app_config(paths).mcp.empty());
    EXPECT_EQ(json_of(call("GET", "/api/mcp")), json::array());
}

TEST_F(ToolRoutes, WhatTheWebToolsMayReachIsSetFromThePage) {
    start();
    auto in_force = [&] {
        auto state = current();
        auto read = [state]() -> boost::asio::awaitable<bool> {
            auto tools = co_await state->tool_state.read();
            co_return (*tools)->builtin->web_local;
        };
        return on_node(read());
    };
    EXPECT_EQ(json_of(call("GET", "/api/tools/web-reach")), (json{{"web_local", false}}));
    EXPECT_FALSE(in_force());

    // Saved to config.toml and put in force for the next tool call; and back.
    for (const bool on : {true, false}) {
        const std::string body = json{{"web_local", on}}.dump();
        auto saved = call("POST", "/api/tools/web-reach", body);
        ASSERT_EQ(saved.status, 200) << saved.body;
        EXPECT_EQ(load_app_config(paths).tools.web_local, on);
        EXPECT_EQ(in_force(), on);
        EXPECT_EQ(json_of(call("GET", "/api/tools/web-reach")), (json{{"web_local", on}}));
    }

    // A body without the setting, or with another type, changes nothing.
    for (const char* bad : {R"({})", R"({"web_local": "yes"})", R"({"web_local": 1})"})
        EXPECT_EQ(call("POST", "/api/tools/web-reach", bad).status, 422) << bad;
    EXPECT_FALSE(load_app_config(paths).tools.web_local);
    EXPECT_FALSE(in_force());
}

TEST_F(ToolRoutes, AFailedSaveChangesNothing) {
    start();
    // The temporary file's name is taken by a folder with something in it: the save cannot happen.
    create_dirs(paths.account_dir / "config.toml.cvn-tmp");
    write_file(paths.account_dir / "config.toml.cvn-tmp" / "keep", "x");
    auto refused = call("POST", "/api/mcp", R"({"id": "files", "config": {"kind": "stdio", "command": "x"}})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_FALSE(json_of(refused)["error"].get<std::string>().empty());
    EXPECT_EQ(json_of(call("GET", "/api/mcp")), json::array());
    EXPECT_TRUE(load_app_config(paths).mcp.empty());
}

TEST_F(ToolRoutes, AServerIsTestedByListingItsTools) {
    edit_config([](AppConfig& c) {
        c.mcp["fake"] = stdio_server("");
        McpServerConfig off = stdio_server("");
        off.enabled = false;
        c.mcp["off"] = off;
        McpServerConfig nothing;
        nothing.kind = McpServerKind::stdio;
        c.mcp["no-command"] = nothing;
    });
    start();
    auto listed = call("GET", "/api/mcp/fake/tools");
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto tools = json_of(listed);
    ASSERT_EQ(tools.size(), 7u);  // both pages
    EXPECT_EQ(tools[0], (json{{"description", "Echo the arguments"}, {"name", "echo"}, {"server", "fake"}}));
    EXPECT_EQ(tools[2], (json{{"description", ""}, {"name", "image"}, {"server", "fake"}}));

    for (const char* id : {"off", "no-command", "unknown"}) {
        auto refused = call("GET", std::string("/api/mcp/") + id + "/tools");
        EXPECT_EQ(refused.status, 400) << id;
        EXPECT_FALSE(json_of(refused)["error"].get<std::string>().empty()) << id;
    }
    EXPECT_EQ(json_of(call("GET", "/api/mcp/off/tools"))["error"], "MCP server 'off' is disabled");

    // The node closes the connections it made before its runtime goes: none is left for the engine
    // state, which this test holds past the node, to close on a runtime that no longer exists.
    std::shared_ptr<const ToolState> tool_state = *current()->tool_state.read_blocking();
    auto open_connections = [&] {
        std::lock_guard lock(tool_state->mcp_hub->connections_mutex);
        return tool_state->mcp_hub->connections.size();
    };
    EXPECT_EQ(open_connections(), 1u);
    node.reset();
    EXPECT_EQ(open_connections(), 0u);
}

}  // namespace
}  // namespace corvane::test
