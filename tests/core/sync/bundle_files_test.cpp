#include "core/sync/bundle_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/restore.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "core/sync/account_files.hpp"
#include "core/sync/file_index.hpp"
#include "core/team/services.hpp"
#include "support/error_of.hpp"
#include "support/plain_file_rights.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::AccountFiles;

constexpr int64_t kT = 1'700'000'000'000;
// Tombstones of now: the clean-up drops tombstone files older than half a year, and a tombstone
// from further ahead than another computer's clock may be counts for nothing.
const int64_t kLater = now_millis();

FileData data(std::string path, std::string_view bytes, int64_t mtime_ms = kT) {
    return FileData{std::move(path), mtime_ms, base64_encode(bytes)};
}

using Notes = std::vector<std::string>;

TEST(ApplyBundleFiles, WritesOnlySafePathsUnderTheSyncedRoots) {
    AccountFiles a;
    const FilesApplied applied =
        apply_bundle_files(a.dir, {data("../secrets.toml", "x"), data("/etc/passwd", "x"), data("config.toml", "x"),
                                   data("agents\\x\\prompt.md", "x"), data("agents/./x", "x"), data("agentsx/y", "x"),
                                   data("agents/x/prompt.md", "hello", kT + 7)});
    EXPECT_EQ(applied.count, 1u);
    EXPECT_EQ(applied.notes, Notes{"agents/x/prompt.md"});
    EXPECT_EQ(a.read("agents/x/prompt.md"), "hello");
    EXPECT_EQ(AccountFiles::mtime_ms(a.dir / "agents/x/prompt.md"), kT + 7);
    EXPECT_FALSE(fs::exists(a.temp.path() / "secrets.toml"));
    EXPECT_FALSE(fs::exists(a.dir / "config.toml"));
    EXPECT_FALSE(fs::exists(a.dir / "agentsx"));
}

TEST(ApplyBundleFiles, AStaleCopyNeverReplacesANewerEdit) {
    struct Case {
        const char* name;
        std::optional<std::string> local;  // nothing: no file here
        int64_t local_ms;
        std::string incoming;
        int64_t incoming_ms;
        bool written;
    } cases[] = {
        {"missing here", std::nullopt, 0, "new", kT, true},
        {"older here", "old", kT - 1, "new", kT, true},
        {"newer here", "mine", kT + 1, "new", kT, false},
        {"same time, other bytes", "mine", kT, "new", kT, true},
        {"same time, same bytes", "same", kT, "same", kT, false},
    };
    for (const Case& c : cases) {
        AccountFiles a;
        if (c.local) a.put("agents/a/f.md", *c.local, c.local_ms);
        const FilesApplied applied = apply_bundle_files(a.dir, {data("agents/a/f.md", c.incoming, c.incoming_ms)});
        EXPECT_EQ(applied.count, c.written ? 1u : 0u) << c.name;
        EXPECT_EQ(a.read("agents/a/f.md"), c.written ? c.incoming : *c.local) << c.name;
        EXPECT_EQ(AccountFiles::mtime_ms(a.dir / "agents/a/f.md"), c.written ? c.incoming_ms : c.local_ms) << c.name;
    }
}

// Two applies at once carrying one file in two versions (a peer's push during this computer's own
// pull): the newer copy is what stays, whichever starts first.
TEST(ApplyBundleFiles, TwoAppliesAtOnceLeaveTheNewerCopy) {
    AccountFiles a;
    for (int round = 0; round < 50; ++round) {
        a.put("agents/a/f.md", "old", kT);
        std::barrier start(2);
        auto apply = [&](std::string bytes, int64_t mtime_ms) {
            start.arrive_and_wait();
            apply_bundle_files(a.dir, {data("agents/a/f.md", bytes, mtime_ms)});
        };
        std::thread older(apply, "older", kT + 100);
        apply("newer", kT + 200);
        older.join();
        ASSERT_EQ(a.read("agents/a/f.md"), "newer") << "round " << round;
        ASSERT_EQ(AccountFiles::mtime_ms(a.dir / "agents/a/f.md"), kT + 200) << "round " << round;
    }
}

