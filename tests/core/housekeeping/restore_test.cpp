// Restoring a trash item: folders back under free names, chats back under new ids and in the sync
// log, the item purged; refused items and failed restores change nothing of the item.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/backup/archive.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/restore.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "core/store/store_records.hpp"
#include "core/team/agents.hpp"
#include "core/team/projects.hpp"
#include "support/error_of.hpp"
#include "support/fifo_pause.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        engine = load_engine(resolve_data_folder(dir.path()));
        paths = engine->app_paths;
        account = paths.account_dir;
    }
    const ChatStore& store() { return engine->chat_store; }
    AgentEntry agent(const std::string& slug, const std::string& name) {
        AgentSpec spec;
        spec.name = name;
        return create_agent(paths, slug, spec);
    }
    Session chat(const std::string& agent, std::optional<std::string> project) {
        Session s = store().create_session(agent, std::move(project), "t", ModelRef{"openai", "gpt"});
        store().add_message(s.id, Role::user, "hello", std::nullopt, "text", std::nullopt);
        return s;
    }
    std::string restore(const std::string& id) { return restore_trash_item(paths, store(), id); }
    std::vector<Tomb> tombs_of(const std::string& path) {
        std::vector<Tomb> out;
        for (Tomb& t : read_tomb_files(account))
            if (t.path == path) out.push_back(std::move(t));
        return out;
    }
    // Unpacks `backup` into the account folder as the node restores one: the store closed before the
    // first file is written, what came back kept back, the state loaded again.
    void restore_backup_here(const std::string& backup) {
        unpack_backup_archive(account, backup, [&] { store().close(); });
        keep_back_what_a_backup_returned(account);
        engine = load_engine(paths, engine);
        drop_chats_back_in_store(account, store());
    }
    // A trash item written as another computer could have written it.
    void written_item(const Item& item) {
        create_dirs(trash_dir(account) / item.id);
        write_item(trash_dir(account) / item.id, item);
    }

    TempDir dir;
    std::shared_ptr<EngineState> engine;
    AppPaths paths;
    fs::path account;
};

TEST_F(Restore, AnAgentComesBackBesideOneThatTookItsSlug) {
    agent("ada", "Ada");
    Session kept = chat("ada", std::nullopt);
    write_file(account / "agents" / "ada" / "memory.md", "tea");
    create_dirs(account / "sessions" / kept.id);
    write_file(account / "sessions" / kept.id / "notes.txt", "n");
    const std::vector<MessageRow> before = store().export_session_messages(kept.id);
    Item item = trash_agent(paths, store(), "ada", AgentDelete{});
    agent("ada", "New Ada");
    const int64_t log_seq = store().read_sync_log(0, 10'000).back()["seq"];

    EXPECT_EQ(restore(item.id), "Ada is back, with 1 chat.");
    EXPECT_EQ(read_file(account / "agents" / "ada-2" / "memory.md"), "tea");
    EXPECT_FALSE(exists_itself(trash_dir(account) / item.id));
    EXPECT_TRUE(list_trash(account).empty());
    ASSERT_EQ(tombs_of("agents/ada").size(), 2u);
    EXPECT_EQ(tombs_of("agents/ada")[1].state, "restored");
    EXPECT_EQ(tombs_of("trash/" + item.id).at(0).state, "purged");

    // The chat is back under new ids with its times of creation, still with the "ada" that loads.
    std::vector<Session> chats = store().list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    const Session& back = chats[0];
    EXPECT_NE(back.id, kept.id);
    EXPECT_EQ(back.agent, "ada");
    EXPECT_EQ(back.created_at, kept.created_at);
    const std::vector<MessageRow> messages = store().export_session_messages(back.id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].id, before[0].id);
    EXPECT_EQ(messages[0].created_at, before[0].created_at);
    EXPECT_EQ(read_file(account / "sessions" / back.id / "notes.txt"), "n");
    // The other computers follow: the chat and its message are in the sync log.
    std::vector<std::string> logged;
    for (const auto& row : store().read_sync_log(log_seq, 100))
        logged.push_back(row["op"].get<std::string>() + " " + row["entity_id"].get<std::string>());
    EXPECT_EQ(logged, (std::vector<std::string>{"upsert " + back.id, "upsert " + messages[0].id}));
}

