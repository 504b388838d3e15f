// The program's own arguments, through the built program: --help and --version answer on a computer
// without a display, and start nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/common/process.hpp"
#include "support/headless_program.hpp"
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

}  // namespace
}  // namespace corvane::test
