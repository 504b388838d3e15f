// Recently deleted: tombstones, trash items and their listing, moving files into an item, and the
// operations that put a chat, a skill, a project or an agent into the trash.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/team/memory.hpp"
#include "core/team/projects.hpp"
#include "core/team/skills.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Writes a file with its parent folders and, when mtime_ms is not negative, gives it that time.
// The time is set last, since the write itself would replace it.
void write_dated(const fs::path& path, std::string_view text, int64_t mtime_ms = -1) {
    create_dirs(path.parent_path());
    write_file(path, text);
    if (mtime_ms >= 0) {
        // The access time is left alone. The modification time is split for the system call: 1001
        // ms becomes 1 s and 1,000,000 ns, so the files on either side of a limit of 1000 really
        // differ.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime_ms / 1000, (mtime_ms % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// Shortens the tests' tombstones; without a last argument the tombstone names no trash item, as
// for "restored" or "purged".
Tomb tomb(std::string id, std::string path, std::string state, int64_t ts, std::optional<std::string> trash = {}) {
    return Tomb{std::move(id), std::move(path), std::move(state), ts, std::move(trash)};
}

TEST(Tombstones, NewestOfAPathWinsAndRestoredEndsIt) {
    TempDir dir;
    EXPECT_TRUE(read_tombstones(dir.path()).empty());
    // Both orders are tried. agents/x is deleted at 100 and restored at 200, so it drops out of
    // the list; agents/y is restored at 100 and deleted at 200, so it stays with the time 200.
    write_tombstone(dir.path(), tomb("a", "agents/x", "deleted", 100, "t1"));
    write_tombstone(dir.path(), tomb("b", "agents/x", "restored", 200));
    write_tombstone(dir.path(), tomb("c", "agents/y", "restored", 100));
    write_tombstone(dir.path(), tomb("d", "agents/y", "deleted", 200, "t2"));
    // Broken files, a wrong type and a missing id are passed over; an extra member is fine.
    write_dated(dir.path() / "tombstones" / "broken.json", "{\"id\":");
    write_dated(dir.path() / "tombstones" / "str.json", R"({"id":"s","path":"p","state":"deleted","ts":"5"})");
    write_dated(dir.path() / "tombstones" / "noid.json", R"({"path":"p","state":"deleted","ts":5})");
    write_dated(dir.path() / "tombstones" / "extra.json", R"({"id":"e","path":"skills/s","state":"purged","ts":7,"more":1})");
    // A member given twice makes the file unusable, although a plain JSON parse would let it
    // through. Its path "q" is therefore missing from the list below.
    write_dated(dir.path() / "tombstones" / "twice.json", R"({"id":"t","id":"u","path":"q","state":"deleted","ts":5})");
    EXPECT_EQ(read_tombstones(dir.path()), (ActiveTombs{{"agents/y", 200}, {"skills/s", 7}}));

    // The written file: members in order, two-space indent, trash null when none, no final break.
    EXPECT_EQ(read_file(dir.path() / "tombstones" / "b.json"),
              "{\n  \"id\": \"b\",\n  \"path\": \"agents/x\",\n  \"state\": \"restored\",\n  \"ts\": 200,\n  \"trash\": null\n}");
}

// The active list is kept between reads while the folder stays as it was: a tombstone written or
// removed after a kept read shows at the next one.
TEST(Tombstones, AKeptListFollowsWritesAndRemovals) {
    TempDir dir;
    const fs::path folder = dir.path() / "tombstones";
    write_tombstone(dir.path(), tomb("a", "agents/x", "deleted", 100, "t1"));
    // Waits until the folder's identity reports itself settled. The result is asserted, so a
    // folder that does not settle ends the test here and not with a puzzling comparison later.
    auto settled = [&] {
        return test::eventually([&] {
            auto id = file_identity(folder);
            return id && id->settled;
        });
    };
    ASSERT_TRUE(settled());
    KeptTombstones kept;
    EXPECT_EQ(kept.read(dir.path()), (ActiveTombs{{"agents/x", 100}}));
    EXPECT_EQ(kept.read(dir.path()), (ActiveTombs{{"agents/x", 100}}));  // from what was kept
    // write_tombstone knows nothing of the kept list, so the next read has to notice the change
    // from the folder itself.
    write_tombstone(dir.path(), tomb("b", "agents/y", "deleted", 200, "t2"));
    EXPECT_EQ(kept.read(dir.path()), (ActiveTombs{{"agents/x", 100}, {"agents/y", 200}}));
    ASSERT_TRUE(settled());
    EXPECT_EQ(kept.read(dir.path()), (ActiveTombs{{"agents/x", 100}, {"agents/y", 200}}));
    // Removed directly on disk, again without telling the kept list. agents/x had only this
    // tombstone, so its path leaves the list.
    fs::remove(folder / "a.json");
    EXPECT_EQ(kept.read(dir.path()), (ActiveTombs{{"agents/y", 200}}));
    // Whatever was kept, the answer has to equal a fresh read of the folder.
    EXPECT_EQ(read_tombstones(dir.path()), kept.read(dir.path()));
}

TEST(Tombstones, CoverWholeComponentsUpToTheirTime) {
    // The time is inclusive: 1000 is covered and 1001 is not. "agents/ab" shares letters but not a
    // whole component, and a tombstone does not reach up to its parent "agents".
    const ActiveTombs list{{"agents/a", 1000}};
    struct Case {
        const char* path;
        int64_t mtime;
        bool covered;
    } cases[] = {{"agents/a", 1000, true}, {"agents/a/x.md", 999, true}, {"agents/a/x.md", 1001, false},
                 {"agents/ab/x.md", 1, false}, {"agents", 1, false}};
    for (const auto& c : cases) EXPECT_EQ(is_tombstoned(c.path, c.mtime, list), c.covered) << c.path << " " << c.mtime;
}

TEST(TrashItems, RecordReadsStrictlyAndWritesInOrder) {
    Item item{"i1", "project", "Launch", "ada", "launch", 5, "The project Launch was deleted.", {"agents/ada/projects/launch"}, {}};
    const std::string text = item_text(item);
    EXPECT_EQ(text, "{\n  \"id\": \"i1\",\n  \"kind\": \"project\",\n  \"name\": \"Launch\",\n  \"agent\": \"ada\",\n"
                    "  \"project\": \"launch\",\n  \"deleted_at\": 5,\n  \"summary\": \"The project Launch was deleted.\",\n"
                    "  \"folders\": [\n    \"agents/ada/projects/launch\"\n  ],\n  \"chats\": []\n}");
    // Reading back the written text gives an equal item, so no member is lost on the way to disk
    // and back.
    EXPECT_EQ(parse_item(text), item);
    // project, folders and chats may be missing, an unknown member is passed over, and space
    // around the object does no harm.
    auto minimal = parse_item(R"( {"id":"i","kind":"skill","name":"n","agent":"","deleted_at":1,"summary":"s","x":[]} )");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->project, std::nullopt);
    EXPECT_TRUE(minimal->folders.empty() && minimal->chats.empty());
    // Refused are a missing summary, a time with a fraction, an array in place of an object, and a
    // text that breaks off.
    for (const char* bad : {R"({"id":"i","kind":"k","name":"n","agent":"","deleted_at":1})",
                            R"({"id":"i","kind":"k","name":"n","agent":"","deleted_at":1.5,"summary":"s"})",
                            R"(["i","k","n","",null,1,"s"])", "{"})
        EXPECT_FALSE(parse_item(bad)) << bad;
}

TEST(TrashItems, ListLeavesOutWhatIsNoItemAndPurgedOnes) {
    TempDir dir;
    const fs::path trash = trash_dir(dir.path());
    // Makes an item that differs from the others only in id and time, so the order of the list
    // rests on deleted_at.
    auto add = [&](const std::string& id, int64_t at) {
        create_dirs(trash / id);
        write_item(trash / id, Item{id, "chat", "c", "ada", std::nullopt, at, "s", {}, {}});
    };
    add("old", 1000);
    add("new", 2000);
    add("gone", 3000);
    write_dated(trash / "stray.txt", "x");
    // A folder without a record is no item, just as a loose file or a record without its summary
    // is none; the list leaves them out without failing.
    create_dirs(trash / "empty");
    write_dated(trash / "nosummary" / "item.json", R"({"id":"nosummary","kind":"chat","name":"c","agent":"a","deleted_at":1})");
    // The folder of "gone" is still on disk. The tombstone alone hides it, so an item purged on
    // another computer disappears from the list before its files do.
    write_tombstone(dir.path(), tomb("purge-gone", "trash/gone", "purged", 1));

    auto ids = [&] {
        std::vector<std::string> out;
        for (const Item& i : list_trash(dir.path())) out.push_back(i.id);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"new", "old"}));
    // A newer "restored" ends the purge, and the item shows again. It comes first, because the
    // list runs from the latest deletion to the earliest.
    write_tombstone(dir.path(), tomb("back", "trash/gone", "restored", 2));
    EXPECT_EQ(ids(), (std::vector<std::string>{"gone", "new", "old"}));

    const int64_t day = 86'400'000;
    // The result is 30 less the whole days gone by, and not below 0. After 29.9 days 29 have
    // passed and 1 is left. A deletion two days ahead of the clock gives 32. The last case takes
    // the widest possible span, whose plain difference would overflow 64 bits.
    struct Case {
        int64_t deleted_at, now, left;
    } cases[] = {{0, day - 1, 30}, {0, 29 * day + day * 9 / 10, 1}, {0, 30 * day, 0}, {0, 400 * day, 0},
                 {2 * day, 0, 32}, {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0}};
    for (const auto& c : cases) EXPECT_EQ(days_left(c.deleted_at, c.now), c.left) << c.deleted_at << " " << c.now;
    auto listed = trash_list_json(list_trash(dir.path()), 2000);
    // Deleted at 3000 and seen at 2000, the item lies one second ahead; that is no whole day, so
    // 30 are left. chats is a count here and not the ids, and project is left out when there is
    // none.
    EXPECT_EQ(listed[0].dump(), R"({"agent":"ada","chats":0,"days_left":30,"deleted_at":3000,"id":"gone","kind":"chat","name":"c","summary":"s"})");
}

