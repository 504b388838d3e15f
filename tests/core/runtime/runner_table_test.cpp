/*
 * Starts real shell processes through the runner table and checks what it reports about them:
 * running state, exit text and the kept log lines. The fixture drives the asynchronous start and
 * stop on its own I/O thread and reads status directly. Output and exits arrive some time after a
 * start returns, so tests poll for them with `eventually`, while the effects of a stop are checked
 * at once.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "core/common/times.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::eventually;

// The script stays one argument after -c, so the log's start line shows it whole, without quotes.
RunnerConfig shell_runner(std::string id, std::string script) {
    RunnerConfig c;
    c.id = std::move(id);
    c.command = "sh";
    c.args = {"-c", std::move(script)};
    return c;
}

class Runners : public ::testing::Test {
protected:
    test::IoThread io;
    std::shared_ptr<RunnerTable> table = std::make_shared<RunnerTable>();

    void start(const RunnerConfig& c) { io.run(start_runner(table, c)); }
    void stop(const std::string& id) { io.run(stop_runner(table, id)); }
    RunnerStatus status(const std::string& id) { return runner_status(*table, id); }
    bool log_has(const std::string& id, const std::string& line) {
        auto log = status(id).log;
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Also reached when an ASSERT leaves a test early, so no long sleep outlives it. The body runs
    // before the members are destroyed, while the I/O thread and the table still exist.
    ~Runners() override { stop_all_runners(*table); }
};

TEST_F(Runners, StartsOnceReportsAndStops) {
    RunnerConfig c = shell_runner("r", "echo ready; exec sleep 30");
    c.env = {{"CVN_X", "1"}};
    start(c);
    start(c);  // already running: nothing happens
    RunnerStatus s = status("r");
    ASSERT_TRUE(s.running);
    ASSERT_TRUE(s.pid);
    EXPECT_TRUE(parse_rfc3339(*s.started_at));
    EXPECT_NE(s.started_at->find("+00:00"), std::string::npos);
    EXPECT_EQ(s.exit, std::nullopt);
    EXPECT_TRUE(eventually([&] { return log_has("r", "ready"); }));
    auto log = status("r").log;
    EXPECT_EQ(std::count(log.begin(), log.end(), "[started sh -c echo ready; exec sleep 30]"), 1);
    EXPECT_EQ(runner_status_to_json(status("r")).begin().key(), "running");

    stop("r");
    s = status("r");
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.pid, std::nullopt);
    EXPECT_EQ(s.exit, "stopped");
    EXPECT_EQ(s.log.back(), "[stopped]");
    stop("r");  // nothing more happens
    log = status("r").log;
    EXPECT_EQ(std::count(log.begin(), log.end(), "[stopped]"), 1);
    // Comparing the dumped text also checks the order of the keys, and that empty fields are
    // written as null instead of being left out.
    EXPECT_EQ(runner_status_to_json(status("r")).dump(),
              nlohmann::ordered_json({{"running", false}, {"pid", nullptr}, {"started_at", nullptr},
                                      {"exit", "stopped"}, {"log", status("r").log}})
                  .dump());
}

TEST_F(Runners, KeepsTheLastLinesOfBothStreamsWhateverTheyHold) {
    start(shell_runner("r", "i=1; while [ $i -le 1000 ]; do echo line $i; i=$((i+1)); done; "
                            "printf 'crlf\\r\\n'; printf 'bad \\377 byte\\n' >&2; echo after"));
    // The two streams are read without a fixed order between them, so the wait covers the last
    // line of each. The byte 0xFF is not valid UTF-8 and turns into U+FFFD.
    ASSERT_TRUE(eventually([&] { return log_has("r", "after") && log_has("r", "bad \xEF\xBF\xBD byte"); }));
    auto log = status("r").log;
    EXPECT_EQ(log.size(), kRunnerLogLines);
    EXPECT_EQ(std::count(log.begin(), log.end(), "line 1000"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "line 600"), 0);
    EXPECT_TRUE(log_has("r", "crlf"));
}

TEST_F(Runners, NoticesAnEndByItselfAndStartsAgain) {
    start(shell_runner("r", "echo first; exit 3"));
    ASSERT_TRUE(eventually([&] { return !status("r").running; }));
    RunnerStatus s = status("r");
    EXPECT_EQ(s.exit, "exited: exit status: 3");
    EXPECT_EQ(s.started_at, std::nullopt);
    stop("r");  // an end already noticed: no "[stopped]", the exit text stays
    EXPECT_EQ(status("r").exit, "exited: exit status: 3");
    EXPECT_FALSE(log_has("r", "[stopped]"));

    start(shell_runner("r", "exec sleep 30"));
    // A new start clears the old exit text but keeps the log under the same id.
    s = status("r");
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.exit, std::nullopt);
    EXPECT_TRUE(log_has("r", "[started sh -c echo first; exit 3]"));  // the old lines stay

    start(shell_runner("k", "kill -9 $$"));
    ASSERT_TRUE(eventually([&] { return !status("k").running; }));
    EXPECT_EQ(status("k").exit, "exited: signal: 9 (SIGKILL)");
}

TEST_F(Runners, AStopEndsTheWholeGroupAfterItsGrace) {
    TempDir dir;
    // The runner ignores SIGTERM and leaves a child of its own behind.
    start(shell_runner("r", "trap '' TERM; sleep 300 & echo $! > " + (dir / "child").string() + "; wait"));
    // The shell creates the file before echo writes to it, so waiting for its existence alone
    // could hand stoi an empty text.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir / "child") && fs::file_size(dir / "child") > 0; }));
    pid_t child = std::stoi(read_file(dir / "child"));
    auto t0 = std::chrono::steady_clock::now();
    stop("r");
    // The ignored SIGTERM is inherited by the background sleep, so neither process ends on the
    // polite signal. The stop has to wait out its grace period and then kill the group; killing
    // only the shell would leave the 300-second sleep running.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    EXPECT_EQ(status("r").exit, "stopped");
    // Gone, or a zombie waiting for its new parent: either way no longer running.
    auto running = [child] {
        std::string stat;
        try {
            stat = read_file("/proc/" + std::to_string(child) + "/stat");
        } catch (const Error&) {
            return false;
        }
        // The state letter comes two characters after the closing parenthesis of the program name:
        // "42 (sleep) Z 1" gives "Z". The last parenthesis is searched for because a name may
        // contain one itself.
        return stat.substr(stat.rfind(')') + 2, 1) != "Z";
    };
    EXPECT_TRUE(eventually([&] { return !running(); }));
}

TEST_F(Runners, StartFailuresWorkingFoldersAndTheEngineLog) {
    RunnerConfig missing;
    missing.id = "m";
    missing.command = "/nonexistent/program";
    EXPECT_EQ(test::error_of([&] { start(missing); }),
              "could not start '/nonexistent/program': No such file or directory");
    // A failed start leaves no "[started ...]" line either.
    EXPECT_TRUE(status("m").log.empty());

    TempDir home;
    fs::create_directories(home / "work");
    ScopedEnv env("HOME", home.str());
    RunnerConfig here = shell_runner("pwd", "pwd; exec sleep 30");
    here.cwd = "~/work";
    // HOME points to the temporary folder, so "~/work" must be expanded by the table; no shell
    // sees the working folder's name.
    start(here);
    EXPECT_TRUE(eventually([&] { return log_has("pwd", (home / "work").string()); }));

    test::CapturedLog captured;
    // Output under this id also goes to the application log, as "info engine: ...", so the capture
    // has to be in place before the start.
    start(shell_runner("media-engine", "echo warming up; exec sleep 30"));
    ASSERT_TRUE(eventually([&] { return log_has("media-engine", "warming up"); }));
    auto lines = captured.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("info engine: warming up", 0) == 0; }));

    stop_all_runners(*table);
    EXPECT_FALSE(status("pwd").running);
    EXPECT_FALSE(status("media-engine").running);
}

}  // namespace
}  // namespace corvane
