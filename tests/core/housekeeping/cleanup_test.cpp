// Purging a trash item and the clean-up that carries the tombstones out on this computer's copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

constexpr int64_t kDay = 86'400'000;

// Writes a file with its parent folders. A negative mtime_ms leaves the time of writing, which
// makes the file newer than the small tombstone times used in these tests.
void put_aged(const fs::path& path, std::string_view text, int64_t mtime_ms = -1) {
    create_dirs(path.parent_path());
    write_file(path, text);
    if (mtime_ms >= 0) {
        // UTIME_OMIT leaves the access time alone. The milliseconds are split into seconds and
        // nanoseconds: 999 becomes 0 s and 999,000,000 ns. This has to follow the write, which
        // would set the time anew.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// Makes a trash item with an empty files folder; its folder name and the id in its record are the
// same.
void add_item(const fs::path& account, const std::string& id, int64_t deleted_at) {
    create_dirs(trash_dir(account) / id / "files");
    write_item(trash_dir(account) / id, Item{id, "skill", id, "", std::nullopt, deleted_at, "s", {}, {}});
}

std::vector<std::string> listed(const fs::path& account) {
    std::vector<std::string> out;
    for (const Item& i : list_trash(account)) out.push_back(i.id);
    return out;
}

TEST(Purge, RefusedIdsChangeNothing) {
    test::TempDir dir;
    add_item(dir.path(), "keep", 1);
    put_aged(dir.path() / "x" / "f.txt", "x");
    // Each of these would be joined to the trash folder's path, so dots and separators of both
    // kinds are refused. "a..b" is refused as well, though it would name a single folder.
    for (const char* id : {"", ".", "..", "a..b", "a/b", "../x", "a\\b", "\\"})
        EXPECT_EQ(test::error_of([&] { purge_trash_item(dir.path(), id); }), "not a trash item") << id;
    // No tombstone may be left by a refused id, so the id has to be checked before anything is
    // written.
    EXPECT_FALSE(exists_itself(dir.path() / "tombstones"));
    EXPECT_EQ(read_file(dir.path() / "x" / "f.txt"), "x");
    EXPECT_EQ(listed(dir.path()), std::vector<std::string>{"keep"});
}

TEST(Purge, RemovesTheItemAndLeavesItsTombstoneAlsoWhenAbsent) {
    test::TempDir dir;
    add_item(dir.path(), "a1", 1);
    put_aged(trash_dir(dir.path()) / "a1" / "files" / "skills" / "s" / "SKILL.md", "x");
    purge_trash_item(dir.path(), "a1");
    purge_trash_item(dir.path(), "elsewhere");  // only another computer holds it
    EXPECT_FALSE(exists_itself(trash_dir(dir.path()) / "a1"));
    // The tombstone's file is named "purge-" and the id, while its path is relative to the account
    // folder.
    const Tomb t = *parse_tomb(read_file(dir.path() / "tombstones" / "purge-a1.json"));
    EXPECT_EQ(t.path, "trash/a1");
    EXPECT_EQ(t.state, "purged");
    // A purged item goes nowhere, so its tombstone names no trash item.
    EXPECT_EQ(t.trash, std::nullopt);
    EXPECT_EQ(parse_tomb(read_file(dir.path() / "tombstones" / "purge-elsewhere.json"))->path, "trash/elsewhere");

    // A link standing at the item's place goes itself; what it points at stays.
    put_aged(dir.path() / "outside" / "keep.txt", "k");
    fs::create_directory_symlink(dir.path() / "outside", trash_dir(dir.path()) / "linked");
    purge_trash_item(dir.path(), "linked");
    EXPECT_FALSE(exists_itself(trash_dir(dir.path()) / "linked"));
    EXPECT_EQ(read_file(dir.path() / "outside" / "keep.txt"), "k");
}

TEST(Cleanup, CarriesOutTheNewestTombstoneOfEachPath) {
    test::TempDir dir;
    const fs::path a = dir.path();
    // Purged elsewhere: files up to its time go, a newer one stays with its folder.
    put_aged(a / "trash" / "p1" / "files" / "old.txt", "o", 999);
    put_aged(a / "trash" / "p1" / "files" / "same.txt", "s", 1000);
    put_aged(a / "trash" / "p1" / "later" / "new.txt", "n", 2000);
    write_tombstone(a, Tomb{"purge-p1", "trash/p1", "purged", 1000, std::nullopt});
    // Deleted elsewhere into item t1: this computer's copy moves into its copy of the item, where a
    // file already there is kept.
    put_aged(a / "agents" / "ada" / "memory.md", "local", 500);
    put_aged(a / "agents" / "ada" / "agent.toml", "local", 500);
    // Written after the deletion at 1000, so it is not part of what was deleted and stays where it
    // is.
    put_aged(a / "agents" / "ada" / "fresh.md", "written after", 5000);
    put_aged(a / "trash" / "t1" / "files" / "agents" / "ada" / "agent.toml", "kept");
    write_tombstone(a, Tomb{"d1", "agents/ada", "deleted", 1000, "t1"});
    // Moved: older files go.
    put_aged(a / "agents" / "leo" / "projects" / "p" / "plan.md", "p", 10);
    write_tombstone(a, Tomb{"m1", "agents/leo/projects/p", "moved", 1000, std::nullopt});
    // Deleted, then restored later: left alone.
    put_aged(a / "skills" / "notes" / "SKILL.md", "n", 10);
    // The file's time, 10, is older than both tombstones, so only the newer "restored" at 200 can
    // save it from the deletion at 100.
    write_tombstone(a, Tomb{"d2", "skills/notes", "deleted", 100, "t2"});
    write_tombstone(a, Tomb{"r2", "skills/notes", "restored", 200, std::nullopt});

    trash_housekeeping(a, 10'000);
    // The emptied "files" folder goes too, while p1 itself stays because "later" still holds a
    // file.
    EXPECT_FALSE(exists_itself(a / "trash" / "p1" / "files"));
    EXPECT_EQ(read_file(a / "trash" / "p1" / "later" / "new.txt"), "n");
    EXPECT_EQ(read_file(a / "trash" / "t1" / "files" / "agents" / "ada" / "memory.md"), "local");
    EXPECT_EQ(read_file(a / "trash" / "t1" / "files" / "agents" / "ada" / "agent.toml"), "kept");
    // The local copy is removed although the item already had a file of that name; the item's
    // "kept" wins and the text "local" is given up.
    EXPECT_FALSE(exists_itself(a / "agents" / "ada" / "agent.toml"));
    EXPECT_EQ(read_file(a / "agents" / "ada" / "fresh.md"), "written after");
    EXPECT_FALSE(exists_itself(a / "agents" / "leo" / "projects" / "p"));
    EXPECT_EQ(read_file(a / "skills" / "notes" / "SKILL.md"), "n");
    // The superseded deletion must not even make a folder for its item.
    EXPECT_FALSE(exists_itself(a / "trash" / "t2"));
}

TEST(Cleanup, NeverActsOutsideTheAccountFolder) {
    test::TempDir root;
    const fs::path a = root.path() / "account", outside = root.path() / "outside";
    // These files have the time 1 and the tombstones 10,000, so age alone would let them go. Only
    // the path checks keep them.
    put_aged(outside / "agents" / "x" / "f.txt", "safe", 1);
    put_aged(outside / "f.txt", "safe", 1);
    create_dirs(a / "agents");
    // Two links lead out of the account: one inside a synced root and one at the top level.
    fs::create_directory_symlink(outside, a / "agents" / "link");
    fs::create_directory_symlink(outside, a / "elsewhere");
    struct Case {
        // The cases try an empty path, a bare slash, "..", backslashes, an absolute path, a link
        // as the last part and a link in the middle. The last two have a good path but a trash id
        // that leads elsewhere.
        std::string path;
        const char* state;
        std::optional<std::string> trash;
    } cases[] = {{"", "purged", {}},
                 {"/", "purged", {}},
                 {"../outside", "purged", {}},
                 {"agents/../../outside", "moved", {}},
                 {"agents/x\\..\\..\\..\\outside", "purged", {}},
                 {"agents/link", "purged", {}},
                 {"agents/link/f.txt", "purged", {}},
                 {"elsewhere/agents/x", "moved", {}},
                 {"elsewhere", "deleted", "t"},
                 {"agents/link", "deleted", "t"},
                 {(outside / "f.txt").string(), "purged", {}},
                 {"skills/s", "deleted", "../../outside"},
                 {"skills/s", "deleted", "a\\..\\b"}};
    put_aged(a / "skills" / "s" / "SKILL.md", "s", 1);
    int n = 0;
    // Each tombstone is stored under its id, so a running number keeps one case from overwriting
    // another.
    for (const auto& c : cases) write_tombstone(a, Tomb{"t" + std::to_string(n++), c.path, c.state, 10'000, c.trash});
    trash_housekeeping(a, 10'000);
    EXPECT_EQ(read_file(outside / "f.txt"), "safe");
    EXPECT_EQ(read_file(outside / "agents" / "x" / "f.txt"), "safe");
    // With a bad trash id the files stay in place; they are not deleted for want of somewhere to
    // move them.
    EXPECT_EQ(read_file(a / "skills" / "s" / "SKILL.md"), "s");
    EXPECT_TRUE(fs::is_symlink(a / "agents" / "link"));
    // Nothing was moved, so no trash folder may have been made along the way.
    EXPECT_FALSE(exists_itself(a / "trash"));
}

TEST(Cleanup, AgesOutItemsAndTombstonesAtTheirLimits) {
    test::TempDir dir;
    const fs::path a = dir.path();
    const int64_t now = 400 * kDay;
    // An item exactly at its limit stays, and one a millisecond older goes. The two tombstones
    // below draw the same line for theirs.
    add_item(a, "thirty", now - kTrashKeepMs);
    add_item(a, "older", now - kTrashKeepMs - 1);
    write_tombstone(a, Tomb{"kept", "skills/a", "restored", now - kTombstoneKeepMs, std::nullopt});
    write_tombstone(a, Tomb{"dropped", "skills/b", "restored", now - kTombstoneKeepMs - 1, std::nullopt});
    // Superseded or not, and whatever its file is called, an old tombstone's file goes.
    write_tombstone(a, Tomb{"superseded", "skills/a", "deleted", 1, "x"});
    // The file name and the id inside differ, and the id would lead out of the folder. The
    // clean-up therefore has to remove the file it read and not one built from the id.
    put_aged(a / "tombstones" / "other-name.json", tomb_text(Tomb{"../../escape", "skills/c", "restored", 1, std::nullopt}));

    trash_housekeeping(a, now);
    EXPECT_EQ(listed(a), std::vector<std::string>{"thirty"});
    EXPECT_FALSE(exists_itself(trash_dir(a) / "older"));
    std::vector<std::string> left;
    for (const fs::path& f : list_dir_sorted(a / "tombstones")) left.push_back(f.filename().string());
    // An item that ages out is purged like one purged by hand, so "older" leaves a tombstone of
    // its own. "thirty" is still there and has none.
    EXPECT_EQ(left, (std::vector<std::string>{"kept.json", "purge-older.json"}));
}

// Only what sync carries can be deleted from elsewhere, and only by a tombstone of a time a clock
// may show: one from further ahead hides and deletes nothing.
TEST(Cleanup, ActsOnlyUnderTheSyncedRootsAndNeverFromAhead) {
    test::TempDir dir;
    const fs::path a = dir.path();
    const int64_t now = 10'000'000;
    int n = 0;
    // None of these lies under a synced root. "agentsx" only begins like "agents", so the root has
    // to match as a whole path component.
    for (const char* path : {"mossgate.db", "mossgate.db-wal", "config.toml", "secrets.toml", "models/m.gguf",
                             "agentsx/f.md"}) {
        put_aged(a / path, "mine", 1);
        write_tombstone(a, Tomb{"t" + std::to_string(n++), path, "purged", now, std::nullopt});
    }
    put_aged(a / "agents" / "in-reach" / "f.md", "x", 1);
    // A tombstone exactly kTombAheadMs ahead still counts; one millisecond more and it does not.
    write_tombstone(a, Tomb{"reach", "agents/in-reach", "purged", now + kTombAheadMs, std::nullopt});
    put_aged(a / "agents" / "ahead" / "f.md", "x", 1);
    write_tombstone(a, Tomb{"ahead", "agents/ahead", "purged", now + kTombAheadMs + 1, std::nullopt});
    // A later tombstone from ahead does not stand over an earlier one of its path either.
    put_aged(a / "skills" / "s" / "SKILL.md", "x", 1);
    write_tombstone(a, Tomb{"gone", "skills/s", "purged", 100, std::nullopt});
    // If this one counted, it would be the newest and the skill would stay. Passed over, it leaves
    // the purge at 100 in force, and the file of time 1 goes.
    write_tombstone(a, Tomb{"back", "skills/s", "restored", std::numeric_limits<int64_t>::max(), std::nullopt});

    trash_housekeeping(a, now);
    for (const char* path : {"mossgate.db", "mossgate.db-wal", "config.toml", "secrets.toml", "models/m.gguf",
                             "agentsx/f.md"})
        EXPECT_EQ(read_file(a / path), "mine") << path;
    EXPECT_FALSE(exists_itself(a / "agents" / "in-reach"));
    EXPECT_EQ(read_file(a / "agents" / "ahead" / "f.md"), "x");
    EXPECT_FALSE(exists_itself(a / "skills" / "s"));
    EXPECT_TRUE(exists_itself(a / "tombstones" / "ahead.json"));  // it counts once its time comes

    // Peer sync's list leaves it out too, at this computer's clock.
    write_tombstone(a, Tomb{"far", "agents/far", "purged", now_millis() + 1'000'000'000, std::nullopt});
    EXPECT_FALSE(is_tombstoned("agents/far/f.md", 1, read_tombstones(a)));
    // This one was ahead of the test's now, but by the real clock its time is long past, so it
    // covers the file.
    EXPECT_TRUE(is_tombstoned("agents/in-reach/f.md", 1, read_tombstones(a)));
}

}  // namespace
}  // namespace corvane