TEST(TrashItems, MoveTreeKeepsNewerFilesAndExistingTargets) {
    TempDir dir;
    const fs::path from = dir.path() / "from", to = dir.path() / "to";
    // A source that does not exist is no error, and the target is not made for it.
    EXPECT_NO_THROW(move_tree(dir.path() / "missing", to, 0));
    EXPECT_FALSE(exists_itself(to));

    write_dated(from / "a" / "999.txt", "a", 999);
    write_dated(from / "a" / "1000.txt", "b", 1000);
    write_dated(from / "b" / "1001.txt", "c", 1001);
    write_dated(from / "taken.txt", "source", 1);
    write_dated(to / "taken.txt", "target");
    create_dirs(from / "empty" / "deeper");
    // The limit of 1000 is inclusive, so 999 and 1000 move and 1001 stays. The target's own file
    // keeps its content whatever the times are.
    move_tree(from, to, 1000);
    EXPECT_EQ(read_file(to / "a" / "999.txt"), "a");
    EXPECT_EQ(read_file(to / "a" / "1000.txt"), "b");
    EXPECT_EQ(read_file(to / "taken.txt"), "target");
    // The source file goes although it was not moved, since the target already held that name. Its
    // text "source" is given up.
    EXPECT_FALSE(exists_itself(from / "taken.txt"));
    EXPECT_FALSE(exists_itself(from / "a"));
    // Folders that are empty, or become so, are removed from the source and not made in the
    // target.
    EXPECT_FALSE(exists_itself(from / "empty"));
    EXPECT_FALSE(exists_itself(to / "empty"));
    EXPECT_EQ(read_file(from / "b" / "1001.txt"), "c");  // newer than the limit: stays with its folder
    // A target folder is made only when a file goes into it, so "b" does not appear there.
    EXPECT_FALSE(exists_itself(to / "b"));

    // A link in the source is neither followed nor moved.
    write_dated(dir.path() / "outside" / "secret.txt", "s");
    create_dirs(dir.path() / "linked");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "linked" / "link");
    // The highest possible limit rules out age as the reason why the link is not moved.
    move_tree(dir.path() / "linked", dir.path() / "to2", std::numeric_limits<int64_t>::max());
    EXPECT_EQ(read_file(dir.path() / "outside" / "secret.txt"), "s");
    EXPECT_FALSE(exists_itself(dir.path() / "to2" / "link"));
}

