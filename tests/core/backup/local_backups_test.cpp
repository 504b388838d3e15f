// Local backup names, settings bounds, the schedule, listing and pruning into the desktop trash, and
// the cloud upload's pieces.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "core/backup/cloud_backups.hpp"
#include "core/backup/local_backups.hpp"
#include "core/common/error.hpp"
#include "core/config/records.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The whole name has to match, from the prefix to the extension, with the folder and the time
// stamp between them. "corvane-guest-2-2026-05-01_09-30.cvnbackup" begins like a file of folder
// "guest", but what follows is "2-2026-05-01_09-30", which is no stamp, so it belongs to "guest-2"
// alone. Matching by prefix would mix up the two accounts.
TEST(LocalBackupNames, OnlyTheWholeFormCounts) {
    struct Case {
        std::string name;
        std::string folder;
        bool mine;
    };
    const Case cases[] = {
        {"corvane-guest-2026-05-01_09-30.cvnbackup", "guest", true},
        {"corvane-guest-2-2026-05-01_09-30.cvnbackup", "guest", false},  // another account's folder
        {"corvane-guest-2-2026-05-01_09-30.cvnbackup", "guest-2", true},
        {"corvane-guest-2026-05-01_09-30.cvnbackup.part", "guest", false},
        {"corvane-guest-2026-05-01_09-30.cvnbackup", "gues", false},
        {"corvane-guest-2026-05-01-09-30.cvnbackup", "guest", false},
        {"corvane-guest-2026-05-0x_09-30.cvnbackup", "guest", false},
        {"corvane-guest-old.cvnbackup", "guest", false},
        {"mossgate-guest-2026-05-01_09-30.cvnbackup", "guest", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_backup_of(c.name, c.folder), c.mine) << c.name << " / " << c.folder;

    // The maker of names and the matcher have to agree: if the format changed in just one of them,
    // fresh backups would no longer be recognised.
    const std::string made = local_backup_name("ada", std::chrono::system_clock::now());
    EXPECT_TRUE(is_local_backup_of(made, "ada")) << made;
}

TEST(LocalBackupSettings, StoredWithinBoundsKeepingTheOutcome) {
    // The stored settings hold the outcome of the last run, which saving new settings must not
    // overwrite.
    LocalBackup stored;
    stored.last_run = "2026-01-01T00:00:00+00:00";
    stored.last_error = "disk full";
    struct Case {
        uint32_t every, keep, stored_every, stored_keep;
    };
    // Each row is the interval and count sent, then what is stored for them. The interval is held
    // to 5 to 10080 minutes (seven days) and the count to 1 to 100, so 0 and 0 become 5 and 1, and
    // 10081 falls back to 10080 while its 7 passes unchanged.
    const Case cases[] = {{0, 0, 5, 1}, {5, 1, 5, 1}, {6, 100, 6, 100}, {10080, 101, 10080, 100}, {10081, 7, 10080, 7}};
    for (const auto& c : cases) {
        LocalBackup body;
        body.enabled = true;
        body.folder = "~/b";
        body.include = {"agents"};
        body.every_minutes = c.every;
        body.keep = c.keep;
        // Differs from the stored value on purpose, so taking over the request as a whole would
        // fail the check below.
        body.last_run = "1999-01-01T00:00:00+00:00";
        const LocalBackup out = settings_to_store(body, stored);
        EXPECT_EQ(out.every_minutes, c.stored_every) << c.every;
        EXPECT_EQ(out.keep, c.stored_keep) << c.keep;
        EXPECT_EQ(out.last_run, stored.last_run);
        EXPECT_EQ(out.last_error, stored.last_error);
        EXPECT_EQ(out.folder, body.folder);
        EXPECT_EQ(out.include, body.include);
        EXPECT_TRUE(out.enabled);
    }
}

TEST(LocalBackupSchedule, DueByWholeMinutes) {
    // A fixed moment passed in as now, so the answers do not depend on the clock.
    const SysTime at = *parse_rfc3339("2026-05-01T12:00:00+00:00");
    struct Case {
        const char* what;
        bool enabled;
        std::optional<std::string> folder;
        uint32_t every;
        std::optional<std::string> last_run;
        bool due;
    };
    // A last run at 11:55:01 is 299 seconds before noon and not yet due; 11:55:00 is 300 seconds
    // before and due. An interval of 0 is raised to 5, otherwise the run four minutes ago would be
    // due already. A last run that cannot be parsed counts as none, so it starts a backup instead
    // of blocking the schedule, while one in the future holds the schedule back.
    const Case cases[] = {
        {"never run", true, "/b", 1440, std::nullopt, true},
        {"off", false, "/b", 5, std::nullopt, false},
        {"no folder", true, std::nullopt, 5, std::nullopt, false},
        {"blank folder", true, "  \t", 5, std::nullopt, false},
        {"unreadable last run", true, "/b", 1440, "yesterday", true},
        {"4:59 of 5", true, "/b", 5, "2026-05-01T11:55:01+00:00", false},
        {"5:00 of 5", true, "/b", 5, "2026-05-01T11:55:00+00:00", true},
        {"0 counts as 5", true, "/b", 0, "2026-05-01T11:56:00+00:00", false},
        {"0 counts as 5, at 5", true, "/b", 0, "2026-05-01T11:55:00+01:00", true},
        {"in the future", true, "/b", 5, "2026-05-02T12:00:00+00:00", false},
        {"a day of 1440", true, "/b", 1440, "2026-04-30T12:00:00Z", true},
    };
    for (const auto& c : cases) {
        LocalBackup s;
        s.enabled = c.enabled;
        s.folder = c.folder;
        s.every_minutes = c.every;
        s.last_run = c.last_run;
        EXPECT_EQ(local_backup_due(s, at), c.due) << c.what;
    }
}

// Gives each test its own backup folder and points XDG_DATA_HOME into the same temporary
// directory, so the desktop trash lands under share/Trash there and not in the real one.
class LocalBackupFolder : public ::testing::Test {
protected:
    // An entry with its modification time `age` before now.
    fs::path put(const std::string& name, std::chrono::seconds age, const std::string& bytes = "x") {
        put_file(folder / name, bytes);
        // Files made within one test would have almost the same time, so the age is set by hand to
        // give pruning and listing a definite order.
        fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
        return folder / name;
    }
    std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ec;
        // With an error code the iterator becomes the end iterator on failure, so a folder that
        // does not exist reads as empty instead of throwing.
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes the result comparable with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first because the two members below are built from it; members are destroyed in
    // reverse, so the directory goes last.
    TempDir dir;
    fs::path folder = dir / "backups";
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "share").string()};
};

