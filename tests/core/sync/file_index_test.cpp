/*
 * Checks the steps that decide which data two computers exchange. file_index turns an account
 * folder into entries of path, time, size and hash; plan_pull_push compares such entries, chat
 * digests and tombstones of two sides; memory_lines_to_append works out what a memory file gains
 * from the other copy. The index tests put files into an account folder, while the plan tests use
 * manifests written by hand and touch no disk. Memory files run through all three: they hash by
 * their lines, go both ways when they differ, and merge by appending.
 */
#include "core/sync/file_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/housekeeping/tombstones.hpp"
#include "core/sync/account_files.hpp"

namespace corvane {
namespace {

using test::AccountFiles;

// Keeps the order of the entries, so comparing the result with a list checks the sorting as well.
std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const FileEntry& e : entries) out.push_back(e.path);
    return out;
}

TEST(FileIndex, ListsTheSyncedRootsOnlySortedByPath) {
    AccountFiles a;
    // The paths go in unsorted. Among those left out, names starting with a dot are skipped at any
    // depth, be it a file or a folder on the way, and so is a name ending in "~". "agents.md" only
    // begins like the root "agents", so a plain prefix test without the slash would let it in.
    for (const char* p : {"skills/s/skill.md", "agents/b/prompt.md", "agents/a/prompt.md", "team-memory.md",
                          "defaults.json", "services.json", "sessions/c1/picture.png", "tombstones/t.json",
                          "trash/i1/item.json",
                          // never travel
                          "config.toml", "secrets.toml", "mossgate.db", "other/x.md", "agents/a/notes.md~",
                          "agents/a/.env", "agents/.git/config", "skills/s/.cache/x", "agents.md"})
        a.put(p, "x");
    EXPECT_EQ(paths_of(file_index(a.dir)),
              (std::vector<std::string>{"agents/a/prompt.md", "agents/b/prompt.md", "defaults.json", "services.json",
                                        "sessions/c1/picture.png", "skills/s/skill.md", "team-memory.md",
                                        "tombstones/t.json", "trash/i1/item.json"}));
}