// An account folder with a chat store, for the operations.
class TrashOps : public ::testing::Test {
protected:
    // Loads a whole engine on a new temporary folder, so each test has a chat store and an account
    // folder of its own. paths is a copy of the engine's.
    void SetUp() override {
        engine = load_engine(resolve_data_folder(dir.path()));
        paths = engine->app_paths;
    }
    // The store belongs to the engine, so the reference is good only while the engine lives.
    const ChatStore& store() { return engine->chat_store; }
    AgentEntry agent(const std::string& slug, const std::string& name) {
        AgentSpec spec;
        spec.name = name;
        return create_agent(paths, slug, spec);
    }
    // Makes a chat with a single message, so a kept copy can be checked for its rows. project is
    // only stored as a slug and need not exist, which some tests use on purpose.
    Session chat(const std::string& agent, std::optional<std::string> project, std::string title = "t") {
        Session s = store().create_session(agent, std::move(project), title, ModelRef{"openai", "gpt"});
        store().add_message(s.id, Role::user, "hello", std::nullopt, "text", std::nullopt);
        return s;
    }
    // Lists the chats the store still has under an agent, whether they are in a project or not.
    std::vector<std::string> chat_ids(const std::string& agent) {
        std::vector<std::string> out;
        for (const Session& s : store().list_sessions(agent)) out.push_back(s.id);
        return out;
    }