// The files that must stay are mostly nine hours old, older than any of the account's own, so
// pruning that went by age alone would take them first.
TEST_F(LocalBackupFolder, PruningMovesOnlyThisAccountsOldestToTheTrash) {
    put("corvane-guest-2026-01-01_00-00.cvnbackup", 5h);
    put("corvane-guest-2026-01-01_00-01.cvnbackup", 4h);
    put("corvane-guest-2026-01-01_00-02.cvnbackup", 3h);
    put("corvane-guest-2026-01-01_00-03.cvnbackup", 2h);
    put("corvane-guest-2-2026-01-01_00-00.cvnbackup", 9h);
    put("corvane-other-2026-01-01_00-00.cvnbackup", 9h);
    put("corvane-guest-2026-01-01_00-04.cvnbackup.part", 9h);
    put("corvane-guest-notes.cvnbackup", 9h);
    put("notes.txt", 9h);

    // Four names match "guest", aged 5, 4, 3 and 2 hours. Keeping 2 leaves the last two in place
    // and moves the first two.
    prune_local_backups(folder, 2, "guest");
    EXPECT_EQ(names_in(folder),
              (std::vector<std::string>{"corvane-guest-2-2026-01-01_00-00.cvnbackup",
                                        "corvane-guest-2026-01-01_00-02.cvnbackup",
                                        "corvane-guest-2026-01-01_00-03.cvnbackup",
                                        "corvane-guest-2026-01-01_00-04.cvnbackup.part",
                                        "corvane-guest-notes.cvnbackup", "corvane-other-2026-01-01_00-00.cvnbackup",
                                        "notes.txt"}));
    EXPECT_EQ(names_in(dir / "share" / "Trash" / "files"),
              (std::vector<std::string>{"corvane-guest-2026-01-01_00-00.cvnbackup",
                                        "corvane-guest-2026-01-01_00-01.cvnbackup"}));

    // Keep 0 counts as 1: the newest stays.
    prune_local_backups(folder, 0, "guest");
    // Two matching files were left by the first call, so keeping one removes the 00-02 file and
    // spares 00-03.
    EXPECT_TRUE(fs::exists(folder / "corvane-guest-2026-01-01_00-03.cvnbackup"));
    EXPECT_FALSE(fs::exists(folder / "corvane-guest-2026-01-01_00-02.cvnbackup"));
}

