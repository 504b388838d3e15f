// The runner routes on a real node: the list in config.toml, real child processes, their logs.
#include "core/config/config_file.hpp"
#include "core/runtime/runner_table.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;

class RunnersApi : public NodeFixture {
protected:
    std::vector<std::string> saved_ids() {
        std::vector<std::string> ids;
        for (const auto& r : load_app_config(paths).runners) ids.push_back(r.id);
        return ids;
    }
};

TEST_F(RunnersApi, SavedRunnersAreSlugifiedExpandedAndReplacedLast) {
    ScopedEnv home("HOME", dir.path().string());
    start();
    EXPECT_EQ(json_of(call("POST", "/api/runners", R"({"id": "  My Runner! ", "command": "~/bin/serve"})")),
              (json{{"ok", true}}));
    EXPECT_EQ(call("POST", "/api/runners", R"({"id": "other", "command": "true"})").status, 200);
    const auto saved = load_app_config(paths).runners;
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, "my-runner");
    EXPECT_EQ(saved[0].command, (dir / "bin/serve").string());

    // Changing a runner moves it to the end; refusals change nothing.
    EXPECT_EQ(call("POST", "/api/runners", R"({"id": "my-runner", "command": "changed"})").status, 200);
    EXPECT_EQ(saved_ids(), (std::vector<std::string>{"other", "my-runner"}));
    for (const char* body : {R"({"id": "?!", "command": "x"})", R"({"id": "ok", "command": "   "})"}) {
        auto refused = call("POST", "/api/runners", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(json_of(refused), (json{{"error", "id and command are required"}})) << body;
    }
    EXPECT_EQ(call("POST", "/api/runners", R"({"id": "x"})").status, 422);
    EXPECT_EQ(saved_ids(), (std::vector<std::string>{"other", "my-runner"}));

    // Deleting an id with no process, or no such id at all, answers ok.
    EXPECT_EQ(json_of(call("DELETE", "/api/runners/other")), (json{{"ok", true}}));
    EXPECT_EQ(json_of(call("DELETE", "/api/runners/nosuch")), (json{{"ok", true}}));
    EXPECT_EQ(saved_ids(), (std::vector<std::string>{"my-runner"}));
}

TEST_F(RunnersApi, StartListLogAndStop) {
    edit_config([](AppConfig& c) {
        RunnerConfig chatty;
        chatty.id = "chatty";
        chatty.command = "/bin/sh";
        chatty.args = {"-c", "i=1; while [ $i -le 400 ]; do echo line $i; i=$((i+1)); done; exec sleep 30"};
        RunnerConfig broken;
        broken.id = "broken";
        broken.command = "/nonexistent/program";
        c.runners = {chatty, broken};
    });
    start();

    auto started = json_of(call("POST", "/api/runners/chatty/start"));
    EXPECT_EQ(started["ok"], true);
    EXPECT_EQ(started["status"]["running"], true);
    auto whole_log = [&] { return json_of(call("GET", "/api/runners/chatty/log"))["log"]; };
    ASSERT_TRUE(eventually([&] { return whole_log().size() >= 400; }));
    EXPECT_EQ(whole_log().back(), "line 400");

    // The list carries the last five lines only, and a runner that never ran as not running.
    auto list = json_of(call("GET", "/api/runners"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["config"]["id"], "chatty");
    EXPECT_EQ(list[0]["status"]["log"],
              (json{"line 396", "line 397", "line 398", "line 399", "line 400"}));
    EXPECT_EQ(list[1]["status"]["running"], false);
    EXPECT_EQ(list[1]["status"]["pid"], nullptr);

    // Starting twice leaves it running; a program that cannot start, and an id not in the list, are refused.
    EXPECT_EQ(json_of(call("POST", "/api/runners/chatty/start"))["status"]["running"], true);
    auto broken = call("POST", "/api/runners/broken/start");
    EXPECT_EQ(broken.status, 400);
    EXPECT_NE(json_of(broken)["error"].get<std::string>().find("could not start '/nonexistent/program'"),
              std::string::npos);
    EXPECT_EQ(json_of(call("POST", "/api/runners/local-runtime/start")), (json{{"error", "no such runner"}}));

    // Stop waits for the end; the log says so.
    EXPECT_EQ(json_of(call("POST", "/api/runners/chatty/stop")), (json{{"ok", true}}));
    auto stopped = json_of(call("GET", "/api/runners/chatty/log"));
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["exit"], "stopped");
    EXPECT_EQ(json_of(call("POST", "/api/runners/nosuch/stop")), (json{{"ok", true}}));
}

}  // namespace
}  // namespace corvane::test
