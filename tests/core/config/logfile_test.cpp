/*
 * Checks the log kept in the logs folder: when it is set aside as corvane.previous.log, its
 * permissions, the level of the logger and the cutting of long texts. open_log_file gives the path
 * and the open file, or nothing when it cannot, and init_logging takes that result and replaces
 * spdlog's default logger for the whole process. Tests that call init_logging must therefore keep
 * the earlier logger and put it back before they end.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "core/common/files.hpp"
#include "core/config/logfile.hpp"
#include "core/config/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(LogFile, SetsAsideOnlyALogOverTheThreshold) {
    // Exactly 5,000,000 bytes is still within the limit; one byte more sets the log aside when it
    // is opened.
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
        // Closes the file, so that the buffered line is on disk before the sizes are read.
        log.reset();

        if (size == 5'000'000) {
            // "line" and its newline add 5 bytes to the old text, giving 5,000,005.
            EXPECT_EQ(fs::file_size(tmp / "logs/corvane.log"), size + 5);
            EXPECT_EQ(read_file(tmp / "logs/corvane.previous.log"), "older");
        } else {
            EXPECT_EQ(read_file(tmp / "logs/corvane.log"), "line\n");
            // The log set aside takes the place of "older"; just one previous log is kept.
            EXPECT_EQ(fs::file_size(tmp / "logs/corvane.previous.log"), size);
        }
    }
}

TEST(LogFile, AppendsAcrossStartsAndGivesNothingWhenLogsIsAFile) {
    TempDir tmp;
    AppPaths p{tmp / "accounts/guest", tmp.path()};
    for (const char* line : {"first\n", "second\n"}) {
        // Goes out of scope at the end of each round, which closes the file, so each round stands
        // for one start of the program.
        auto log = open_log_file(p);
        ASSERT_TRUE(log);
        std::fputs(line, log->file.get());
    }
    EXPECT_EQ(read_file(tmp / "logs/corvane.log"), "first\nsecond\n");

    TempDir other;
    write_file(other / "logs", "not a folder");
    // With a plain file in the way the logs folder cannot be made; the result is empty and nothing
    // is thrown.
    EXPECT_FALSE(open_log_file(AppPaths{other.path(), other.path()}));
}

TEST(LogFile, LoggerWritesLinesAtTheLevelFromTheEnvironment) {
    TempDir tmp;
    AppPaths p{tmp.path(), tmp.path()};
    // init_logging replaces the default logger; the tests' own comes back below, for the tests
    // that capture its lines in this process.
    auto before = spdlog::default_logger();
    {
        // Unset, so that a level in the environment of the test run cannot change the result: info
        // is written and debug is not.
        ScopedEnv level("SPDLOG_LEVEL", std::nullopt);
        init_logging(open_log_file(p));
        spdlog::debug("hidden detail");
        spdlog::info("node started on port {}", 7788);
    }
    {
        ScopedEnv level("SPDLOG_LEVEL", "debug");
        // The level is read again at each call, and the file is opened for appending, so the lines
        // of both blocks end up in it.
        init_logging(open_log_file(p));
        spdlog::debug("shown detail");
    }
    init_logging(std::nullopt);
    spdlog::info("only on the console");
    spdlog::set_default_logger(before);

    const std::string text = read_file(tmp / "logs/corvane.log");
    EXPECT_NE(text.find("node started on port 7788\n"), std::string::npos);
    EXPECT_NE(text.find("shown detail\n"), std::string::npos);
    EXPECT_EQ(text.find("hidden detail"), std::string::npos);
    EXPECT_EQ(text.find("only on the console"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes in the file
}

// A missing file gives 0, which is not a mode the tests expect, so their comparison still fails.
unsigned log_file_mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(LogFile, IsOwnerOnlyAndAnOlderWiderOneIsNarrowed) {
    TempDir tmp;
    AppPaths p{tmp.path(), tmp.path()};
    ASSERT_TRUE(open_log_file(p));
    EXPECT_EQ(log_file_mode(tmp / "logs/corvane.log"), 0600u);
    ::chmod((tmp / "logs/corvane.log").c_str(), 0644);
    // Opening an existing file leaves its mode alone, so the narrowing to 0600 has to be a step of
    // its own at each opening.
    ASSERT_TRUE(open_log_file(p));
    EXPECT_EQ(log_file_mode(tmp / "logs/corvane.log"), 0600u);
}

TEST(LogFile, TheRunningLogIsSetAsideWhenALinePassesTheLimit) {
    TempDir tmp;
    AppPaths p{tmp.path(), tmp.path()};
    create_dirs(tmp / "logs");
    // Ten bytes short of the limit: opening leaves the log in place, and the first line logged
    // takes it past.
    const std::string old(kLogSetAsideBytes - 10, 'x');
    write_file(tmp / "logs/corvane.log", old);
    write_file(tmp / "logs/corvane.previous.log", "oldest");
    auto before = spdlog::default_logger();
    init_logging(open_log_file(p));
    spdlog::info("the line that passes the limit");
    spdlog::info("the first line of the new log");
    spdlog::set_default_logger(before);

    const std::string previous = read_file(tmp / "logs/corvane.previous.log");
    // rfind from position 0 can match only at the very start, so the old text must still head the
    // file. The line that passed the limit follows it there, and the new log begins with the line
    // after.
    EXPECT_EQ(previous.rfind(old, 0), 0u);
    EXPECT_NE(previous.find("the line that passes the limit\n"), std::string::npos);
    const std::string current = read_file(tmp / "logs/corvane.log");
    EXPECT_NE(current.find("the first line of the new log\n"), std::string::npos);
    EXPECT_EQ(current.find("passes the limit"), std::string::npos);
    // The log begun while the program runs must be as narrow as one made at the start.
    EXPECT_EQ(log_file_mode(tmp / "logs/corvane.log"), 0600u);
}

TEST(LogFile, CallersTextsAreCutWithAMarker) {
    const std::string e_acute = "\u00e9";
    struct Case {
        std::string text;
        std::string logged;
    };
    // In the last row 1,999 + 2 + 120,000 makes 122,001 characters. 2,000 of them stay, the last
    // being the first e_acute, and the marker counts the other 120,001.
    const std::vector<Case> cases{
        {"mic=allowed", "mic=allowed"},
        {std::string(2000, 'a'), std::string(2000, 'a')},
        {std::string(2001, 'a'), std::string(2000, 'a') + "\u2026 [1 more characters cut]"},
        // Characters, not bytes: 2,000 two-byte characters stay whole; a cut never splits one.
        {[&] { std::string s; for (int i = 0; i < 2000; ++i) s += e_acute; return s; }(),
         [&] { std::string s; for (int i = 0; i < 2000; ++i) s += e_acute; return s; }()},
        {std::string(1999, 'a') + e_acute + e_acute + std::string(120'000, 'b'),
         std::string(1999, 'a') + e_acute + "\u2026 [120001 more characters cut]"},
    };
    // The size in bytes names the row in a failure without printing its text once more.
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.logged) << c.text.size();
}

}  // namespace
}  // namespace corvane
