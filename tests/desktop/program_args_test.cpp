// The program's own arguments, through the built program: --help and --version answer on a computer
// without a display, and start nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/common/process.hpp"
#include "support/free_port.hpp"
#include "support/headless_program.hpp"
#include "support/http_test_client.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

TEST(ProgramArguments, HelpAndVersionPrintAndExitWithoutADisplay) {
    const std::string program = HeadlessProgram::program();
    TempDir data;
    struct Case {
        const char* arg;
        const char* starts;  // the first line's beginning
    };
    const Case cases[] = {{"--help", "Usage: corvane [--headless]\n"}, {"--version", "corvane 1.0.0\n"}};
    for (const Case& c : cases) {
        RunOptions run;
        run.argv = {program, c.arg};
        run.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"MG_DATA_DIR", data.path().string()}};
        run.timeout = std::chrono::seconds(20);
        const RunResult result = run_async(run_process(std::move(run)));
        EXPECT_EQ(result.status, (ExitStatus{0, 0})) << c.arg << ": " << result.err;
        EXPECT_TRUE(result.out.starts_with(c.starts)) << c.arg << ": " << result.out;
        EXPECT_EQ(result.err, "") << c.arg;
    }
    // Nothing started: no log, no account folder.
    EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

// The account service alone, as a server runs it: its own folder and port, stopped by SIGTERM.
TEST(ProgramArguments, TheAccountServiceRunsAloneInItsOwnFolderOnItsOwnPort) {
    const std::string program = HeadlessProgram::program();
    TempDir data;
    const std::filesystem::path folder = data.path() / "service";
    const std::string port = std::to_string(free_loopback_port());
    std::vector<std::string> args{program, "--account-service", "--data", folder.string(), "--bind", "127.0.0.1",
                                  "--port", port};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    HttpReply reply;
    const bool answered = eventually(
        [&] {
            try {
                HttpTestClient client(static_cast<uint16_t>(std::stoi(port)));
                reply = client.request("POST", "/account/api.php?op=status", {{"content-type", "application/json"}}, "{}");
                return reply.status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        std::chrono::seconds(20));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(answered) << reply.status << " " << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"signup", "open"}}));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::filesystem::exists(folder / "service.db"));
    EXPECT_TRUE(std::filesystem::exists(folder / "service.key"));
}

}  // namespace
}  // namespace corvane::test