// Runs `work` until it opens the FIFO at `fifo` (test::run_paused_at_fifo) and answers whether
// another thread could take `lock` at that moment; nothing when the work ended without opening it.
template <class Lock>
std::optional<bool> lock_free_when_opened(Lock& lock, const fs::path& fifo, std::function<void()> work) {
    bool free = false;
    const bool opened = test::run_paused_at_fifo(fifo, std::move(work), [&] {
        free = lock.try_lock();
        if (free) lock.unlock();
    });
    return opened ? std::optional<bool>(free) : std::nullopt;
}

// The same with a FIFO made at `fifo` and trash_lock().
std::optional<bool> trash_lock_free_at(const fs::path& fifo, std::function<void()> work) {
    test::make_fifo(fifo);
    return lock_free_when_opened(trash_lock(), fifo, std::move(work));
}

// A restore holds the trash lock from the first move to the purge, and the clean-up from the
// reading of the tombstones on, so that the clean-up never moves restored files back into the item
// that the restore then purges.
TEST_F(Restore, ARestoreAndTheCleanUpHoldTheTrashLock) {
    agent("ada", "Ada");
    const Session kept = chat("ada", std::nullopt);
    const Item item = trash_agent(paths, store(), "ada", AgentDelete{});
    const fs::path kept_chat = trash_dir(account) / item.id / "chats" / (kept.id + ".json");
    fs::remove(kept_chat);  // read after the agent's folder came back
    std::string answer;
    EXPECT_EQ(trash_lock_free_at(kept_chat, [&] { answer = restore(item.id); }), false);
    EXPECT_EQ(answer, "Ada is back.");
    EXPECT_TRUE(exists_itself(account / "agents" / "ada" / "agent.toml"));
    EXPECT_FALSE(exists_itself(trash_dir(account) / item.id));

    EXPECT_EQ(trash_lock_free_at(account / "tombstones" / "zz-reading", [&] { trash_housekeeping(account); }), false);
    EXPECT_TRUE(exists_itself(account / "agents" / "ada" / "agent.toml"));
}

// The kept agent folder comes back, and its settings are read, under agent_files_mutex: no agent
// made or saved meanwhile under the same slug lands between the choice of the free name and the
// move. The kept agent.toml is a FIFO, opened once the folder is back.
TEST_F(Restore, AnAgentComesBackUnderTheAgentFilesLock) {
    agent("ada", "Ada");
    const Item item = trash_agent(paths, store(), "ada", AgentDelete{});
    const fs::path kept_spec = trash_dir(account) / item.id / "files" / "agents" / "ada" / "agent.toml";
    fs::remove(kept_spec);
    test::make_fifo(kept_spec);
    std::string answer;
    EXPECT_EQ(lock_free_when_opened(agent_files_mutex(), account / "agents" / "ada" / "agent.toml",
                                    [&] { answer = restore(item.id); }),
              false);
    EXPECT_EQ(answer, "Ada is back.");
    EXPECT_TRUE(exists_itself(account / "agents" / "ada" / "prompt.md"));
    EXPECT_FALSE(exists_itself(trash_dir(account) / item.id));
}