TEST(ApplyBundleFiles, ATimeThatCannotBeKeptIsNoted) {
    AccountFiles a;
    const FilesApplied applied = apply_bundle_files(a.dir, {data("agents/a/old.md", "x", -1500)});
    EXPECT_EQ(applied.notes, Notes{"agents/a/old.md (its time could not be kept: 0 instead of -1500)"});
    EXPECT_EQ(a.read("agents/a/old.md"), "x");
}

TEST(ApplyBundleFiles, MemoryFilesAreMergedByLinesNeverReplaced) {
    AccountFiles a;
    a.put("team-memory.md", "x\ny\n", kT + 100);
    a.put("agents/a/memory.md", "one\n", kT + 100);
    const FilesApplied applied =
        apply_bundle_files(a.dir, {data("team-memory.md", "y\nz\n"), data("agents/a/memory.md", "one\ntwo"),
                                   data("agents/a/memory.md.bak", "whole"), data("agents/b/memory.md", "fresh\n")});
    EXPECT_EQ(applied.notes, (Notes{"team-memory.md (memory lines added)", "agents/a/memory.md (memory lines added)",
                                    "agents/a/memory.md.bak", "agents/b/memory.md (memory lines added)"}));
    EXPECT_EQ(a.read("team-memory.md"), "x\ny\nz\n");
    EXPECT_EQ(a.read("agents/a/memory.md"), "one\ntwo\n");
    EXPECT_EQ(a.read("agents/a/memory.md.bak"), "whole");
    EXPECT_EQ(a.read("agents/b/memory.md"), "fresh\n");

    // Nothing new: nothing written, nothing noted.
    EXPECT_EQ(apply_bundle_files(a.dir, {data("team-memory.md", "z\nx\n")}).count, 0u);
}