    // Declared first and therefore destroyed last, so the folder outlives the engine member that
    // works in it.
    TempDir dir;
    std::shared_ptr<EngineState> engine;
    AppPaths paths;
};

// A change of an agent's settings that comes after its deletion (a skill's save, a placement that
// listed the agents before) finds it gone and makes nothing again.
TEST_F(TrashOps, ATrashedAgentIsNotMadeAgainByAChange) {
    agent("ada", "Ada");
    // Default choices hand nothing over: the agent goes into the trash with whatever it has.
    trash_agent(paths, store(), "ada", AgentDelete{});
    // The callback would return true to have its change saved, so the false comes from the missing
    // agent.
    EXPECT_FALSE(update_agent_spec(paths, "ada", [](AgentSpec& spec) {
        spec.tools.push_back("skill:notes");
        return true;
    }));
    EXPECT_FALSE(give_agent_skill(paths, "ada", "notes"));
    // Neither call may bring the folder back. A new agent folder here would undo the deletion with
    // an almost empty agent.
    EXPECT_FALSE(exists_itself(agent_dir(paths, "ada")));
}

TEST_F(TrashOps, AChatIsKeptWithItsRowsAndFiles) {
    agent("ada", "Ada");
    Session plain = chat("ada", std::nullopt, "Plain");
    // No project "launch" is made; the chat carries only its slug, and the trash item takes that
    // over.
    Session with_files = chat("ada", "launch", "Files");
    write_dated(paths.account_dir / "sessions" / with_files.id / "files" / "a.txt", "A");

    // A chat without files has just its rows to keep: session and messages are written as JSON
    // under the chat's id, and the row then leaves the store.
    Item first = trash_chat(paths.account_dir, store(), plain.id);
    EXPECT_EQ(first.summary, "The chat \"Plain\" was deleted.");
    const fs::path item_dir = trash_dir(paths.account_dir) / first.id;
    // The folder for files is made only when the chat has some.
    EXPECT_FALSE(exists_itself(item_dir / "chat-files"));
    KeptChat kept = parse_kept_chat(read_file(item_dir / "chats" / (plain.id + ".json")));
    EXPECT_EQ(kept.session.title, "Plain");
    // Asserted because a kept chat without its message could not be given back in full.
    ASSERT_EQ(kept.messages.size(), 1u);
    EXPECT_FALSE(store().get_session(plain.id));

    Item second = trash_chat(paths.account_dir, store(), with_files.id);
    EXPECT_EQ(second.project, "launch");
    EXPECT_EQ(second.chats, std::vector<std::string>{with_files.id});
    // The chat's files folder keeps its layout below the chat's id, which leaves room for several
    // chats in one item.
    EXPECT_EQ(read_file(trash_dir(paths.account_dir) / second.id / "chat-files" / with_files.id / "files" / "a.txt"), "A");
    EXPECT_FALSE(exists_itself(paths.account_dir / "sessions" / with_files.id));
    EXPECT_EQ(list_trash(paths.account_dir).size(), 2u);

    // Gone, or an id that names no folder: no such chat, and nothing is made.
    for (const std::string& id : {plain.id, std::string(".."), std::string("../x")})
        EXPECT_EQ(test::error_of([&] { trash_chat(paths.account_dir, store(), id); }), "no such chat") << id;
    // The count is still two, so a refused id leaves no half-made item behind.
    EXPECT_EQ(list_trash(paths.account_dir).size(), 2u);
}

