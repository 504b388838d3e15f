/*
 * Runs the chat store against a real SQLite file in a temporary directory. A test changes
 * something through the store, then checks it through the store's own calls, through a separate
 * raw connection that sees the committed columns, or both. The raw connection also plants what the
 * tests need from outside: odd rows, an old table layout, a trigger that refuses log rows. Changes
 * to chats and messages add rows to one numbered sync log while key-value writes add none, so the
 * expected log sizes are counted from the calls made before. GoogleTest builds a new fixture for
 * each test, so each starts with an empty file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/common/error.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

class ChatStoreTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return dir.path() / kChatDbName; }
    // A second, raw connection on the same file, to look at what the store wrote.
    sql::Database raw() const { return sql::Database::open(db_path()); }

    std::string scalar(const std::string& query) const {
        auto db = raw();
        auto st = db.prepare(query);
        if (!st.step() || st.is_null(0)) return "<none>";
        return st.column_type(0) == sql::ColumnType::Integer ? std::to_string(st.int64(0)) : st.text(0);
    }
    // The temporary connection lives until the end of this statement, so the change is committed
    // and the file released before the store is used again.
    void run(const std::string& statement) const { raw().exec(statement.c_str()); }

    // Each entry begins with its type and name, such as "table kv: CREATE TABLE ...", which is
    // what the tests search for. Indexes SQLite makes by itself have no SQL text and are left out.
    // The order by name lets two results be compared as plain strings.
    std::string schema() const {
        auto db = raw();
        auto st = db.prepare("SELECT type || ' ' || name || ': ' || sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");
        std::string out;
        while (st.step()) out += st.text(0) + "\n";
        return out;
    }

    // Must stay above the store: members are built in this order and destroyed in reverse, so the
    // directory exists before the file is opened and the store closes before the directory goes.
    TempDir dir;
    ChatStore store = open_chat_store(db_path(), "node-a");
    ModelRef model{"openai", "gpt-x"};
};

// Expects 36 characters, hyphens at indexes 8, 13, 18 and 23, and lower-case hex digits elsewhere;
// upper case is refused. Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a
// UUID holds its version.
bool is_uuid_v4(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4';
}

// ---- opening -----------------------------------------------------------------------------------

TEST_F(ChatStoreTest, OpenCreatesTheSchemaInWalModeAndReopeningChangesNothing) {
    // WAL mode is recorded in the file itself, so a fresh raw connection reports what the store
    // set.
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    const std::string made = schema();
    for (const char* name : {"table sessions", "table messages", "table sync_log", "table kv", "table tombstones",
                             "index idx_messages_session"})
        EXPECT_NE(made.find(name), std::string::npos) << name;
    // The comments of the sync-log columns are kept in the stored schema.
    EXPECT_NE(made.find("op TEXT NOT NULL,         -- 'upsert' | 'delete' | 'append'"), std::string::npos);
    EXPECT_NE(made.find("payload TEXT NOT NULL     -- JSON"), std::string::npos);

    auto chat = store.create_session("ada", std::nullopt, "hello", model);
    store = open_chat_store(db_path(), "node-a");  // the old handle closes here
    auto again = open_chat_store(db_path(), "node-a");
    EXPECT_EQ(schema(), made);
    EXPECT_EQ(again.get_session(chat.id), chat);
    // The one row is from create_session: opening the file twice more logged nothing.
    EXPECT_EQ(again.read_sync_log(0, 500).size(), 1u);
}

TEST_F(ChatStoreTest, OpenMigratesAFileFromBeforeProjectsAndKinds) {
    // The fixture's own directory already holds a file with the current tables, so the old one
    // needs a directory of its own.
    TempDir old_dir;
    const auto old_path = old_dir.path() / kChatDbName;
    {
        // The inner scope closes this connection before the store opens the file and alters its
        // tables.
        auto db = sql::Database::open(old_path);
        // These tables lack the project, kind and data columns, and the file has no sync_log, kv
        // or tombstones table at all. One chat and one message are put in so that the migration
        // has rows to keep.
        db.exec(R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, agent TEXT NOT NULL, title TEXT NOT NULL, provider TEXT NOT NULL,
  model TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, origin_node TEXT NOT NULL);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL, content TEXT NOT NULL, model TEXT, created_at TEXT NOT NULL, origin_node TEXT NOT NULL);
INSERT INTO sessions VALUES ('s1', 'ada', 'old chat', 'p', 'm', '2024-01-02T03:04:05+00:00',
  '2024-01-02T03:04:05+00:00', 'node-old');
INSERT INTO messages VALUES ('m1', 's1', 'user', 'hi', NULL, '2024-01-02T03:04:06+00:00', 'node-old');
)");
    }
    auto old_store = open_chat_store(old_path, "node-a");
    auto chat = old_store.get_session("s1");
    ASSERT_TRUE(chat);
    // Old rows get the neutral values of the added columns: no project, kind "text" and no data.
    EXPECT_EQ(chat->project, std::nullopt);
    EXPECT_EQ(chat->title, "old chat");
    auto messages = old_store.list_messages("s1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, "text");
    EXPECT_EQ(messages[0].data, std::nullopt);
    EXPECT_EQ(messages[0].content, "hi");

    // New writes use the added columns; opening again finds them and adds nothing.
    old_store.move_session("s1", "ada", std::string("garden"));
    old_store.add_message("s1", Role::tool, "done", std::nullopt, "tool", json{{"ok", true}});
    // Opened while old_store still holds the file, so the check for existing columns also has to
    // work beside another open handle.
    auto reopened = open_chat_store(old_path, "node-a");
    EXPECT_EQ(reopened.get_session("s1")->project, "garden");
    EXPECT_EQ(reopened.list_messages("s1").back().data, json({{"ok", true}}));
}

TEST_F(ChatStoreTest, ForeignKeysCascadeOnEveryConnectionOfTheFile) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    store.add_message(chat.id, Role::user, "one", std::nullopt, "text", std::nullopt);
    // SQLite keeps foreign-key enforcement per connection, not in the file. A second store that
    // did not turn it on for itself would delete the chat and leave its message behind.
    auto reader = open_chat_store(db_path(), "reader");
    reader.delete_session(chat.id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(store.list_messages(chat.id).size(), 0u);
    EXPECT_EQ(store.list_tombstones().size(), 1u);
    // Both stores number the one log.
    auto log = store.read_sync_log(0, 500);
    // Chat, message and delete give three rows. The last carries the name of the store that made
    // the change, not of the one that created the chat.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2]["node_id"], "reader");
}

TEST_F(ChatStoreTest, AWriteWaitsForAnotherConnectionsWriteInsteadOfFailing) {
    auto other = raw();
    std::optional<sql::Transaction> tx;
    tx.emplace(other);
    // The insert makes this connection hold the file's single write lock until the transaction is
    // committed.
    other.prepare("INSERT INTO kv(k, v) VALUES ('held', '1')").run();
    // The commit has to come from another thread, because this one is about to block inside
    // kv_set. The two threads do not use the raw connection at the same time: the main thread
    // leaves it alone until the join.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tx->commit();
    });
    store.kv_set("mine", "2");  // retries within the busy time-out until the other write ends
    // The thread refers to tx, a local of this test, and a std::thread destroyed while still
    // joinable ends the program, so it is joined before any check.
    release.join();
    EXPECT_EQ(store.kv_get("held"), "1");
    EXPECT_EQ(store.kv_get("mine"), "2");
}

TEST_F(ChatStoreTest, CopyHoldsEverythingCommittedBeforeIt) {
    auto chat = store.create_session("ada", std::string("p1"), "t", model);
    auto msg = store.add_message(chat.id, Role::user, "hi", std::nullopt, "text", std::nullopt);
    store.kv_set("interview." + chat.id, "1");
    const auto dest = dir.path() / "tmp-backup.db";
    copy_chat_store(store, dest);
    store.add_message(chat.id, Role::assistant, "after the copy", std::nullopt, "text", std::nullopt);

    auto copy = open_chat_store(dest, "node-a");
    // Adding a message sets the chat's updated_at to the message's time. Equality with the first
    // message shows that the later one changed neither the messages nor the chat row in the copy.
    EXPECT_EQ(copy.get_session(chat.id)->updated_at, msg.created_at);
    EXPECT_EQ(copy.list_messages(chat.id), std::vector<ChatMessage>{msg});
    EXPECT_EQ(copy.kv_get("interview." + chat.id), "1");
    // One row for the chat and one for the message; the key-value entry is copied but has no log
    // row.
    EXPECT_EQ(copy.read_sync_log(0, 500).size(), 2u);
    // The copy does not create missing directories; it reports an error instead.
    EXPECT_THROW(copy_chat_store(store, dir.path() / "missing" / "x.db"), Error);
}

TEST_F(ChatStoreTest, CopyLetsTheStoreWriteWhileItReadsOneSnapshot) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    auto before = store.add_message(chat.id, Role::user, "before", std::nullopt, "text", std::nullopt);
    const auto dest = dir.path() / "tmp-backup.db";
    bool added = false;
    // Declared outside the callback on purpose. The future of std::async waits in its destructor,
    // so a local one would hold the callback until the write ended, and a write waiting for the
    // copy would then deadlock instead of failing the test.
    std::future<void> write;
    copy_chat_store(store, dest, [&] {
        // The copy's snapshot is open: a write of the store from another thread goes through.
        write = std::async(std::launch::async, [&] {
            store.add_message(chat.id, Role::assistant, "during", std::nullopt, "text", std::nullopt);
        });
        // The wait has a limit so that a blocked write shows up as added == false; the callback
        // then returns and the copy can finish.
        added = write.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    // Waits for the write if it is still running and passes on any exception it threw, before the
    // store's messages are counted.
    write.get();
    EXPECT_TRUE(added) << "the store's write waited for the copy";
    EXPECT_EQ(store.list_messages(chat.id).size(), 2u);
    auto copy = open_chat_store(dest, "node-a");
    // The "during" message was committed after the snapshot began, so the store has two messages
    // and the copy only the first.
    EXPECT_EQ(copy.list_messages(chat.id), std::vector<ChatMessage>{before});
}

// ---- chats -------------------------------------------------------------------------------------

TEST_F(ChatStoreTest, CreateGivesANewChatWithOneTimeAndItsLogRow) {
    auto chat = store.create_session("ada", std::nullopt, "First", model);
    EXPECT_TRUE(is_uuid_v4(chat.id)) << chat.id;
    EXPECT_EQ(chat.created_at, chat.updated_at);
    EXPECT_EQ(store.session_origin_node(chat.id), "node-a");
    EXPECT_EQ(store.get_session(chat.id), chat);
    // Compares the two stored texts inside SQLite, where true is the integer 1. This is stricter
    // than comparing the times read back, since different texts could parse to the same time.
    EXPECT_EQ(scalar("SELECT created_at = updated_at FROM sessions"), "1");
    EXPECT_EQ(scalar("SELECT project FROM sessions"), "<none>");

    auto log = store.read_sync_log(0, 500);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["entity"], "session");
    EXPECT_EQ(log[0]["entity_id"], chat.id);
    EXPECT_EQ(log[0]["op"], "upsert");
    EXPECT_EQ(log[0]["node_id"], "node-a");
    const std::string z = json_time(chat.created_at);
    // Compares the raw column text, not parsed JSON, so it also fixes the sorted members, the
    // missing blanks and a project written as null instead of left out. The raw strings end inside
    // an open quote, which the next one closes after the inserted id or time.
    EXPECT_EQ(scalar("SELECT payload FROM sync_log"),
              R"({"agent":"ada","created_at":")" + z + R"(","id":")" + chat.id +
                  R"(","model":{"model":"gpt-x","provider":"openai"},"project":null,"title":"First","updated_at":")" + z +
                  R"("})");
}

TEST_F(ChatStoreTest, AbsentChatsReadAsNothing) {
    EXPECT_EQ(store.get_session("nope"), std::nullopt);
    EXPECT_EQ(store.session_origin_node("nope"), std::nullopt);
    EXPECT_TRUE(store.list_sessions(std::nullopt).empty());
}

TEST_F(ChatStoreTest, ListIsNewestChangeFirstAndFiltersByExactAgent) {
    auto a = store.create_session("ada", std::nullopt, "a", model);
    auto b = store.create_session("ada", std::string("p"), "b", model);
    auto c = store.create_session("Ada", std::nullopt, "c", model);
    auto ids = [](const std::vector<Session>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.id);
        return out;
    };
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separate macro arguments.
    EXPECT_EQ(ids(store.list_sessions(std::nullopt)), (std::vector{c.id, b.id, a.id}));
    // Chat c belongs to "Ada" and is missing here, so the filter respects case.
    EXPECT_EQ(ids(store.list_sessions(std::string("ada"))), (std::vector{b.id, a.id}));

    // Each change renews updated_at and moves the chat to the top.
    store.set_session_title(a.id, "renamed");
    EXPECT_EQ(ids(store.list_sessions(std::nullopt)).front(), a.id);
    store.set_session_model(b.id, ModelRef{"anthropic", "claude-x"});
    EXPECT_EQ(ids(store.list_sessions(std::nullopt)).front(), b.id);
    store.move_session(c.id, "bob", std::string("garden"));
    EXPECT_EQ(ids(store.list_sessions(std::nullopt)).front(), c.id);

    auto after_a = *store.get_session(a.id);
    EXPECT_EQ(after_a.title, "renamed");
    EXPECT_GT(after_a.updated_at, a.updated_at);
    EXPECT_EQ(after_a.created_at, a.created_at);
    EXPECT_EQ(store.get_session(b.id)->model, (ModelRef{"anthropic", "claude-x"}));
    auto after_c = *store.get_session(c.id);
    EXPECT_EQ(after_c.agent, "bob");
    EXPECT_EQ(after_c.project, "garden");
    store.move_session(c.id, "bob", std::nullopt);
    EXPECT_EQ(store.get_session(c.id)->project, std::nullopt);

    // Reading starts after number 3, which skips the rows of the three creations and leaves four:
    // title, model and two moves.
    auto log = store.read_sync_log(3, 500);
    ASSERT_EQ(log.size(), 4u);
    // A change logs the id and the fields it set, not the whole chat; agent, model and times are
    // absent from a rename.
    EXPECT_EQ(log[0]["payload"].dump(), R"({"id":")" + a.id + R"(","title":"renamed"})");
    EXPECT_EQ(log[1]["payload"].dump(),
              R"({"id":")" + b.id + R"(","model":{"model":"claude-x","provider":"anthropic"}})");
    EXPECT_EQ(log[2]["payload"].dump(), R"({"agent":"bob","id":")" + c.id + R"(","project":"garden"})");
    // A move into no project is stored with "project":null, members sorted, no blanks.
    EXPECT_EQ(scalar("SELECT payload FROM sync_log ORDER BY seq DESC LIMIT 1"),
              R"({"agent":"bob","id":")" + c.id + R"(","project":null})");
}

// An update that matches no chat is not an error and creates no chat, yet its log row is written.
// Each of the three setters is called once, which gives the three rows.
TEST_F(ChatStoreTest, ChangesToAMissingChatStillLogAnUpsert) {
    store.set_session_title("ghost", "x");
    store.set_session_model("ghost", model);
    store.move_session("ghost", "ada", std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
    auto log = store.read_sync_log(0, 500);
    ASSERT_EQ(log.size(), 3u);
    for (const auto& row : log) {
        EXPECT_EQ(row["op"], "upsert");
        EXPECT_EQ(row["entity_id"], "ghost");
    }
}

TEST_F(ChatStoreTest, DeleteRemovesMessagesLeavesATombstoneAndRenewsItOnEveryDelete) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    store.add_message(chat.id, Role::user, "a", std::nullopt, "text", std::nullopt);
    store.add_message(chat.id, Role::assistant, "b", std::nullopt, "text", std::nullopt);
    // A second chat with its own message shows that the delete is limited to one chat.
    auto keep = store.create_session("ada", std::nullopt, "other", model);
    store.add_message(keep.id, Role::user, "stays", std::nullopt, "text", std::nullopt);

    store.delete_session(chat.id);
    EXPECT_EQ(store.get_session(chat.id), std::nullopt);
    EXPECT_TRUE(store.list_messages(chat.id).empty());
    EXPECT_EQ(store.list_messages(keep.id).size(), 1u);
    auto tombs = store.list_tombstones();
    ASSERT_EQ(tombs.size(), 1u);
    EXPECT_EQ(tombs[0].id, chat.id);
    auto last = store.read_sync_log(0, 500).back();
    EXPECT_EQ(last["op"], "delete");
    EXPECT_EQ(last["entity"], "session");
    EXPECT_EQ(last["payload"], json({{"id", chat.id}}));

    // The second tombstone time must be strictly later than the first, so the clock is given time
    // to move on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store.delete_session(chat.id);
    store.delete_session("never-existed");
    auto again = store.list_tombstones();
    // Deleting the same chat again renews its tombstone instead of adding one, while an id that
    // was never stored gets its own: two tombstones from three deletes, with all three deletes in
    // the log.
    ASSERT_EQ(again.size(), 2u);
    for (const auto& t : again)
        if (t.id == chat.id) {
            EXPECT_GT(t.ts, tombs[0].ts);
        }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_log WHERE op='delete'"), "3");
}

// A chat deleted with its rows kept: `keep` has every message, and no other connection writes
// while it runs, so nothing stored meanwhile is deleted unkept. A failing `keep` deletes nothing,
// and the store goes on working.
TEST_F(ChatStoreTest, DeleteKeptHandsOverTheRowsInTheDeletingTransaction) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    store.add_message(chat.id, Role::user, "a", std::nullopt, "text", std::nullopt);
    store.add_message(chat.id, Role::assistant, "b", std::nullopt, "text", std::nullopt);
    const std::vector<MessageRow> before = store.export_session_messages(chat.id);

    // The exception from the callback reaches the caller with its own type, not wrapped in the
    // store's Error. The messages are then still there and no tombstone exists, so the deletion
    // was rolled back.
    EXPECT_THROW(store.delete_session_kept(chat.id, [](KeptChat) { throw std::runtime_error("disk full"); }),
                 std::runtime_error);
    EXPECT_EQ(store.export_session_messages(chat.id), before);
    EXPECT_TRUE(store.list_tombstones().empty());

    std::optional<KeptChat> kept;
    std::string other_write;
    EXPECT_TRUE(store.delete_session_kept(chat.id, [&](KeptChat k) {
        kept = std::move(k);
        // Waiting for the lock could not help here: the deleting transaction ends only after this
        // callback has returned. The attempt therefore has to fail while the callback is still
        // running.
        auto other = sql::Database::open(db_path(), 0);
        other_write = test::error_of([&] {
            other.exec("INSERT INTO messages(id, session_id, role, content, created_at, origin_node) "
                       "SELECT 'late', id, 'user', 'late', '9999', 'node-b' FROM sessions");
        });
    }));
    // Checked after the call, because the callback only records the text. This lock error is the
    // proof that no other connection could slip a message in between the hand-over and the delete.
    EXPECT_EQ(other_write, "database is locked");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session.id, chat.id);
    EXPECT_EQ(kept->messages, before);
    EXPECT_EQ(store.get_session(chat.id), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_EQ(store.list_tombstones().size(), 1u);

    bool called = false;
    // The chat is already gone, so there is nothing to hand over: the result is false and the
    // callback is not run.
    EXPECT_FALSE(store.delete_session_kept(chat.id, [&](KeptChat) { called = true; }));
    EXPECT_FALSE(called);
}

TEST_F(ChatStoreTest, AnUnreadableTimeReadsAsNow) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    run("UPDATE sessions SET created_at='not a time'");
    // Taken before the read, so a fallback to the current time cannot be earlier than this. The
    // intact updated_at must still come back as it was stored.
    const auto before = now();
    auto read = store.get_session(chat.id);
    ASSERT_TRUE(read);
    EXPECT_GE(read->created_at, before);
    EXPECT_EQ(read->updated_at, chat.updated_at);
}

TEST_F(ChatStoreTest, AChatRowHoldingANonTextValueFailsTheRead) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    // SQLite stores a blob unchanged even in a TEXT column, so the read really meets a value of
    // another type.
    run("UPDATE sessions SET title=x'00ff' WHERE id='" + chat.id + "'");  // a blob
    EXPECT_THROW(store.get_session(chat.id), Error);
    // One such row fails the whole list; it is not quietly left out.
    EXPECT_THROW(store.list_sessions(std::nullopt), Error);
}

// ---- messages ----------------------------------------------------------------------------------

TEST_F(ChatStoreTest, AChatWithoutMessages) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    EXPECT_TRUE(store.list_messages(chat.id).empty());
    // Without messages the pair is a count of 0 and an empty id, not an error.
    EXPECT_EQ(store.message_count_and_last(chat.id), (std::pair<int64_t, std::string>{0, ""}));
}

TEST_F(ChatStoreTest, MessagesKeepTheirOrderRenewTheChatAndCarryTheirData) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    auto other = store.create_session("ada", std::nullopt, "newer", model);
    json data = {{"tool", "read_file"}, {"args", {{"path", "/tmp/x"}, {"all", true}}}};
    auto m1 = store.add_message(chat.id, Role::user, "first", std::nullopt, "text", std::nullopt);
    auto m2 = store.add_message(chat.id, Role::tool, "second", std::string("gpt-x"), "tool", data);
    // Equal times keep the order of adding.
    run("UPDATE messages SET created_at=(SELECT created_at FROM messages WHERE id='" + m1.id + "')");
    m2.created_at = m1.created_at;
    EXPECT_EQ(store.list_messages(chat.id), (std::vector<ChatMessage>{m1, m2}));
    // The last message follows the same tie rule as the list: with equal times it is m2, the one
    // added later.
    EXPECT_EQ(store.message_count_and_last(chat.id), (std::pair<int64_t, std::string>{2, m2.id}));

    auto m3 = store.add_message(chat.id, Role::assistant, "third", std::nullopt, "text", std::nullopt);
    EXPECT_EQ(store.get_session(chat.id)->updated_at, m3.created_at);
    // This chat was created before the other one, so only the new message can have brought it to
    // the top.
    EXPECT_EQ(store.list_sessions(std::nullopt).front().id, chat.id);
    EXPECT_EQ(store.get_session(other.id)->updated_at, other.updated_at);

    // The data column holds compact text with sorted members; the message reads it back as JSON.
    EXPECT_EQ(scalar("SELECT data FROM messages WHERE id='" + m2.id + "'"),
              R"({"args":{"all":true,"path":"/tmp/x"},"tool":"read_file"})");
    auto listed = store.list_messages(chat.id);
    EXPECT_EQ(listed[1].data, data);
    EXPECT_EQ(listed[1].model, "gpt-x");
    EXPECT_EQ(listed[2].data, std::nullopt);
    EXPECT_EQ(scalar("SELECT origin_node FROM messages WHERE id='" + m3.id + "'"), "node-a");

    // Numbers 1 and 2 belong to the two chats, so the rows after 2 are those of m1, m2 and m3 in
    // that order.
    auto log = store.read_sync_log(2, 500);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["entity"], "message");
    EXPECT_EQ(log[1]["entity_id"], m2.id);
    EXPECT_EQ(log[1]["payload"]["data"], data);
    EXPECT_EQ(log[2]["payload"].dump(), chat_message_to_value(m3).dump());
}

TEST_F(ChatStoreTest, StoredRowsReadLeniently) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    auto m = store.add_message(chat.id, Role::assistant, "x", std::nullopt, "text", std::nullopt);
    // `set` is the assignment put into the UPDATE statement; the other two fields are what the
    // message must then read as. An unknown role becomes user, and data that does not parse
    // becomes none, while any valid JSON is kept, arrays included.
    struct Case {
        const char* set;
        Role role;
        std::optional<json> data;
    } cases[] = {
        {"role='User'", Role::user, std::nullopt},
        {"role='robot'", Role::user, std::nullopt},
        {"role='system'", Role::system, std::nullopt},
        {"data='not json {'", Role::assistant, std::nullopt},
        {"data='[1,2]'", Role::assistant, json::array({1, 2})},
    };
    for (const auto& c : cases) {
        // Puts the row back to a known state so that no case builds on the one before. Starting
        // from assistant also shows that a role read as user comes from the fallback.
        run("UPDATE messages SET role='assistant', data=NULL");
        run(std::string("UPDATE messages SET ") + c.set);
        auto read = store.list_messages(chat.id);
        ASSERT_EQ(read.size(), 1u) << c.set;
        EXPECT_EQ(read[0].role, c.role) << c.set;
        EXPECT_EQ(read[0].data, c.data) << c.set;
        EXPECT_EQ(read[0].id, m.id);
    }
}

TEST_F(ChatStoreTest, AMessageForAMissingChatFailsAndWritesNothing) {
    // Caught by hand because the text matters: it shows that the foreign key refused the message,
    // not some other step.
    try {
        store.add_message("ghost", Role::user, "x", std::nullopt, "text", std::nullopt);
        FAIL() << "stored a message without a chat";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "FOREIGN KEY constraint failed");
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
    EXPECT_TRUE(store.read_sync_log(0, 500).empty());
}

// Every change is one transaction with its sync-log row: when the log row cannot be written, the
// change is not kept either, so no peer ever misses it (and a deleted chat never loses its tombstone).
TEST_F(ChatStoreTest, AChangeWhoseLogRowFailsIsUndoneWhole) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    store.add_message(chat.id, Role::user, "kept", std::nullopt, "text", std::nullopt);
    const auto before = *store.get_session(chat.id);
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
    // change made before the log row goes away only if the store rolls back. The trigger is part
    // of the file's schema and thus applies to the store's connection too.
    run("CREATE TRIGGER refuse_log BEFORE INSERT ON sync_log BEGIN SELECT RAISE(ABORT, 'log refused'); END;");

    // Compares the text with the trigger's own message, so a change that failed earlier for
    // another reason would not pass as refused.
    auto expect_refused = [](auto&& f) {
        try {
            f();
            ADD_FAILURE() << "the change went through";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "log refused");
        }
    };
    expect_refused([&] { store.create_session("ada", std::nullopt, "new", model); });
    expect_refused([&] { store.set_session_title(chat.id, "changed"); });
    expect_refused([&] { store.set_session_model(chat.id, ModelRef{"a", "b"}); });
    expect_refused([&] { store.move_session(chat.id, "bob", std::string("p")); });
    expect_refused([&] { store.add_message(chat.id, Role::user, "lost", std::nullopt, "text", std::nullopt); });
    expect_refused([&] { store.delete_session(chat.id); });

    // Compares the whole chat, including updated_at, so a refused change may not even have renewed
    // its time.
    EXPECT_EQ(store.list_sessions(std::nullopt), std::vector<Session>{before});
    EXPECT_EQ(store.list_messages(chat.id).size(), 1u);
    EXPECT_TRUE(store.list_tombstones().empty());
    EXPECT_EQ(store.read_sync_log(0, 500).size(), 2u);

    run("DROP TRIGGER refuse_log");
    // A transaction left open by one of the refused changes would get in the way of this write.
    store.set_session_title(chat.id, "works again");
    EXPECT_EQ(store.get_session(chat.id)->title, "works again");
}

// Messages added together with removed entries are one transaction: all of it is kept or none; a
// chat that is gone only loses the entries.
TEST_F(ChatStoreTest, MessagesAddedWithRemovedEntriesAreOneChange) {
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    auto first = store.add_message(chat.id, Role::user, "hi", std::nullopt, "text", std::nullopt);
    store.list_messages(chat.id);
    store.list_messages(chat.id);  // the chat is kept from its second read
    for (const char* k : {"cut.1", "cut.2", "other"}) store.kv_set(k, "x");
    // An ordered value keeps "name" before "agent". The stored text checked below has the same
    // order, where a plain json value would have been sorted.
    const nlohmann::ordered_json guest{{"name", "Bo"}, {"agent", "bo"}};
    const std::vector<NewMessage> added{{Role::assistant, "so far", std::string("m/x"), "text", guest},
                                        {Role::assistant, "cut", std::string("m/x"), "error", std::nullopt}};

    run("CREATE TRIGGER refuse_log BEFORE INSERT ON sync_log BEGIN SELECT RAISE(ABORT, 'log refused'); END;");
    EXPECT_THROW(store.add_messages_removing(chat.id, added, {"cut.1", "cut.2"}), Error);
    // The chat was already kept from earlier reads, so this also shows that the refused messages
    // did not get into what is kept. The entry "cut.1" is still there because its removal was
    // undone with them.
    EXPECT_EQ(store.list_messages(chat.id).size(), 1u);
    EXPECT_EQ(store.kv_get("cut.1"), "x");
    run("DROP TRIGGER refuse_log");

    EXPECT_TRUE(store.add_messages_removing(chat.id, added, {"cut.1", "cut.2"}));
    const auto listed = store.list_messages(chat.id);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], first);
    EXPECT_EQ(listed[1].content, "so far");
    EXPECT_EQ(listed[1].model, "m/x");
    EXPECT_EQ(scalar("SELECT data FROM messages WHERE id='" + listed[1].id + "'"), R"({"name":"Bo","agent":"bo"})");
    EXPECT_EQ(listed[2].content, "cut");
    EXPECT_EQ(listed[2].kind, "error");
    EXPECT_EQ(store.get_session(chat.id)->updated_at, listed[2].created_at);
    // One row for the chat, one for the first message and two for the added ones. The refused
    // attempt left none, and removing the entries is not logged.
    EXPECT_EQ(store.read_sync_log(0, 500).size(), 4u);
    EXPECT_EQ(store.kv_list_prefix("cut.").size(), 0u);
    EXPECT_EQ(store.kv_get("other"), "x");

    store.kv_set("cut.3", "x");
    // False means that no message was stored. That is not a failure of the whole call: the entry
    // is still removed, so nothing stays behind for a chat that is gone.
    EXPECT_FALSE(store.add_messages_removing("gone", added, {"cut.3"}));
    EXPECT_EQ(store.kv_get("cut.3"), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "3");

    store.kv_remove("other");
    store.kv_remove("never there");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kv"), "0");
}

TEST_F(ChatStoreTest, CountFailureIsAnError) {
    // With the table renamed the query itself cannot run. The error keeps that apart from the pair
    // of 0 and an empty id that a chat without messages gives.
    run("ALTER TABLE messages RENAME TO messages_gone");
    EXPECT_THROW(store.message_count_and_last("x"), Error);
}

// ---- key-value table ---------------------------------------------------------------------------

TEST_F(ChatStoreTest, KeyValueEntriesAreReplacedInPlace) {
    EXPECT_EQ(store.kv_get("interview.abc"), std::nullopt);
    store.kv_set("interview.abc", "1");
    store.kv_set("interview.abc", "0");
    EXPECT_EQ(store.kv_get("interview.abc"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kv"), "1");
    store.kv_set("empty", "");
    // An empty value is still an entry: it reads as an empty string, not as absent, and kv_add
    // below will not replace it.
    EXPECT_EQ(store.kv_get("empty"), "");

    // Adding keeps what is there.
    EXPECT_TRUE(store.kv_add("seen.1", "a"));
    EXPECT_FALSE(store.kv_add("seen.1", "b"));
    EXPECT_FALSE(store.kv_add("empty", "c"));
    EXPECT_EQ(store.kv_get("seen.1"), "a");
    EXPECT_EQ(store.kv_get("empty"), "");
}

TEST_F(ChatStoreTest, KeyPrefixListing) {
    for (const char* k : {"feedback.chat1.m1", "feedback.chat1.m2", "feedback.chat10.m1", "feedback.chat2.m1",
                          "feedback.session.chat1", "FEEDBACK.CHAT1.m3", "feedbackXchat1.m4", "100%.a", "100x.b",
                          "a\\b.1", "ab.2"})
        store.kv_set(k, std::string("v-") + k);
    // Sorts the keys so that the checks do not depend on the order of the listing, and confirms
    // that each value came with its own key.
    auto keys = [&](const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& [k, v] : store.kv_list_prefix(prefix)) {
            EXPECT_EQ(v, "v-" + k);
            out.push_back(k);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // One chat's ratings and none of another's; case counts and no character is a wildcard.
    EXPECT_EQ(keys("feedback.chat1."), (std::vector<std::string>{"feedback.chat1.m1", "feedback.chat1.m2"}));
    EXPECT_EQ(keys("FEEDBACK.CHAT1."), (std::vector<std::string>{"FEEDBACK.CHAT1.m3"}));
    // If "_" stood for any one character, as in SQL LIKE, this would find "feedback.chat1.m1" and
    // "feedbackXchat1.m4".
    EXPECT_EQ(keys("feedback_chat1."), (std::vector<std::string>{}));
    EXPECT_EQ(keys("feedback.chat"), (std::vector<std::string>{"feedback.chat1.m1", "feedback.chat1.m2",
                                                               "feedback.chat10.m1", "feedback.chat2.m1"}));
    // With "%" as a wildcard "100x.b" would be found too. The next prefix is the letter a and one
    // backslash, so "ab.2" must stay out.
    EXPECT_EQ(keys("100%"), (std::vector<std::string>{"100%.a"}));
    EXPECT_EQ(keys("a\\"), (std::vector<std::string>{"a\\b.1"}));
    EXPECT_EQ(keys("nothing"), (std::vector<std::string>{}));
    // The empty prefix matches all 11 keys put in above.
    EXPECT_EQ(keys("").size(), 11u);
}

// ---- sync log ----------------------------------------------------------------------------------

TEST_F(ChatStoreTest, SyncLogPages) {
    EXPECT_TRUE(store.read_sync_log(0, 500).empty());
    auto chat = store.create_session("ada", std::nullopt, "t", model);
    auto msg = store.add_message(chat.id, Role::user, "hi", std::nullopt, "text", std::nullopt);
    auto all = store.read_sync_log(0, 500);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["entity"], "session");
    EXPECT_EQ(all[1]["entity"], "message");
    EXPECT_EQ(all[1]["entity_id"], msg.id);
    EXPECT_LT(all[0]["seq"].get<int64_t>(), all[1]["seq"].get<int64_t>());
    EXPECT_TRUE(parse_rfc3339(all[1]["ts"].get<std::string>()));
    EXPECT_EQ(all[1]["ts"].get<std::string>().substr(all[1]["ts"].get<std::string>().size() - 6), "+00:00");

    const int64_t last = all[1]["seq"];
    // The given number is exclusive: a reader passes the last one it has seen and gets only later
    // rows, here none.
    EXPECT_TRUE(store.read_sync_log(last, 500).empty());
    auto first = store.read_sync_log(0, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], all[0]);
    EXPECT_EQ(store.read_sync_log(all[0]["seq"], 500), std::vector<json>{all[1]});

    // A payload that is not JSON reads as null; seq numbers are never reused.
    run("INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES ('n', 't', 'session', 'x', "
        "'upsert', 'oops')");
    run("DELETE FROM sync_log");
    store.set_session_title(chat.id, "again");
    auto after = store.read_sync_log(0, 500);
    ASSERT_EQ(after.size(), 1u);
    // The planted row took last + 1 and was deleted, so the next is last + 2. A plain SQLite row
    // id would start again at 1 in an emptied table, and a reader that remembers its last number
    // would then miss new rows.
    EXPECT_EQ(after[0]["seq"], last + 2);
    run("UPDATE sync_log SET payload='oops'");
    EXPECT_TRUE(store.read_sync_log(0, 500)[0]["payload"].is_null());
}

// The log's text is the compact form of its values, whatever the stored rows hold: payloads the
// store wrote, and rows from elsewhere (another program, a hand edit) in every other form.
TEST_F(ChatStoreTest, SyncLogTextIsTheCompactFormOfItsValues) {
    // The calls down to the delete make seven log rows with payloads the store wrote itself,
    // including quotes, control characters, an emoji and a nested model.
    auto chat = store.create_session("ada", std::string("garden"), "Tea \"notes\" / é", model);
    store.set_session_title(chat.id, "line\nbreak\ttab \x01 \x7f 😀");
    store.set_session_model(chat.id, ModelRef{"local", "q/4b"});
    store.move_session(chat.id, "bo", std::nullopt);
    store.add_message(chat.id, Role::user, "hi", std::nullopt, "text", std::nullopt);
    // Holds the limits of both integer types. The smallest signed value is written as a
    // subtraction because C++ has no negative literals and 9223372036854775808 does not fit a
    // signed 64-bit integer.
    nlohmann::ordered_json data = {{"z", 1}, {"a", {{"n", -9223372036854775807LL - 1}, {"u", UINT64_MAX}}},
                                   {"f", 0.1}, {"big", 1e300}, {"list", {1, "two", nullptr, false}}};
    store.add_message(chat.id, Role::tool, "done", std::string("gpt"), "tool", data);
    store.delete_session(chat.id);

    // Mostly payloads whose text cannot be passed on as it is: blanks, unsorted or repeated
    // members, needless escapes, other number forms, broken UTF-8, text that is not JSON. Two
    // integers lie just outside the 64-bit ranges. The pair with "\n" and "A" is about sorting: a
    // newline (10) comes before A (65), but the backslash of its escaped form (92) comes after, so
    // the order must follow the decoded names.
    const std::string stored_elsewhere[] = {
        R"({ "id": "spaced" })",        R"({"b":1,"a":2})",          R"({"a":1,"a":2})",
        R"({"a":"\/"})",                R"({"a":"\u00e9"})",         R"({"a":"\u001F"})",
        R"({"a":"\u0008"})",            R"({"a":"\ud83d\ude00"})",   R"({"a":-0})",
        R"({"a":1.0})",                 R"({"a":1e5})",              R"({"a":18446744073709551616})",
        R"({"a":-9223372036854775809})", R"({"A":1,"\n":2})",       R"({"\n":1,"A":2})",
        "{\"a\":\"\xff\"}",             "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"raw\ttab\"}",
        "not json",                     "",                          R"({"a":1)",
        "5",                            R"("text")",                 "[]",
        R"({"z":{"y":[{"b":true,"a":null}]}})",
        std::string(70, '[') + std::string(70, ']'),  // deeper than a copy is taken
    };
    {
        auto db = raw();
        auto insert = db.prepare(
            "INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        for (const std::string& payload : stored_elsewhere) {
            // SQLite refuses new values on a statement that has been stepped and not reset, so the
            // reset comes before the binding in each round.
            insert.reset();
            insert.bind_all("other", "2024-01-01T00:00:00Z", "session", "id", "upsert", payload);
            insert.run();
        }
        // Columns that are not valid UTF-8 or hold control characters.
        insert.reset();
        // The node and the id each end in the middle of a UTF-8 sequence, and the entity and op
        // hold a quote and a backslash that must be escaped in the output.
        insert.bind_all("node\xc3", "t\x02", "ses\"sion", "id\xe2\x82", "up\\sert", R"({"id":"x"})");
        insert.run();
    }

    // The reference form: no indentation, and broken UTF-8 replaced. By default dump throws on
    // such bytes, and this test has them on purpose.
    auto compact = [](const std::vector<json>& rows) {
        return json(rows).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    const std::vector<json> all = store.read_sync_log(0, 500);
    // Seven rows from the store, the planted payloads and one row with odd columns are expected;
    // this makes sure the comparison below is not made on a log that lacks the planted rows.
    ASSERT_GT(all.size(), std::size(stored_elsewhere) + 6);
    EXPECT_EQ(store.sync_log_json(0, 500), compact(all));
    const int64_t third = all[2]["seq"];
    // A page from the middle: both calls must agree on where it starts, after the third row, and
    // on the limit of four.
    EXPECT_EQ(store.sync_log_json(third, 4), compact(store.read_sync_log(third, 4)));
    // A limit of 0 and a start at the last number both give an empty array, not an empty string.
    EXPECT_EQ(store.sync_log_json(0, 0), "[]");
    EXPECT_EQ(store.sync_log_json(all.back()["seq"], 500), "[]");
}

}  // namespace
}  // namespace corvane