TEST_F(Restore, AProjectOfAGoneAgentAndItsChatsFindAHome) {
    AgentEntry ada = agent("ada", "Ada");
    create_project(ada, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    chat("ada", "launch");
    Item item = trash_project(paths, store(), "ada", "launch", {});
    agent("zed", "Zed");
    agent("bea", "Bea");
    fs::remove_all(ada.dir);

    EXPECT_EQ(restore(item.id), "Launch is back, with 1 chat.");
    EXPECT_TRUE(exists_itself(account / "agents" / "ada" / "projects" / "launch" / "project.toml"));
    ASSERT_EQ(store().list_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(store().list_sessions(std::nullopt)[0].agent, "bea");
    EXPECT_EQ(store().list_sessions(std::nullopt)[0].project, "launch");
}

// A kept chat whose copy is there but does not read (cut short, or holding bytes that are not UTF-8
// as an older writer stored them) is neither brought back nor purged: it stays in the item, alone,
// and the answer says so. A missing folder copy still tombstones; a missing chat copy is passed over.
TEST_F(Restore, AMissingCopyStillTombstonesAndABrokenChatStaysInTheTrash) {
    agent("ada", "Ada");
    const Session readable = chat("ada", std::nullopt);
    const std::string kept_text = serialize_kept_chat(
        KeptChat{store().export_session({readable.id}).at(0), store().export_session_messages(readable.id)});
    std::string not_utf8 = kept_text;
    not_utf8.replace(not_utf8.find("\"hello\""), 7, "\"hel\xfflo\"");
    const std::string broken_texts[] = {"{\"session\":", not_utf8};
    for (const std::string& broken : broken_texts) {
        const std::string good = new_uuid_v4(), bad = new_uuid_v4(), gone = new_uuid_v4();
        written_item(Item{"i1", "skill", "Research", "", std::nullopt, 1, "s", {"skills/research"}, {good, bad, gone}});
        const fs::path chats = trash_dir(account) / "i1" / "chats";
        create_dirs(chats);
        write_file(chats / (good + ".json"), kept_text);
        write_file(chats / (bad + ".json"), broken);
        const size_t before = store().list_sessions(std::nullopt).size();

        EXPECT_EQ(restore("i1"), "Research is back, with 1 chat; 1 chat could not be read and stays in Recently deleted.");
        EXPECT_EQ(tombs_of("skills/research").back().state, "restored");
        EXPECT_EQ(store().list_sessions(std::nullopt).size(), before + 1);
        const std::vector<Item> left = list_trash(account);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].chats, std::vector<std::string>{bad});
        EXPECT_TRUE(left[0].folders.empty());
        EXPECT_EQ(read_file(chats / (bad + ".json")), broken);
        EXPECT_FALSE(exists_itself(chats / (good + ".json")));

        // Nothing else left to bring back: refused, and the chat stays.
        EXPECT_EQ(test::error_of([&] { restore("i1"); }), "Research could not be read; it stays in Recently deleted.");
        EXPECT_EQ(list_trash(account), left);
        EXPECT_EQ(store().list_sessions(std::nullopt).size(), before + 1);
        fs::remove_all(trash_dir(account) / "i1");
    }
}

TEST_F(Restore, ItemsNamingPlacesOutsideAgentsAndSkillsAreRefused) {
    TempDir outside;
    fs::create_directory_symlink(outside.path(), account / "skills");
    struct Case {
        std::vector<std::string> folders;
        std::string agent;
        std::vector<std::string> chats;
    } cases[] = {{{"../x"}, "", {}},
                 {{"agents"}, "", {}},
                 {{"agents/"}, "", {}},
                 {{"notes/x"}, "", {}},
                 {{"/etc/x"}, "", {}},
                 {{"agents/a\\..\\..\\x"}, "", {}},
                 {{"agents//a"}, "", {}},
                 {{"agents/a", "agents/../../x"}, "", {}},
                 {{"skills/s"}, "", {}},  // skills/ leads out of the account folder
                 {{}, "a/b", {}},
                 {{}, "..", {}},
                 {{}, "", {"../../x"}}};
    for (const auto& c : cases) {
        written_item(Item{"bad", "agent", "Bad", c.agent, std::nullopt, 1, "s", c.folders, c.chats});
        create_dirs(trash_dir(account) / "bad" / "files" / "agents" / "a");
        const std::string item_text_before = read_file(trash_dir(account) / "bad" / "item.json");
        EXPECT_EQ(test::error_of([&] { restore("bad"); }), kNotRestorable) << item_text_before;
        EXPECT_EQ(read_file(trash_dir(account) / "bad" / "item.json"), item_text_before);
    }
    EXPECT_TRUE(read_tomb_files(account).empty());
    EXPECT_FALSE(exists_itself(account / "agents" / "a"));
    for (const char* id : {"", ".", "a..b", "a/b", "a\\b"})
        EXPECT_EQ(test::error_of([&] { restore(id); }), "not a trash item") << id;
}