TEST_F(TrashOps, ASkillIsFoundByItsExactName) {
    save_skill(paths, std::nullopt, "Notes", "When taking notes.", "Write them down.");
    // "notes" is the skill's folder, not its name. Names are matched exactly, including upper and
    // lower case.
    EXPECT_THROW(trash_skill(paths, "notes"), Error);
    Item item = trash_skill(paths, "Notes");
    EXPECT_EQ(item.summary, "The skill \"Notes\" was deleted.");
    // The skill was saved without an agent, so the item's agent is empty and its folder lies
    // directly under "skills".
    EXPECT_EQ(item.agent, "");
    EXPECT_EQ(item.folders, std::vector<std::string>{"skills/notes"});
    // Inside the item the files keep their path relative to the account folder, so it still shows
    // where they came from.
    EXPECT_TRUE(exists_itself(trash_dir(paths.account_dir) / item.id / "files" / "skills" / "notes" / "SKILL.md"));
    EXPECT_FALSE(exists_itself(paths.account_dir / "skills" / "notes"));
    auto tombs = read_tomb_files(paths.account_dir);
    ASSERT_EQ(tombs.size(), 1u);
    EXPECT_EQ(tombs[0].path, "skills/notes");
    // The tombstone names the item. Another computer that carries it out can then move its own
    // copy into the same item, as the clean-up does.
    EXPECT_EQ(tombs[0].trash, item.id);
    // The two times are taken separately, so the tombstone may be up to a second later than the
    // item.
    EXPECT_LE(tombs[0].ts, item.deleted_at + 1000);
}

