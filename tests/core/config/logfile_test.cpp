#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "core/common/files.hpp"
#include "core/config/logfile.hpp"
#include "core/config/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(LogFile, SetsAsideOnlyALogOverTheThreshold) {
    for (size_t size : {size_t{5'000'000}, size_t{5'000'001}}) {
        TempDir tmp;
        AppPaths p{tmp / "accounts/guest", tmp.path()};
        create_dirs(tmp / "logs");
        write_file(tmp / "logs/corvane.log", std::string(size, 'x'));
        write_file(tmp / "logs/corvane.previous.log", "older");

        auto log = open_log_file(p);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->path, tmp / "logs/corvane.log");
        std::fputs("line\n", log->file.get());
        log.reset();

        if (size == 5'000'000) {
            EXPECT_EQ(fs::file_size(tmp / "logs/corvane.log"), size + 5);
            EXPECT_EQ(read_file(tmp / "logs/corvane.previous.log"), "older");
        } else {
            EXPECT_EQ(read_file(tmp / "logs/corvane.log"), "line\n");
            EXPECT_EQ(fs::file_size(tmp / "logs/corvane.previous.log"), size);
        }
    }
}

TEST(LogFile, AppendsAcrossStartsAndGivesNothingWhenLogsIsAFile) {
    TempDir tmp;
    AppPaths p{tmp / "accounts/guest", tmp.path()};
    for (const char* line : {"first\n", "second\n"}) {
        auto log = open_log_file(p);
        ASSERT_TRUE(log);
        std::fputs(line, log->file.get());
    }
    EXPECT_EQ(read_file(tmp / "logs/corvane.log"), "first\nsecond\n");

    TempDir other;
    write_file(other / "logs", "not a folder");
    EXPECT_FALSE(open_log_file(AppPaths{other.path(), other.path()}));
}

TEST(LogFile, LoggerWritesLinesAtTheLevelFromTheEnvironment) {
    TempDir tmp;
    AppPaths p{tmp.path(), tmp.path()};
    {
        ScopedEnv level("SPDLOG_LEVEL", std::nullopt);
        init_logging(open_log_file(p));
        spdlog::debug("hidden detail");
        spdlog::info("node started on port {}", 7788);
    }
    {
        ScopedEnv level("SPDLOG_LEVEL", "debug");
        init_logging(open_log_file(p));
        spdlog::debug("shown detail");
    }
    init_logging(std::nullopt);
    spdlog::info("only on the console");

    const std::string text = read_file(tmp / "logs/corvane.log");
    EXPECT_NE(text.find("node started on port 7788\n"), std::string::npos);
    EXPECT_NE(text.find("shown detail\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden detail"), std::string::npos);
    EXPECT_EQ(text.find("only on the console"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes in the file
}

}  // namespace
}  // namespace corvane