TEST_F(Restore, AFailedRestoreKeepsTheItem) {
    AgentEntry ada = agent("ada", "Ada");
    create_project(ada, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    Item item = trash_project(paths, store(), "ada", "launch", {});
    // The restored tombstone cannot be written: a file stands where the tombstones folder goes.
    fs::remove_all(account / "tombstones");
    write_file(account / "tombstones", "not a folder");
    const std::string before = read_file(trash_dir(account) / item.id / "item.json");

    EXPECT_NE(test::error_of([&] { restore(item.id); }), "(no error)");
    EXPECT_EQ(read_file(trash_dir(account) / item.id / "item.json"), before);
    ASSERT_EQ(list_trash(account).size(), 1u);
    EXPECT_TRUE(exists_itself(ada.dir / "projects" / "launch" / "project.toml"));  // what came back stays

    // Again: the folder is back already, so only its tombstone is written.
    fs::remove(account / "tombstones");
    EXPECT_EQ(restore(item.id), "Launch is back.");
    EXPECT_FALSE(exists_itself(ada.dir / "projects" / "launch-2"));
    EXPECT_TRUE(list_trash(account).empty());
}

// A chat never comes back without its files: when they cannot be moved back, nothing of the chat is
// stored and it stays in the item with its files, to come back whole once they can.
TEST_F(Restore, AChatWhoseFilesCannotMoveBackStaysInTheItem) {
    agent("ada", "Ada");
    const Session kept = chat("ada", std::nullopt);
    create_dirs(account / "sessions" / kept.id);
    write_file(account / "sessions" / kept.id / "notes.txt", "n");
    const Item item = trash_chat(account, store(), kept.id);
    const fs::path kept_files = trash_dir(account) / item.id / "chat-files" / kept.id;
    // A file stands where the chats' folders go.
    fs::remove_all(account / "sessions");
    write_file(account / "sessions", "not a folder");

    EXPECT_EQ(test::error_of([&] { restore(item.id); }),
              "The files of the chat \"t\" could not be moved back: Not a directory. It stays in Recently deleted.");
    EXPECT_TRUE(store().list_sessions(std::nullopt).empty());
    ASSERT_EQ(list_trash(account).size(), 1u);
    EXPECT_EQ(list_trash(account)[0].chats, std::vector<std::string>{kept.id});
    EXPECT_EQ(read_file(kept_files / "notes.txt"), "n");

    fs::remove(account / "sessions");
    EXPECT_EQ(restore(item.id), "t is back, with 1 chat.");
    ASSERT_EQ(store().list_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(read_file(account / "sessions" / store().list_sessions(std::nullopt)[0].id / "notes.txt"), "n");
}

// A store that fails part-way through the chats: what came back leaves the item, the failing chat
// keeps its files in it, and trying again brings back only the rest, nothing twice.
TEST_F(Restore, ARestoreThatFailsPartWayBringsBackOnlyTheRestWhenTriedAgain) {
    agent("ada", "Ada");
    const Session source = chat("ada", std::nullopt);
    const std::string kept_text = serialize_kept_chat(
        KeptChat{store().export_session({source.id}).at(0), store().export_session_messages(source.id)});
    const std::string first = new_uuid_v4(), second = new_uuid_v4();
    written_item(Item{"i1", "skill", "Research", "", std::nullopt, 1, "s", {"skills/research"}, {first, second}});
    const fs::path item_dir = trash_dir(account) / "i1";
    create_dirs(item_dir / "files" / "skills" / "research");
    write_file(item_dir / "files" / "skills" / "research" / "SKILL.md", "s");
    create_dirs(item_dir / "chats");
    write_file(item_dir / "chats" / (first + ".json"), kept_text);
    write_file(item_dir / "chats" / (second + ".json"), kept_text);
    create_dirs(item_dir / "chat-files" / second);
    write_file(item_dir / "chat-files" / second / "notes.txt", "n");
    // The store takes one more chat, then is full.
    auto db = sql::Database::open(chat_db_path(account));
    db.exec("CREATE TRIGGER full BEFORE INSERT ON sessions WHEN (SELECT count(*) FROM sessions) >= 2 "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

    EXPECT_EQ(test::error_of([&] { restore("i1"); }), "database or disk is full");
    EXPECT_EQ(store().list_sessions(std::nullopt).size(), 2u);
    EXPECT_EQ(read_file(account / "skills" / "research" / "SKILL.md"), "s");
    const std::vector<Item> left = list_trash(account);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].chats, std::vector<std::string>{second});
    EXPECT_TRUE(left[0].folders.empty());
    EXPECT_FALSE(exists_itself(item_dir / "chats" / (first + ".json")));
    EXPECT_EQ(read_file(item_dir / "chat-files" / second / "notes.txt"), "n");

    db.exec("DROP TRIGGER full");
    EXPECT_EQ(restore("i1"), "Research is back, with 1 chat.");
    EXPECT_FALSE(exists_itself(account / "skills" / "research-2"));
    const std::vector<Session> chats = store().list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 3u);
    int with_files = 0;
    for (const Session& c : chats) with_files += exists_itself(account / "sessions" / c.id / "notes.txt");
    EXPECT_EQ(with_files, 1);
    EXPECT_TRUE(list_trash(account).empty());
}