TEST_F(TrashOps, AProjectGoesWithTheChatsNotKept) {
    AgentEntry ada = agent("ada", "Ada");
    ProjectEntry launch = create_project(ada, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    // Of these three, b is marked to be kept, while a and c are not named in the choices and so
    // are deleted.
    Session a = chat("ada", "launch"), b = chat("ada", "launch"), c = chat("ada", "launch");
    Session other = chat("ada", std::nullopt);
    agent("leo", "Leo");
    // Another agent's chat under the same project slug. A search by slug alone would take it as
    // well.
    Session foreign = chat("leo", "launch");

    // other is marked as kept but is in no project, so it does not count: the summary speaks of
    // one chat moved, not two.
    Item item = trash_project(paths, store(), "ada", "launch", {{b.id, true}, {other.id, true}});
    EXPECT_EQ(item.summary, "The project Launch and 2 chats were deleted; 1 chat moved to Ada's other chats.");
    EXPECT_EQ(item.chats.size(), 2u);
    // A kept chat stays with its agent and only loses its project, whose folder is about to go.
    EXPECT_EQ(store().get_session(b.id)->project, std::nullopt);
    EXPECT_FALSE(store().get_session(a.id));
    EXPECT_FALSE(store().get_session(c.id));
    EXPECT_TRUE(store().get_session(other.id));
    EXPECT_EQ(store().get_session(foreign.id)->project, "launch");
    EXPECT_FALSE(exists_itself(launch.dir));

    // The verb follows the count of things deleted: "was" for the project alone, "were" as soon as
    // a chat goes with it. Chats that moved come after a semicolon and do not affect it.
    struct Case {
        uint64_t deleted, kept;
        const char* summary;
    } cases[] = {{0, 0, "The project Launch was deleted."},
                 {1, 0, "The project Launch and 1 chat were deleted."},
                 {0, 1, "The project Launch was deleted; 1 chat moved to Ada's other chats."},
                 {3, 2, "The project Launch and 3 chats were deleted; 2 chats moved to Ada's other chats."}};
    for (const auto& k : cases) EXPECT_EQ(project_delete_summary("Launch", k.deleted, k.kept, "Ada"), k.summary);
}

TEST_F(TrashOps, AgentSummaries) {
    // The counts are projects and chats deleted, then projects and chats moved. A count of 0 is
    // left out of the sentence, and with nothing deleted besides the agent the verb stays "was".
    struct Case {
        uint64_t p, c, mp, mc;
        const char* summary;
    } cases[] = {{0, 0, 0, 0, "Ada was deleted."},
                 {2, 1, 0, 0, "Ada and 2 projects and 1 chat were deleted."},
                 {0, 3, 1, 4, "Ada and 3 chats were deleted; 1 project and 4 chats moved to other agents."},
                 {0, 0, 0, 2, "Ada was deleted; 2 chats moved to other agents."}};
    for (const auto& k : cases) EXPECT_EQ(agent_delete_summary("Ada", k.p, k.c, k.mp, k.mc), k.summary);
}

TEST_F(TrashOps, AnAgentHandsOverWhatThePersonChose) {
    AgentEntry ada = agent("ada", "Ada");
    AgentEntry leo = agent("leo", "Leo");
    create_project(ada, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    create_project(ada, "Old", ProjectSpec{"Old", "", std::nullopt, false});
    // Leo has a folder "launch" as well, so handing over Ada's project has to find another folder
    // name for it.
    create_project(leo, "Launch", ProjectSpec{"Leo's launch", "", std::nullopt, false});
    write_dated(ada.dir / "projects" / "launch" / "files" / "plan.md", "plan");
    Session in_launch = chat("ada", "launch"), in_old = chat("ada", "old");
    Session given = chat("ada", std::nullopt), dropped = chat("ada", std::nullopt);
    // This chat names a project that does not exist, so it belongs neither to Ada's projects nor
    // to her loose chats.
    Session stray = chat("ada", "nowhere");
    append_agent_memory(ada, "Ann likes tea");

    // The plan lists what can be chosen: projects with their chat counts, loose chats, and the
    // agents that may take something over. Ada herself is not among the others.
    json plan = agent_delete_plan(paths, store(), "ada");
    EXPECT_EQ(plan["agent"].dump(), R"({"name":"Ada","slug":"ada"})");
    EXPECT_EQ(plan["projects"].dump(), R"([{"chats":1,"name":"Launch","slug":"launch"},{"chats":1,"name":"Old","slug":"old"}])");
    EXPECT_EQ(plan["chats"].size(), 2u);  // never a chat of a project, nor the stray one
    EXPECT_EQ(plan["others"].dump(), R"([{"name":"Leo","slug":"leo"}])");
    EXPECT_EQ(plan["has_memory"], true);

    // Choices are checked before anything moves.
    AgentDelete own{{{"launch", "ada"}}, {}, std::nullopt};
    EXPECT_THROW(trash_agent(paths, store(), "ada", own), Error);
    // "Delete" is neither the word "delete" nor the slug of an agent. An unknown target is an
    // error and is not taken as a wish to delete.
    AgentDelete nobody{{}, {{given.id, "Delete"}}, std::nullopt};
    EXPECT_THROW(trash_agent(paths, store(), "ada", nobody), Error);
    EXPECT_TRUE(list_trash(paths.account_dir).empty());
    // All five chats are still Ada's, so not even the valid part of a refused request was carried
    // out.
    EXPECT_EQ(chat_ids("ada").size(), 5u);

    // First the projects, then the loose chats, each with the agent that takes it; here "delete"
    // drops a project and "" drops a chat. The last value names who gets the memory.
    AgentDelete choices{{{"launch", "leo"}, {"old", "delete"}}, {{given.id, "leo"}, {dropped.id, ""}}, "leo"};
    Item item = trash_agent(paths, store(), "ada", choices);
    // Deleted are the project "old" with its chat and the loose chat dropped, which makes 1
    // project and 2 chats. Moved are "launch" with its chat and given, again 1 and 2. The stray
    // chat is in neither count.
    EXPECT_EQ(item.summary, "Ada and 1 project and 2 chats were deleted; 1 project and 2 chats moved to other agents.");
    // The chats of deleted projects come first, then the loose ones.
    EXPECT_EQ(item.chats, (std::vector<std::string>{in_old.id, dropped.id}));
    EXPECT_EQ(item.folders, std::vector<std::string>{"agents/ada"});
    // Leo already had a "launch": the handed-over one arrives as launch-2 with its chat.
    EXPECT_EQ(read_file(leo.dir / "projects" / "launch-2" / "files" / "plan.md"), "plan");
    EXPECT_EQ(store().get_session(in_launch.id)->agent, "leo");
    // The chat has to follow the project's new folder name. With the old slug it would turn up in
    // Leo's own "launch".
    EXPECT_EQ(store().get_session(in_launch.id)->project, "launch-2");
    EXPECT_EQ(store().get_session(given.id)->agent, "leo");
    EXPECT_EQ(store().get_session(stray.id)->agent, "ada");  // its project is none of Ada's
    EXPECT_FALSE(store().get_session(dropped.id));
    const std::string memory = read_agent_memory(leo);
    // The memory is added to Leo's under a heading that names where it came from and when; the
    // date changes from day to day, so only the text around it is compared.
    EXPECT_NE(memory.find("\n## From Ada (deleted "), std::string::npos);
    EXPECT_TRUE(memory.ends_with(")\nAnn likes tea\n")) << memory;
    EXPECT_FALSE(exists_itself(ada.dir));
    // The project that was not handed over lies in the item below its agent, so one folder entry,
    // "agents/ada", covers it.
    EXPECT_TRUE(exists_itself(trash_dir(paths.account_dir) / item.id / "files" / "agents" / "ada" / "projects" / "old"));
    // The handed-over project needs a "moved" tombstone at its old place. Without it another
    // computer would go on holding the old copy under Ada.
    bool moved_tomb = false;
    for (const Tomb& t : read_tomb_files(paths.account_dir))
        moved_tomb = moved_tomb || (t.state == "moved" && t.path == "agents/ada/projects/launch");
    EXPECT_TRUE(moved_tomb);
    // "launch" and "launch-2" are both taken by now, so the next free number is 3.
    EXPECT_EQ(free_name(leo.dir / "projects", "launch"), "launch-3");
}

TEST_F(TrashOps, AFailureAfterAChatWasTakenStillWritesTheItem) {
    AgentEntry ada = agent("ada", "Ada");
    create_project(ada, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    Session a = chat("ada", "launch");
    // The project's tombstone cannot be written: a file stands where the tombstones folder goes.
    write_dated(paths.account_dir / "tombstones", "not a folder");
    // The chats are taken out of the store before the tombstone is written, so the error comes
    // when this chat is already gone from there.
    EXPECT_THROW(trash_project(paths, store(), "ada", "launch", {}), Error);
    auto items = list_trash(paths.account_dir);
    // The item is written in spite of the error. Without its record the list would leave the item
    // out, and the chat taken into it could not be found again.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].chats, std::vector<std::string>{a.id});
    EXPECT_EQ(items[0].summary, "The project Launch and 1 chat were deleted.");
}

}  // namespace
}  // namespace corvane