TEST_F(LocalBackupFolder, DiscardDeletesWhenThereIsNoTrash) {
    // A trash that cannot be made (its place is a file) leaves deleting as the way out.
    put_file(dir / "share" / "Trash", "not a folder");
    const fs::path file = put("corvane-guest-2026-01-01_00-00.cvnbackup", 1h);
    discard_backup_file(file);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LocalBackupFolder, ListingNewestFirstTellingAccountsApart) {
    // Three bytes, so that the size reported for this entry can be told from the one-byte files.
    put("corvane-guest-2026-01-01_00-00.cvnbackup", 3h, "abc");
    put("corvane-guest-2-2026-01-01_00-00.cvnbackup", 1h);
    put("corvane-guest-2026-01-01_00-01.cvnbackup", 2h);
    put("copy.cvnbackup", 4h);
    // This file and the text file are the newest of all and would head the list if the extension
    // were not checked.
    put("corvane-guest-2026-01-01_00-02.cvnbackup.part", 0s);
    put("notes.txt", 0s);

    const nlohmann::json files = list_backup_files(folder, "guest");
    ASSERT_EQ(files.size(), 4u) << files.dump();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f["name"]);
    // The order follows the modification times of 1, 2, 3 and 4 hours, not the names. A renamed
    // copy and another account's file are listed too, just not marked as mine.
    EXPECT_EQ(names, (std::vector<std::string>{"corvane-guest-2-2026-01-01_00-00.cvnbackup",
                                                "corvane-guest-2026-01-01_00-01.cvnbackup",
                                                "corvane-guest-2026-01-01_00-00.cvnbackup", "copy.cvnbackup"}));
    EXPECT_EQ(files[0]["mine"], false);
    EXPECT_EQ(files[1]["mine"], true);
    EXPECT_EQ(files[3]["mine"], false);
    EXPECT_EQ(files[2]["size"], 3);
    EXPECT_EQ(files[2]["file"], (folder / "corvane-guest-2026-01-01_00-00.cvnbackup").string());
    EXPECT_GT(files[0]["when"].get<int64_t>(), files[1]["when"].get<int64_t>());

    // A missing folder is an error and not an empty list, so a caller can tell it from a folder
    // without backups.
    EXPECT_THROW(list_backup_files(dir / "missing", "guest"), Error);
}

TEST(CloudUploadPieces, FourMebibytePiecesAndEscapedIds) {
    struct Case {
        uint64_t size, pieces;
    };
    // The count rounds up: 4'194'305 bytes is one byte over a full piece and needs a second, while
    // 8'388'608 fills exactly two. No bytes means no pieces.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{4'194'304, 1}, Case{4'194'305, 2}, Case{8'388'608, 2}})
        EXPECT_EQ(upload_piece_count(c.size), c.pieces) << c.size;

    // A raw & or = in the id would be read as the start of another parameter, and a raw + as a
    // space. Letters, digits and ~ _ . - stay as they are.
    EXPECT_EQ(upload_piece_url("http://h/account/", "a b/c+d&i=9~_.-", 3),
              "http://h/account/backup.php?op=part&id=a%20b%2Fc%2Bd%26i%3D9~_.-&i=3");
    EXPECT_EQ(upload_piece_url("http://h/account/", "", 0), "http://h/account/backup.php?op=part&id=&i=0");
}

}  // namespace
}  // namespace corvane::test