TEST(FileIndex, AnEntryCarriesTimeSizeAndHash) {
    AccountFiles a;
    // The time is in milliseconds since the epoch; the odd 123 at its end shows that the index
    // does not round to whole seconds.
    a.put("agents/a/prompt.md", "abc", 1'700'000'000'123);
    const std::vector<FileEntry> index = file_index(a.dir);
    // Stops the test before index[0] is read from an empty list.
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0], (FileEntry{"agents/a/prompt.md", 1'700'000'000'123, 3,
                                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
}

// A link is tried at each place the walk can meet one: a file inside an agent's folder, a folder
// below a root, a root folder itself and a root that is a single file. The target folder holds a
// real file, so following a link would show up as an extra path.
TEST(FileIndex, NoLinkIsListedOrWalkedThrough) {
    AccountFiles a;
    write_file(a.outside / "secret.txt", "outside");
    a.put("agents/a/prompt.md", "kept");
    a.link("agents/a/link.md", a.outside / "secret.txt");
    a.link("agents/linked", a.outside);
    a.link("skills", a.outside);
    a.link("team-memory.md", a.outside / "secret.txt");
    EXPECT_EQ(paths_of(file_index(a.dir)), (std::vector<std::string>{"agents/a/prompt.md"}));
}

// One byte over the limit drops the file from the index altogether; it is not listed with a cut
// size.
TEST(FileIndex, SizeLimitIncludesExactly64MiB) {
    AccountFiles a;
    a.put_sparse("agents/a/at-limit.bin", kMaxSyncedFileBytes);
    a.put_sparse("agents/a/over-limit.bin", kMaxSyncedFileBytes + 1);
    const std::vector<FileEntry> index = file_index(a.dir);
    ASSERT_EQ(paths_of(index), (std::vector<std::string>{"agents/a/at-limit.bin"}));
    EXPECT_EQ(index[0].size, kMaxSyncedFileBytes);
}

// The tombstone covers its folder up to and including its own time: a file changed at t is hidden,
// one changed at t + 1 is listed. "agents/bobby" is older still but stays, since the match must
// end at a folder border and not inside a name.
TEST(FileIndex, AFolderTombstoneHidesFilesNotChangedSince) {
    AccountFiles a;
    const int64_t t = 1'700'000'000'000;
    write_tombstone(a.dir, Tomb{"t1", "agents/bob", "deleted", t, std::nullopt});
    a.put("agents/bob/prompt.md", "old", t);
    a.put("agents/bob/later.md", "new", t + 1);
    a.put("agents/bobby/prompt.md", "other agent", t - 5);
    const std::vector<std::string> paths = paths_of(file_index(a.dir));
    // Single paths are counted instead of comparing the whole list, so other entries in the index
    // do not matter here.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "agents/bob/prompt.md"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "agents/bob/later.md"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "agents/bobby/prompt.md"), 1);
}

TEST(FileIndex, EmptyOrMissingAccountGivesNothing) {
    AccountFiles a;
    EXPECT_TRUE(file_index(a.dir).empty());
    // A folder that does not exist gives an empty index, not an exception.
    EXPECT_TRUE(file_index(a.dir / "missing").empty());
}

TEST(FileIndex, MemoryFilesHashByTheirSetOfLines) {
    // The hash of a memory file is as long as an ordinary one but starts with "m", which is no hex
    // digit, so it cannot equal a hash written in hex.
    const std::string ab = content_hash("team-memory.md", "a\nb\n");
    EXPECT_EQ(ab.size(), 64u);
    EXPECT_EQ(ab[0], 'm');
    // Order, repeats, blank lines and a missing last line break do not change the hash: both texts
    // come down to the set {a, b}. Lines of only spaces or tabs count as blank too.
    EXPECT_EQ(content_hash("agents/x/memory.md", "b\n\na\na"), ab);
    EXPECT_EQ(content_hash("team-memory.md", "  \nb\n\t\na\n"), ab);
    // Lines are compared exactly, so the "\r" makes "a\r" a different line from "a".
    EXPECT_NE(content_hash("team-memory.md", "a\r\nb\n"), ab);
    // An ordinary file hashes its bytes, whatever its lines.
    EXPECT_NE(content_hash("agents/x/memory.md.bak", "a\nb\n"), content_hash("agents/x/notes.md", "b\na\n"));
    EXPECT_EQ(content_hash("agents/x/notes.md", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    AccountFiles a;
    a.put("agents/x/memory.md", "b\n\na\na");
    // The byte 0xff never occurs in UTF-8. A memory file that is not valid text is left out of the
    // index, not hashed by its bytes.
    a.put("agents/y/memory.md", std::string("bad \xff byte\n"));
    const std::vector<FileEntry> index = file_index(a.dir);
    ASSERT_EQ(paths_of(index), (std::vector<std::string>{"agents/x/memory.md"}));
    EXPECT_EQ(index[0].hash, ab);
}

// A file whose settled version was read before is not read again; a change to it, a link or nothing
// in its place, or a version too fresh to vouch for itself sends the walk back to the disk.
TEST(FileIndex, KeptHashesStandForFilesNotChangedSince) {
    AccountFiles a;
    a.put("agents/a/memory.md", "b\na\n");
    a.put("agents/a/prompt.md", "abc", 1'700'000'000'123);
    a.put("skills/s/skill.md", "s");
    // The walk takes this as the current time. With the real time, the files just written could be
    // too fresh for their hashes to be kept, and the count of 3 below would fail.
    const auto later = std::chrono::system_clock::now() + std::chrono::seconds(30);  // all settled by then
    FileHashCache cache;
    EXPECT_EQ(file_index(a.dir, cache, later), file_index(a.dir));
    ASSERT_EQ(cache.kept()->size(), 3u);

    // What is kept is what the next walk gives for that version, as a changed kept hash shows.
    auto changed = std::make_shared<FileHashCache::Map>(*cache.kept());
    // No content hashes to "kept", so meeting this value in the next index proves that the file
    // was not read again. The change is made on a copy, which then replaces the kept map.
    changed->at("agents/a/prompt.md").hash = "kept";
    cache.keep(changed);
    EXPECT_EQ(file_index(a.dir, cache, later)[1].hash, "kept");

    // The same size and modification time, other bytes: the change time moved.
    a.put("agents/a/prompt.md", "xyz", 1'700'000'000'123);
    // The cache still holds the false hash for this path, so the right one can only come from
    // reading the file anew.
    std::vector<FileEntry> index = file_index(a.dir, cache, later);
    EXPECT_EQ(index, file_index(a.dir));
    EXPECT_EQ(index[1].hash, content_hash("agents/a/prompt.md", "xyz"));

    std::filesystem::remove(a.dir / "agents/a/memory.md");
    write_file(a.outside / "memory.md", "b\na\n");
    // The link leads to the same bytes the file had, so only noticing the link itself keeps the
    // old hash from being used.
    a.link("agents/a/memory.md", a.outside / "memory.md");
    std::filesystem::remove(a.dir / "skills/s/skill.md");
    // Taken before the file is written, so to the walk below new.md is not settled yet: it is
    // listed with its right hash, but that hash is not kept.
    const auto before = std::chrono::system_clock::now();
    a.put("agents/b/new.md", "new");
    index = file_index(a.dir, cache, before);
    EXPECT_EQ(paths_of(index), (std::vector<std::string>{"agents/a/prompt.md", "agents/b/new.md"}));
    EXPECT_EQ(index[1].hash, content_hash("agents/b/new.md", "new"));
    // The kept map must also lose paths that are gone or became links, or it would hold hashes for
    // files no longer indexed.
    EXPECT_EQ(cache.kept()->count("agents/a/memory.md") + cache.kept()->count("skills/s/skill.md") +
                  cache.kept()->count("agents/b/new.md"),
              0u);
}

// The node name serves as id and name both. Peers pass "there", so a request that names the wrong
// side in its from field is caught.
Manifest manifest(std::vector<FileEntry> files, std::vector<SessionDigest> chats = {},
                  std::vector<Tombstone> tombs = {}, std::string node = "here") {
    return Manifest{Hello{node, node, {}, ""}, std::move(files), std::move(chats), std::move(tombs)};
}

TEST(SyncPlan, FilesGoTheWayOfTheNewerCopyAndMemoryBothWays) {
    // Equal hashes mean nothing to do, even with times 5 and 1. Different hashes with equal times
    // move nothing either, as neither copy is newer. Memory files ignore the times. Both lists are
    // out of order on purpose of the check that the plan comes out sorted by path.
    const Manifest own = manifest({{"agents/a/both-same.md", 5, 1, "h1"},
                                   {"agents/a/equal-time.md", 5, 1, "h1"},
                                   {"agents/a/memory.md", 5, 1, "m1"},
                                   {"agents/a/newer-here.md", 9, 1, "h1"},
                                   {"agents/a/newer-there.md", 5, 1, "h1"},
                                   {"z-only-here.md", 1, 1, "h"},
                                   {"b-only-here.md", 1, 1, "h"}});
    const Manifest peer = manifest({{"agents/a/newer-there.md", 9, 1, "h2"},
                                    {"agents/a/newer-here.md", 5, 1, "h2"},
                                    {"agents/a/memory.md", 5, 1, "m2"},
                                    {"agents/a/equal-time.md", 5, 1, "h2"},
                                    {"agents/a/both-same.md", 1, 1, "h1"},
                                    {"agents/a/only-there.md", 1, 1, "h"}},
                                   {}, {}, "there");
    const auto [pull, push] = plan_pull_push(own, peer);
    EXPECT_EQ(pull.files,
              (std::vector<std::string>{"agents/a/memory.md", "agents/a/newer-there.md", "agents/a/only-there.md"}));
    EXPECT_EQ(push.files,
              (std::vector<std::string>{"agents/a/memory.md", "agents/a/newer-here.md", "b-only-here.md", "z-only-here.md"}));
    // Both requests name this side as the sender, the push as well as the pull.
    EXPECT_EQ(pull.from, own.node);
    EXPECT_EQ(push.from, own.node);
}

TEST(SyncPlan, ChatsFollowUpdatedAtMessagesBothWaysAndTombstones) {
    // A chat's row and its messages are planned apart. "more-msgs-there" has equal dates but 2
    // messages against 3, so only messages travel, and both ways; "newer-there" has the same
    // messages and a later date, so only its row is pulled. A chat on one side alone needs both,
    // unless the other side has a tombstone for it.
    const Manifest own = manifest({},
                                  {{"same", "2026-01-01", 2, "t2"},
                                   {"more-msgs-there", "2026-01-01", 2, "t2"},
                                   {"newer-here", "2026-03-01", 2, "t2"},
                                   {"newer-there", "2026-01-01", 2, "t2"},
                                   {"only-here", "2026-01-01", 1, "t1"},
                                   {"deleted-there", "2026-01-01", 1, "t1"}},
                                  {{"deleted-here", "2026-02-01"}});
    const Manifest peer = manifest({},
                                   {{"same", "2026-01-01", 2, "t2"},
                                    {"more-msgs-there", "2026-01-01", 3, "t3"},
                                    {"newer-here", "2026-01-01", 2, "t2"},
                                    {"newer-there", "2026-02-01", 2, "t2"},
                                    {"only-there", "2026-01-01", 1, "t1"},
                                    {"deleted-here", "2026-01-01", 1, "t1"}},
                                   {{"deleted-there", "2026-02-01"}}, "there");
    const auto [pull, push] = plan_pull_push(own, peer);
    EXPECT_EQ(pull.sessions, (std::vector<std::string>{"newer-there", "only-there"}));
    EXPECT_EQ(pull.messages_for, (std::vector<std::string>{"more-msgs-there", "only-there"}));
    EXPECT_EQ(push.sessions, (std::vector<std::string>{"newer-here", "only-here"}));
    EXPECT_EQ(push.messages_for, (std::vector<std::string>{"more-msgs-there", "only-here"}));
}

// The folder of a chat deleted on either side travels neither way; a chat whose id merely begins
// with a deleted one's is not touched.
TEST(SyncPlan, FilesOfAChatDeletedOnEitherSideStayWhereTheyAre) {
    // Neither manifest lists any chat, so the tombstones alone hold the files back. One side's
    // tombstone works in both directions: a.txt is not pushed and e.txt is not pulled, though only
    // this side deleted "gone-here". The peer's bare path "sessions/gone-here" is held back like
    // the files below it.
    const Manifest own = manifest({{"sessions/gone-here/files/a.txt", 5, 1, "h1"},
                                   {"sessions/gone-there/files/b.txt", 5, 1, "h1"},
                                   {"sessions/gone-herex/files/c.txt", 5, 1, "h1"},
                                   {"sessions/kept/files/d.txt", 5, 1, "h1"}},
                                  {}, {{"gone-here", "2026-02-01"}});
    const Manifest peer = manifest({{"sessions/gone-here/files/e.txt", 5, 1, "h2"},
                                    {"sessions/gone-there/files/f.txt", 5, 1, "h2"},
                                    {"sessions/gone-here", 5, 1, "h2"},
                                    {"sessions/kept/files/g.txt", 5, 1, "h2"}},
                                   {}, {{"gone-there", "2026-02-01"}}, "there");
    const auto [pull, push] = plan_pull_push(own, peer);
    EXPECT_EQ(pull.files, std::vector<std::string>{"sessions/kept/files/g.txt"});
    EXPECT_EQ(push.files, (std::vector<std::string>{"sessions/gone-herex/files/c.txt", "sessions/kept/files/d.txt"}));
}

// Only ever an addition: what is here stays byte for byte, blank lines included.
TEST(MemoryMerge, AppendsNewNonBlankLinesInTheirOrder) {
    struct Case {
        std::string local, incoming, added;
    } cases[] = {
        {"x\ny\n\n\n", "y\nz\n  \nz", "z\n"},
        {"", "q", "q\n"},
        {"", "", ""},
        {"", " \n\n", ""},
        {"a", "", ""},
        {"a", "a\nb", "\nb\n"},
        {"a\r\nb\n", "a\nb\n", "a\n"},  // exact lines: "a\r" is not "a"
        {"keep me  \n", "keep me\n", "keep me\n"},
    };
    // The result is only the text to append. "a" with "a\nb" gives "\nb\n": the leading break
    // closes the unfinished last line, which would otherwise become "ab". In the first row "z"
    // comes twice but is added once, and "y" is there already.
    for (const Case& c : cases)
        EXPECT_EQ(memory_lines_to_append(c.local, c.incoming), c.added) << c.local << "|" << c.incoming;
}

}  // namespace
}  // namespace corvane
