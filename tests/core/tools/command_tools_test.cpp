#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/team/agents.hpp"
#include "core/tools/runner.hpp"
#include "core/tools/tool_state.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::run_async;

// Whether a process of that number still runs (a zombie waiting for its parent does not count).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class CommandTools : public ::testing::Test {
protected:
    TempDir tmp;
    BuiltinContext ctx;
    AgentEntry agent;
    BlockingPool pool{2};

    void SetUp() override {
        create_dirs(tmp / "Shared");
        ctx.roots = {(tmp / "Shared").string()};
    }

    std::string run(const char* group, json args) {
        return run_async(run_builtin_tool(group, "run", std::move(args), ctx, agent, pool));
    }
    std::string shell(const std::string& command) { return run("shell", {{"command", command}}); }
    std::string fails(const char* group, json args) {
        return test::error_of([&] { run(group, std::move(args)); });
    }
};

TEST_F(CommandTools, ShellOutputStderrAndExit) {
    EXPECT_EQ(shell("echo hi"), "hi\n\n[exit 0]");
    EXPECT_EQ(shell("echo oops >&2; exit 2"), "[stderr]\noops\n\n[exit 2]");
    EXPECT_EQ(shell("kill -9 $$"), "[exit -1]");
    EXPECT_EQ(run("shell", {{"command", 5}}), "[exit 0]");
    EXPECT_EQ(shell("printf 'caf\\351\\n'"), "caf\xEF\xBF\xBD\n\n[exit 0]");
}

TEST_F(CommandTools, LongOutputIsCutAtACharacter) {
    std::string out = shell("head -c 200000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(out, std::string(102400, 'x') + "\n…[truncated]");
    // A two-byte character that would straddle byte 102,400 is left out whole.
    out = shell("head -c 102399 /dev/zero | tr '\\0' x; printf '\\303\\251'");
    EXPECT_EQ(out, std::string(102399, 'x') + "\n…[truncated]");
}

TEST_F(CommandTools, WorkingFolders) {
    EXPECT_EQ(shell("pwd"), ctx.roots[0] + "\n\n[exit 0]");
    create_dirs(tmp / "Shared" / "sub");
    EXPECT_EQ(run("shell", {{"command", "pwd"}, {"cwd", "sub"}}), ctx.roots[0] + "/sub\n\n[exit 0]");
    EXPECT_EQ(fails("shell", {{"command", "pwd"}, {"cwd", "/etc"}}),
              "/etc is outside the folders this agent may use: " + ctx.roots[0]);
    EXPECT_EQ(fails("shell", {{"command", "pwd"}, {"cwd", "missing"}}), "No such file or directory");
    agent.spec.folders = std::vector<std::string>{};
    ctx.roots.clear();
    EXPECT_EQ(shell("pwd"), fs::current_path().string() + "\n\n[exit 0]");
}

TEST_F(CommandTools, TimeOutEndsTheWholeGroup) {
    ctx.shell_timeout = std::chrono::seconds(1);
    fs::path pid_file = tmp / "pid";
    EXPECT_EQ(fails("shell", {{"command", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}}),
              "command timed out after 1 s");
    pid_t pid = std::stoi(read_file(pid_file));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(pid));
}

TEST_F(CommandTools, SshGetsBatchModeAndNoOptionsFromTheModel) {
    create_dirs(tmp / "bin");
    write_file(tmp / "bin" / "ssh", "#!/bin/sh\nfor a in \"$@\"; do echo \"<$a>\"; done\nexit 255\n", 0755);
    ScopedEnv path("PATH", (tmp / "bin").string() + ":" + std::getenv("PATH"));
    EXPECT_EQ(run("ssh", {{"host", "-oProxyCommand=touch x"}, {"command", "ls -l; rm -rf /"}}),
              "<-o>\n<BatchMode=yes>\n<-o>\n<ConnectTimeout=10>\n<-->\n<-oProxyCommand=touch x>\n<ls -l; rm -rf />"
              "\n\n[exit 255]");
}

}  // namespace
}  // namespace corvane