// A line this computer appends while a merge runs stays: here an append whose descriptor was
// opened before the merge writes after it.
TEST(ApplyBundleFiles, AMemoryMergeKeepsWhatIsAppendedHereMeanwhile) {
    for (const std::string path : {"agents/a/memory.md", "team-memory.md"}) {
        SCOPED_TRACE(path);
        AccountFiles a;
        const fs::path file = a.put(path, "mine\n");
        unique_fd appending(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(appending);
        EXPECT_EQ(apply_bundle_files(a.dir, {data(path, "theirs\n")}).count, 1u);
        write_all(appending.get(), "late\n");
        appending.close();
        EXPECT_EQ(a.read(path), "mine\ntheirs\nlate\n");
    }
}

TEST(ApplyBundleFiles, ServicesAreMergedEntryByEntry) {
    AccountFiles a;
    const std::string received = services_to_text({{"gone", ServiceEntry{5, true, std::nullopt, std::nullopt}}});
    const FilesApplied applied = apply_bundle_files(a.dir, {data("services.json", received)});
    EXPECT_EQ(applied.notes, Notes{"services.json (services merged)"});
    EXPECT_EQ(services_from_json_text(a.read("services.json")).count("gone"), 1u);
    // The same text again changes nothing.
    EXPECT_EQ(apply_bundle_files(a.dir, {data("services.json", received)}).count, 0u);
}

// A memory file or services.json that is here but cannot be read is never merged as if it were
// empty: the job fails with the file system's text and the file keeps its bytes.
TEST(ApplyBundleFiles, AMergedFileThatCannotBeReadHereIsLeftAsItIs) {
    const std::string services_here = services_to_text({{"mine", ServiceEntry{5, true, std::nullopt, std::nullopt}}});
    const std::string services_sent = services_to_text({{"theirs", ServiceEntry{6, true, std::nullopt, std::nullopt}}});
    struct Case {
        std::string path;
        std::string here;
        std::string sent;
    } cases[] = {
        {"team-memory.md", "mine\n", "theirs\n"},
        {"agents/a/memory.md", "mine\n", "theirs\n"},
        {"services.json", services_here, services_sent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AccountFiles a;
        const fs::path file = a.put(c.path, c.here, kT);
        fs::permissions(file, fs::perms::none);  // cannot be opened by a user without root's rights
        {
            test::PlainFileRights plain;
            EXPECT_EQ(test::error_of([&] { apply_bundle_files(a.dir, {data(c.path, c.sent, kT + 1)}); }),
                      "Permission denied");
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(a.read(c.path), c.here);
    }
}

// A services.json here whose text does not read (a hand edit) is kept beside it before the
// received entries take its place.
TEST(ApplyBundleFiles, AServicesFileThatDoesNotReadHereIsSetAsideBeforeTheMerge) {
    AccountFiles a;
    const std::string here = "{\"services\": {\"mine\": {\"changed\": 5, \"removed\": true},}}";
    a.put("services.json", here, kT);
    const std::string sent = services_to_text({{"theirs", ServiceEntry{6, true, std::nullopt, std::nullopt}}});
    EXPECT_EQ(apply_bundle_files(a.dir, {data("services.json", sent, kT + 1)}).notes,
              Notes{"services.json (services merged)"});
    EXPECT_EQ(a.read("services.json.unreadable"), here);
    EXPECT_EQ(services_from_json_text(a.read("services.json")).count("theirs"), 1u);
}

TEST(ApplyBundleFiles, ATombstoneInTheBundleComesFirstAndRefusesTheFile) {
    AccountFiles a;
    const Tomb tomb{"t1", "agents/bob", "deleted", kLater, std::nullopt};
    const FilesApplied applied = apply_bundle_files(
        a.dir, {data("agents/bob/prompt.md", "back again", kLater), data("agents/al/prompt.md", "al", kT),
                data("tombstones/t1.json", tomb_text(tomb), kT)});
    EXPECT_EQ(applied.notes, (Notes{"tombstones/t1.json", "agents/al/prompt.md"}));
    EXPECT_FALSE(fs::exists(a.dir / "agents/bob/prompt.md"));
    EXPECT_EQ(read_tombstones(a.dir), (ActiveTombs{{"agents/bob", kLater}}));
}

TEST(ApplyBundleFiles, NoLinkIsWrittenThrough) {
    AccountFiles a;
    write_file(a.outside / "target.md", "outside");
    a.link("agents/linked", a.outside);                       // a link as a parent folder
    a.link("agents/a/prompt.md", a.outside / "target.md");  // a link as the file
    a.link("agents/a/memory.md", a.outside / "target.md");  // a link as a memory file
    a.link("skills", a.outside);                              // a link as a root
    const FilesApplied applied =
        apply_bundle_files(a.dir, {data("agents/linked/prompt.md", "in"), data("agents/a/prompt.md", "in"),
                                   data("agents/a/memory.md", "in"), data("skills/s/skill.md", "in")});
    EXPECT_EQ(applied.count, 0u);
    EXPECT_EQ(read_file(a.outside / "target.md"), "outside");
    EXPECT_EQ(std::distance(fs::directory_iterator(a.outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(a.dir / "agents/a/prompt.md"));
}

TEST(ApplyBundleFiles, BadBase64EndsTheJobAndKeepsTheFilesBefore) {
    AccountFiles a;
    write_tombstone(a.dir, Tomb{"t1", "agents/gone", "purged", kLater, std::nullopt});
    a.put("agents/gone/prompt.md", "covered", kT);
    const std::vector<FileData> files{data("agents/a/one.md", "1"), FileData{"agents/a/two.md", kT, "!!!"},
                                      data("agents/a/three.md", "3")};
    try {
        apply_bundle_files(a.dir, files);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("agents/a/two.md: invalid base64")) << e.what();
    }
    EXPECT_EQ(a.read("agents/a/one.md"), "1");
    EXPECT_FALSE(fs::exists(a.dir / "agents/a/three.md"));
    // The clean-up did not run either.
    EXPECT_TRUE(fs::exists(a.dir / "agents/gone/prompt.md"));
}

TEST(ApplyBundleFiles, AnEmptyBundleStillCleansUp) {
    AccountFiles a;
    write_tombstone(a.dir, Tomb{"t1", "agents/gone", "purged", kLater, std::nullopt});
    a.put("agents/gone/prompt.md", "covered", kT);
    EXPECT_EQ(apply_bundle_files(a.dir, {}).count, 0u);
    EXPECT_FALSE(fs::exists(a.dir / "agents/gone/prompt.md"));
}

// An account with a chat store and the agent Ada, for the files of agents deleted and restored here.
class AgentFolderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        engine = load_engine(resolve_data_folder(dir.path()));
        paths = engine->app_paths;
        account = paths.account_dir;
        AgentSpec spec;
        spec.name = "Ada";
        create_agent(paths, "ada", spec, std::string("Be kind."));
    }
    Item trash_ada() { return trash_agent(paths, engine->chat_store, "ada", AgentDelete{}); }

    TempDir dir;
    std::shared_ptr<EngineState> engine;
    AppPaths paths;
    fs::path account;
};

// A peer's copies edited after the agent was deleted here (that computer was not yet told) do not
// bring it back holding only those files while it is in the trash here; once restored, it takes
// them in.
TEST_F(AgentFolderFiles, AnAgentInTheTrashHereTakesNoFilesUntilRestored) {
    const Item item = trash_ada();
    const int64_t edited = now_millis() + 3'600'000;  // after the deletion, and after the restore
    const std::vector<FileData> edits = {data("agents/ada/agent.toml", "name = \"Ada\"\nrole = \"edited\"\n", edited),
                                         data("agents/ada/memory.md", "tea\n", edited),
                                         data("agents/ada/projects/p/notes.md", "p", edited)};
    EXPECT_EQ(apply_bundle_files(account, edits).notes, Notes{});
    EXPECT_FALSE(exists_itself(account / "agents" / "ada"));
    EXPECT_TRUE(scan_agents(paths).empty());

    restore_trash_item(paths, engine->chat_store, item.id);
    EXPECT_EQ(apply_bundle_files(account, edits).notes,
              (Notes{"agents/ada/agent.toml", "agents/ada/memory.md (memory lines added)", "agents/ada/projects/p/notes.md"}));
    const AgentEntry ada = load_agent(paths, "ada");
    EXPECT_EQ(ada.spec.role, "edited");
    EXPECT_EQ(read_file(ada.dir / "prompt.md"), "Be kind.");
}

// An agent deleted here while an apply runs is not made again by the copy of its settings from
// before the deletion that the apply comes to afterwards. The apply is held at the team memory, whose
// append lock the test holds, from its opening of that file until the deletion is done.
TEST_F(AgentFolderFiles, AnAgentDeletedWhileAnApplyRunsIsNotMadeAgain) {
    const fs::path spec_file = account / "agents" / "ada" / "agent.toml";
    const std::string mine = read_file(spec_file);
    test::AccountFiles::set_mtime(spec_file, kT - 1);  // older than the peer's copy
    const fs::path team_memory = account / "team-memory.md";
    write_file(team_memory, "");
    unique_fd held(::open(team_memory.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    lock_for_appending(held.get());
    unique_fd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), team_memory.c_str(), IN_OPEN), 0);

    FilesApplied applied;
    std::future<void> done = std::async(std::launch::async, [&] {
        applied = apply_bundle_files(account, {data("team-memory.md", "theirs\n"),
                                               data("agents/ada/agent.toml", "name = \"Ada\"\nrole = \"before\"\n", kT)});
    });
    pollfd opened{watch.get(), POLLIN, 0};
    while (::poll(&opened, 1, 0) == 0 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        std::this_thread::yield();
    const Item item = trash_ada();
    held.close();  // lets the merge go on
    done.get();

    EXPECT_EQ(applied.notes, Notes{"team-memory.md (memory lines added)"});
    EXPECT_FALSE(exists_itself(account / "agents" / "ada"));
    EXPECT_EQ(read_file(trash_dir(account) / item.id / "files" / "agents" / "ada" / "agent.toml"), mine);
}

TEST(ReadBundleFiles, ServesOnlyWhatTheIndexWouldList) {
    AccountFiles a;
    write_file(a.outside / "secret.txt", "outside");
    a.put("agents/a/prompt.md", "prompt", kT + 3);
    a.put("skills/s/skill.md", "skill", kT);
    a.put("secrets.toml", "key = 1");
    a.put("config.toml", "x");
    a.put("agents/a/.env", "x");
    a.put("agents/a/notes.md~", "x");
    a.link("agents/a/link.md", a.outside / "secret.txt");
    a.link("agents/linked", a.outside);
    a.put_sparse("agents/a/big.bin", kMaxSyncedFileBytes + 1);
    write_tombstone(a.dir, Tomb{"t1", "agents/gone", "deleted", kT, std::nullopt});
    a.put("agents/gone/prompt.md", "covered", kT);

    const std::vector<FileData> served = read_bundle_files(
        a.dir, {"skills/s/skill.md", "secrets.toml", "config.toml", "agents/a/.env", "agents/a/notes.md~",
                "agents/a/link.md", "agents/linked/secret.txt", "agents/a/big.bin", "agents/gone/prompt.md",
                "agents/a/missing.md", "skills/none/x.md", "agents/a", "../account/agents/a/prompt.md", "agents/a/prompt.md"});
    EXPECT_EQ(served, (std::vector<FileData>{data("skills/s/skill.md", "skill", kT),
                                             data("agents/a/prompt.md", "prompt", kT + 3)}));
}

// No file of a deleted chat is read for a peer, nor written when one comes.
TEST(BundleFiles, NoFileOfADeletedChatIsReadOrWritten) {
    AccountFiles here, there;
    here.put("sessions/gone/files/a.txt", "a", kT);
    here.put("sessions/kept/files/b.txt", "b", kT);
    const DeletedChats gone{"gone"};
    const std::vector<std::string> paths{"sessions/gone/files/a.txt", "sessions/kept/files/b.txt"};
    EXPECT_EQ(read_bundle_files(here.dir, paths, gone), std::vector<FileData>{data("sessions/kept/files/b.txt", "b")});
    const FilesApplied applied = apply_bundle_files(there.dir, read_bundle_files(here.dir, paths), gone);
    EXPECT_EQ(applied.notes, Notes{"sessions/kept/files/b.txt"});
    EXPECT_FALSE(std::filesystem::exists(there.dir / "sessions/gone"));
}

TEST(BundleFiles, WhatIsReadIsWrittenAlikeOnAnotherComputer) {
    AccountFiles here, there;
    here.put("agents/a/prompt.md", "prompt", kT + 3);
    here.put("agents/a/memory.md", "m1\nm2\n", kT);
    here.put("sessions/c/photo.bin", std::string("\0\xff\x01", 3), kT);
    std::vector<std::string> paths;
    for (const FileEntry& e : file_index(here.dir)) paths.push_back(e.path);
    apply_bundle_files(there.dir, read_bundle_files(here.dir, paths));
    // A memory file arrives merged, at the time of the merge; everything else as it was.
    auto same_but_memory_time = [](std::vector<FileEntry> index) {
        for (FileEntry& e : index)
            if (is_memory_file(e.path)) e.mtime_ms = 0;
        return index;
    };
    EXPECT_EQ(same_but_memory_time(file_index(there.dir)), same_but_memory_time(file_index(here.dir)));
}

}  // namespace
}  // namespace corvane