// A backup restored after the deletions brings some kept chats back into the store under their own
// ids: they leave their items, and an item with nothing else goes, so nothing comes back twice.
TEST_F(Restore, ChatsBackInTheStoreLeaveTheirTrashItems) {
    AgentEntry ada = agent("ada", "Ada");
    create_project(ada, "Launch", ProjectSpec{"Launch", "", std::nullopt, false});
    const Session back_with_project = chat("ada", "launch");
    const Session still_deleted = chat("ada", "launch");
    const Session back_alone = chat("ada", std::nullopt);
    const Item project = trash_project(paths, store(), "ada", "launch", {});
    const Item alone = trash_chat(account, store(), back_alone.id);
    auto kept_copy = [&](const Item& item, const std::string& chat) {
        return trash_dir(account) / item.id / "chats" / (chat + ".json");
    };
    for (const auto& [item, chat] : {std::pair{project, back_with_project.id}, std::pair{alone, back_alone.id}}) {
        const KeptChat kept = parse_kept_chat(read_file(kept_copy(item, chat)));
        store().restore_chat(kept.session, kept.messages);
    }

    drop_chats_back_in_store(account, store());
    const std::vector<Item> items = list_trash(account);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, project.id);
    EXPECT_EQ(items[0].chats, std::vector<std::string>{still_deleted.id});
    EXPECT_EQ(items[0].folders, project.folders);
    EXPECT_FALSE(exists_itself(kept_copy(project, back_with_project.id)));
    EXPECT_TRUE(exists_itself(kept_copy(project, still_deleted.id)));
    EXPECT_FALSE(exists_itself(trash_dir(account) / alone.id));
    EXPECT_EQ(tombs_of("trash/" + alone.id).at(0).state, "purged");

    // Nothing changes a second time, and the project brings back only the chat still deleted.
    drop_chats_back_in_store(account, store());
    EXPECT_EQ(list_trash(account), items);
    EXPECT_EQ(restore(project.id), "Launch is back, with 1 chat.");
    EXPECT_EQ(store().list_sessions(std::nullopt).size(), 3u);
}

// A backup restored after deletions brings back for good what it holds: its files come back with the
// backup's old times, yet the clean-up that follows carries out neither the deletions made since
// (chat files and an agent, even one whose trash item was purged) nor, through the "restored"
// tombstones, those of the other computers. What the backup does not hold stays deleted.
TEST_F(Restore, WhatARestoredBackupBringsBackOutlivesTheCleanUp) {
    agent("ada", "Ada");
    const Session kept = chat("ada", std::nullopt);
    create_dirs(account / "sessions" / kept.id);
    write_file(account / "sessions" / kept.id / "notes.txt", "n");
    const std::string backup = write_backup_archive(paths, store(), {});
    agent("bea", "Bea");

    trash_chat(account, store(), kept.id);
    purge_trash_item(account, trash_agent(paths, store(), "ada", AgentDelete{}).id);
    const Item bea = trash_agent(paths, store(), "bea", AgentDelete{});
    restore_backup_here(backup);
    trash_housekeeping(account);

    const struct {
        std::string file;
        std::string deleted;  // the path of the deletion
        bool back;
    } cases[] = {
        {"sessions/" + kept.id + "/notes.txt", "sessions/" + kept.id, true},
        {"agents/ada/agent.toml", "agents/ada", true},
        {"agents/bea/agent.toml", "agents/bea", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exists_itself(account / c.file), c.back) << c.file;
        ASSERT_FALSE(tombs_of(c.deleted).empty()) << c.deleted;
        EXPECT_EQ(tombs_of(c.deleted).back().state, c.back ? "restored" : "deleted") << c.deleted;
    }
    EXPECT_EQ(read_file(account / "sessions" / kept.id / "notes.txt"), "n");
    EXPECT_TRUE(store().get_session(kept.id));
    const std::vector<Item> left = list_trash(account);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, bea.id);
}

}  // namespace
}  // namespace corvane
