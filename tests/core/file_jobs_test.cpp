/*
 * Exercises small file and data helpers: moving a file to the Trash, recognising backup files in a
 * folder, and filtering account records and HTTP headers. Files are real ones in temporary
 * folders, with sizes and times set by the tests. Most helpers return an empty optional for input
 * that does not fit, so a caller can drop it and go on; the Trash job throws instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/file_jobs.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(FileJobs, TrashJobTexts) {
    TempDir tmp;
    // Sends the Trash to the temporary folder. It must be set before the job runs, or the file
    // would land in the user's own Trash.
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "share").string());
    write_file(tmp / "doomed.txt", "x");
    const std::string path = (tmp / "doomed.txt").string();
    EXPECT_EQ(trash_file_job(path), "moved " + path + " to the Trash");
    EXPECT_FALSE(fs::exists(tmp / "doomed.txt"));
    EXPECT_EQ(read_file(tmp / "share/Trash/files/doomed.txt"), "x");
    try {
        // The file is already gone, so this call has to throw; FAIL is reached only if it does
        // not.
        trash_file_job(path);
        FAIL() << "a missing file went to the trash";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), path + " could not be moved to the Trash (No such file or directory)");
    }
}

class BackupFolder : public ::testing::Test {
protected:
    TempDir tmp;
    AppPaths paths;
    fs::path folder;

    void SetUp() override {
        paths.data_dir = tmp.path();
        // The last part of this path, "acc1", is the name that a backup's file name must carry to
        // count as this account's own.
        paths.account_dir = tmp / "accounts/acc1";
        folder = tmp / "backups";
        create_dirs(paths.account_dir);
        create_dirs(folder);
    }
    fs::path file(const std::string& name, std::string_view bytes = "12345", time_t mtime = 1'700'000'000) {
        const fs::path p = folder / name;
        write_file(p, bytes);
        // Set after writing, because writing the file stamps it with the current time. Fixed times
        // make the "when" values predictable.
        struct utimbuf times{mtime, mtime};
        ::utime(p.c_str(), &times);
        return p;
    }
};

TEST_F(BackupFolder, LocalBackupEntries) {
    const fs::path mine = file("corvane-acc1-2026-01-01.cvnbackup");
    // Comparing the dumped text also fixes the key order. It is not alphabetical, so the entry
    // must keep the order of insertion, which nlohmann's default json does not.
    EXPECT_EQ(local_backup_entry(mine, paths)->dump(),
              R"({"file":")" + mine.string() +
                  R"(","name":"corvane-acc1-2026-01-01.cvnbackup","size":5,"when":1700000000,"mine":true})");

    EXPECT_EQ((*local_backup_entry(file("corvane-acc2-2026-01-01.cvnbackup"), paths))["mine"], false);
    EXPECT_EQ((*local_backup_entry(file(".cvnbackup"), paths))["mine"], false);
    EXPECT_FALSE(local_backup_entry(file("notes.txt"), paths));
    EXPECT_FALSE(local_backup_entry(file("x.CVNBACKUP"), paths));
    // A modification time before 1970 leaves the file out of the list.
    EXPECT_FALSE(local_backup_entry(file("old.cvnbackup", "", -10), paths));
    EXPECT_FALSE(local_backup_entry(folder / "gone.cvnbackup", paths));
}

TEST_F(BackupFolder, OwnBackupEntries) {
    const fs::path mine = file("corvane-acc1-2026.cvnbackup", "x", 1'700'000'123);
    auto own = own_backup_entry(mine, paths);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->second, mine);
    // The time comes first in the pair, so comparing two such pairs orders backups by age.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(own->first.time_since_epoch()).count(), 1'700'000'123);
    EXPECT_FALSE(own_backup_entry(file("corvane-acc2-2026.cvnbackup"), paths));
    // The right prefix is not enough; the ending has to match too.
    EXPECT_FALSE(own_backup_entry(file("corvane-acc1-.txt"), paths));
    EXPECT_FALSE(own_backup_entry(folder / "corvane-acc1-missing.cvnbackup", paths));
}

TEST(FileJobs, AccountComputerAndHeaderFilters) {
    EXPECT_FALSE(has_wrapped_key_elsewhere(json({{"node_id", "me"}, {"wrapped_key", "k"}}), "me"));
    EXPECT_FALSE(has_wrapped_key_elsewhere(json({{"node_id", "other"}, {"wrapped_key", ""}}), "me"));
    EXPECT_TRUE(has_wrapped_key_elsewhere(json({{"node_id", "other"}, {"wrapped_key", "k"}}), "me"));
    // A node id that is not a string cannot equal "me", so it counts as another computer. The key,
    // by contrast, must be a non-empty string.
    EXPECT_TRUE(has_wrapped_key_elsewhere(json({{"node_id", 5}, {"wrapped_key", "k"}}), "me"));
    EXPECT_FALSE(has_wrapped_key_elsewhere(json({{"node_id", "other"}, {"wrapped_key", 1}}), "me"));
    EXPECT_FALSE(has_wrapped_key_elsewhere(json::array({"wrapped_key"}), "me"));

    EXPECT_EQ(string_members("a", json("text")), (std::pair<std::string, std::string>{"a", "text"}));
    EXPECT_FALSE(string_members("a", json(1)));
    EXPECT_FALSE(string_members("a", json(nullptr)));

    EXPECT_EQ(printable_header_pairs("content-type", "text/event-stream; charset=utf-8"),
              (std::pair<std::string, std::string>{"content-type", "text/event-stream; charset=utf-8"}));
    // Tab is the one control character accepted here; DEL, line breaks and bytes outside ASCII
    // rule the header out.
    EXPECT_TRUE(printable_header_pairs("x", "a\tb"));
    EXPECT_FALSE(printable_header_pairs("x", "caf\xC3\xA9"));
    EXPECT_FALSE(printable_header_pairs("x", "a\x7F"));
    EXPECT_FALSE(printable_header_pairs("x", "a\r\nb"));
}

}  // namespace
}  // namespace corvane
