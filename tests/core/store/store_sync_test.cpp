#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

class ChatStoreSyncTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return dir.path() / kChatDbName; }

    int64_t count(const char* query) const {
        auto db = sql::Database::open(db_path());
        auto st = db.prepare(query);
        st.step();
        return st.int64(0);
    }

    static SessionRow row(const std::string& id, const std::string& updated_at, const std::string& title = "remote") {
        return SessionRow{id, "ada", std::string("proj"), title, "prov", "mod",
                          "2025-01-01T00:00:00+00:00", updated_at, "node-b"};
    }
    static MessageRow message(const std::string& id, const std::string& session_id, const std::string& created_at,
                              const std::string& content = "hello") {
        return MessageRow{id, session_id, "user", content, std::nullopt, "text", std::nullopt, created_at, "node-b"};
    }

    TempDir dir;
    ChatStore store = open_chat_store(db_path(), "node-a");
};

TEST_F(ChatStoreSyncTest, AnEmptyMergeWritesNothing) {
    EXPECT_EQ(store.apply_peer_changes({}, {}, {}), (MergeResult{0, 0}));
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM sessions) + (SELECT COUNT(*) FROM tombstones) + "
                    "(SELECT COUNT(*) FROM sync_log)"),
              0);
}

TEST_F(ChatStoreSyncTest, NewChatsAndTheirMessagesComeInWithoutLogRows) {
    auto result = store.apply_peer_changes(
        {row("c1", "2025-02-01T00:00:00+00:00")},
        {message("m1", "c1", "2025-02-01T00:00:01+00:00"), message("m2", "c1", "2025-02-01T00:00:02+00:00"),
         message("m3", "elsewhere", "2025-02-01T00:00:03+00:00")},
        {});
    EXPECT_EQ(result, (MergeResult{1, 2}));
    EXPECT_EQ(store.export_session({"c1"}), std::vector<SessionRow>{row("c1", "2025-02-01T00:00:00+00:00")});
    EXPECT_EQ(store.export_session_messages("c1").size(), 2u);
    // Merged messages leave their chat's time alone, and nothing merged is logged as a change here.
    EXPECT_EQ(store.export_session({"c1"})[0].updated_at, "2025-02-01T00:00:00+00:00");
    EXPECT_TRUE(store.read_sync_log(0, 500).empty());

    // A message already here is never changed and not counted.
    auto again = store.apply_peer_changes({}, {message("m1", "c1", "2025-02-01T00:00:01+00:00", "edited")}, {});
    EXPECT_EQ(again, (MergeResult{0, 0}));
    EXPECT_EQ(store.export_session_messages("c1")[0].content, "hello");
}

// The store keeps the messages of chats it read and reads only what was added since: whatever
// changed in between, a read gives what the file holds, in the file's order.
TEST_F(ChatStoreSyncTest, ReadsOfAKeptChatFollowEveryChangeToIt) {
    auto in_file = [&](const std::string& chat) {
        auto db = sql::Database::open(db_path());
        auto st = db.prepare("SELECT id, content FROM messages WHERE session_id=?1 ORDER BY created_at ASC, rowid ASC");
        st.bind(1, chat);
        std::vector<std::pair<std::string, std::string>> out;
        while (st.step()) out.emplace_back(st.text(0), st.text(1));
        return out;
    };
    auto listed = [&](const std::string& chat) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const ChatMessage& m : store.list_messages(chat)) out.emplace_back(m.id, m.content);
        return out;
    };
    store.restore_chat(row("c1", "2025-02-01T00:00:00+00:00"),
                       {message("m1", "c1", "2025-02-01T00:00:01+00:00", "one"),
                        message("m2", "c1", "2025-02-01T00:00:03+00:00", "two")});
    store.restore_chat(row("c2", "2025-02-01T00:00:00+00:00"), {message("n1", "c2", "2025-02-01T00:00:01+00:00")});
    struct Step {
        const char* what;
        std::function<void()> change;
        size_t expected;
    } steps[] = {
        {"nothing", [] {}, 2},
        {"a message added here", [&] { store.add_message("c1", Role::assistant, "three", std::nullopt, "text", std::nullopt); }, 3},
        {"two more added here, one with data and a model", [&] {
             store.add_message("c1", Role::user, "four", std::nullopt, "text", nlohmann::ordered_json{{"b", 2}, {"a", 1}});
             store.add_message("c1", Role::assistant, "five", std::string("prov/mod"), "error", std::nullopt);
         }, 5},
        {"a peer's message from between the first two",
         [&] { store.apply_peer_changes({}, {message("p1", "c1", "2025-02-01T00:00:02+00:00", "between")}, {}); }, 6},
        {"another chat's message", [&] { store.add_message("c2", Role::user, "elsewhere", std::nullopt, "text", std::nullopt); }, 6},
        {"another connection's edit", [&] {
             auto db = sql::Database::open(db_path());
             db.exec("UPDATE messages SET content='edited' WHERE id='m1'");
         }, 6},
        {"another connection's message, then one added here", [&] {
             auto db = sql::Database::open(db_path());
             db.exec("INSERT INTO messages(id, session_id, role, content, kind, created_at, origin_node) VALUES "
                     "('o1', 'c1', 'user', 'theirs', 'text', '2025-02-01T00:00:04+00:00', 'node-c')");
             store.add_message("c1", Role::user, "ours", std::nullopt, "text", std::nullopt);
         }, 8},
        {"the chat deleted and brought back with other messages as many", [&] {
             store.delete_session("c1");
             std::vector<MessageRow> others;
             for (int i = 1; i <= 8; ++i)
                 others.push_back(message("r" + std::to_string(i), "c1", "2025-02-01T00:00:1" + std::to_string(i) + "+00:00"));
             store.restore_chat(row("c1", "2025-02-01T00:00:00+00:00"), others);
         }, 8},
        {"the chat deleted", [&] { store.delete_session("c1"); }, 0},
    };
    ChatStore other = open_chat_store(db_path(), "node-a");
    for (const Step& step : steps) {
        // A list handed out before the change is held through it and stays as it was.
        const std::shared_ptr<const std::vector<ChatMessage>> held = store.message_snapshot("c1");
        const std::vector<ChatMessage> as_held = *held;
        step.change();
        const auto expected = in_file("c1");
        EXPECT_EQ(expected.size(), step.expected) << step.what;
        EXPECT_EQ(listed("c1"), expected) << step.what;
        EXPECT_EQ(listed("c1"), expected) << step.what << " (read again)";
        EXPECT_EQ(listed("c2"), in_file("c2")) << step.what;
        // Whole messages, times and data included, as another connection reads them.
        EXPECT_EQ(store.list_messages("c1"), other.list_messages("c1")) << step.what;
        EXPECT_EQ(*store.message_snapshot("c1"), other.list_messages("c1")) << step.what;
        EXPECT_EQ(*held, as_held) << step.what;
    }
}

// A kept chat is handed out as one list, not a copy per read, until the chat changes.
TEST_F(ChatStoreSyncTest, AKeptChatIsSharedUntilItChanges) {
    store.restore_chat(row("c1", "2025-02-01T00:00:00+00:00"), {message("m1", "c1", "2025-02-01T00:00:01+00:00")});
    store.list_messages("c1");  // kept from the second read
    const auto first = store.message_snapshot("c1");
    EXPECT_EQ(store.message_snapshot("c1").get(), first.get());
    store.add_message("c1", Role::assistant, "two", std::nullopt, "text", std::nullopt);
    const auto after = store.message_snapshot("c1");
    EXPECT_NE(after.get(), first.get());
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ(first->size(), 1u);
    EXPECT_EQ(after->back().content, "two");
}

TEST_F(ChatStoreSyncTest, ARestoredChatIsLoggedWholeOrNotAtAll) {
    store.restore_chat(row("c1", "2025-02-01T00:00:00+00:00"),
                       {message("m1", "c1", "2025-02-01T00:00:01+00:00"), message("m2", "c1", "2025-02-01T00:00:02+00:00")});
    EXPECT_EQ(store.export_session({"c1"}), std::vector<SessionRow>{row("c1", "2025-02-01T00:00:00+00:00")});
    EXPECT_EQ(store.export_session_messages("c1").size(), 2u);
    auto log = store.read_sync_log(0, 500);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["entity"], "session");
    EXPECT_EQ(log[0]["entity_id"], "c1");
    EXPECT_EQ(log[0]["op"], "upsert");
    EXPECT_EQ(log[0]["payload"]["title"], "remote");
    EXPECT_EQ(log[0]["node_id"], "node-a");
    EXPECT_EQ(log[2]["entity"], "message");
    EXPECT_EQ(log[2]["entity_id"], "m2");
    EXPECT_EQ(log[2]["payload"]["session_id"], "c1");
    ASSERT_TRUE(store.messages_containing({"hello"}, 10));
    EXPECT_EQ(store.messages_containing({"hello"}, 10)->size(), 2u);

    // A message id already stored fails the call: neither the chat nor any row of it stays.
    EXPECT_THROW(store.restore_chat(row("c2", "2025-02-01T00:00:00+00:00"),
                                    {message("m3", "c2", "2025-02-01T00:00:01+00:00"),
                                     message("m1", "c2", "2025-02-01T00:00:02+00:00")}),
                 Error);
    EXPECT_TRUE(store.export_session({"c2"}).empty());
    EXPECT_TRUE(store.export_session_messages("c2").empty());
    EXPECT_EQ(store.read_sync_log(0, 500).size(), 3u);
}

TEST_F(ChatStoreSyncTest, TheNewerChatWinsAndTheLocalOneOnEqualTimes) {
    struct Case {
        const char* name;
        const char* incoming_updated_at;
        uint64_t counted;
        const char* title_after;
    } cases[] = {
        {"older", "2025-03-01T00:00:00+00:00", 0, "local"},
        {"equal", "2025-03-02T00:00:00+00:00", 0, "local"},
        {"newer by a fraction", "2025-03-02T00:00:00.5+00:00", 1, "remote"},
        {"newer", "2025-03-03T00:00:00+00:00", 1, "remote"},
    };
    for (const auto& c : cases) {
        TempDir own;
        auto s = open_chat_store(own.path() / kChatDbName, "node-a");
        SessionRow local{"c1", "bob", std::string("kitchen"), "local", "p0", "m0",
                         "2025-01-01T00:00:00+00:00", "2025-03-02T00:00:00+00:00", "node-a"};
        s.apply_peer_changes({local}, {}, {});
        SessionRow incoming = row("c1", c.incoming_updated_at);
        incoming.project = std::nullopt;
        incoming.created_at = "2020-01-01T00:00:00+00:00";
        incoming.origin_node = "node-z";
        auto result = s.apply_peer_changes({incoming}, {message("m1", "c1", "2025-03-02T01:00:00+00:00")}, {});
        EXPECT_EQ(result, (MergeResult{c.counted, 1})) << c.name;  // the messages come in either way
        auto after = s.export_session({"c1"}).at(0);
        EXPECT_EQ(after.title, c.title_after) << c.name;
        if (c.counted) {
            EXPECT_EQ(after.project, std::nullopt) << c.name;  // an absent project clears the local one
            EXPECT_EQ(after.agent, "ada");
            EXPECT_EQ(after.provider, "prov");
            EXPECT_EQ(after.updated_at, c.incoming_updated_at);
        } else {
            EXPECT_EQ(after, local) << c.name;
        }
        EXPECT_EQ(after.created_at, "2025-01-01T00:00:00+00:00") << c.name;
        EXPECT_EQ(after.origin_node, "node-a") << c.name;
    }
}

TEST_F(ChatStoreSyncTest, TombstonesDeleteAndKeepChatsFromComingBack) {
    auto chat = store.create_session("ada", std::nullopt, "here", ModelRef{"p", "m"});
    store.add_message(chat.id, Role::user, "hi", std::nullopt, "text", std::nullopt);
    // An old tombstone still deletes a chat changed here later; the chat row and messages that come
    // with it in the same call are dropped.
    auto result = store.apply_peer_changes({row(chat.id, "2099-01-01T00:00:00+00:00")},
                                           {message("m9", chat.id, "2099-01-01T00:00:00+00:00")},
                                           {Tombstone{chat.id, "2000-01-01T00:00:00+00:00"},
                                            Tombstone{"unknown", "2025-01-01T00:00:00+00:00"}});
    EXPECT_EQ(result, (MergeResult{1, 0}));
    EXPECT_EQ(store.get_session(chat.id), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

    // The first tombstone for an id stays; later chat rows of tombstoned ids never come back.
    result = store.apply_peer_changes({row(chat.id, "2100-01-01T00:00:00+00:00"), row("unknown", "2100-01-01T00:00:00+00:00")},
                                      {}, {Tombstone{"unknown", "2030-01-01T00:00:00+00:00"}});
    EXPECT_EQ(result, (MergeResult{0, 0}));
    auto tombs = store.list_tombstones();
    std::sort(tombs.begin(), tombs.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(tombs.size(), 2u);
    EXPECT_EQ(tombs[1], (Tombstone{"unknown", "2025-01-01T00:00:00+00:00"}));
    EXPECT_EQ(tombs[0].ts, "2000-01-01T00:00:00+00:00");

    // A chat deleted here stays deleted whatever a peer still has.
    auto mine = store.create_session("ada", std::nullopt, "mine", ModelRef{"p", "m"});
    auto copy = store.export_session({mine.id});
    store.delete_session(mine.id);
    copy[0].updated_at = "2999-01-01T00:00:00+00:00";
    EXPECT_EQ(store.apply_peer_changes(copy, {}, {}), (MergeResult{0, 0}));
    EXPECT_EQ(store.get_session(mine.id), std::nullopt);
}

TEST_F(ChatStoreSyncTest, AMergeThatFailsPartWayLeavesNothing) {
    store.apply_peer_changes({row("c1", "2025-01-01T00:00:00+00:00")}, {}, {});
    {
        auto db = sql::Database::open(db_path());
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content = 'bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    EXPECT_THROW(store.apply_peer_changes({row("c2", "2025-01-01T00:00:00+00:00")},
                                          {message("m1", "c2", "2025-01-02T00:00:00+00:00"),
                                           message("m2", "c2", "2025-01-02T00:00:00+00:00", "bad")},
                                          {Tombstone{"c1", "2025-01-05T00:00:00+00:00"}}),
                 Error);
    EXPECT_EQ(store.export_session({"c1", "c2"}).size(), 1u);
    EXPECT_TRUE(store.list_tombstones().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

// The messages stop at the budget after the last one of the same time, so a mark at the cut leaves
// none of that time behind; a budget reached by the newest one cuts nothing.
TEST_F(ChatStoreSyncTest, ChangesWithinABudgetEndAfterAWholeTime) {
    const std::string body(100, 'x');  // each message counts 167 bytes
    store.apply_peer_changes({row("a", "2025-01-01T00:00:09+00:00")},
                             {message("m1", "a", "2025-01-01T00:00:01+00:00", body),
                              message("m2", "a", "2025-01-01T00:00:02+00:00", body),
                              message("m3", "a", "2025-01-01T00:00:02+00:00", body),
                              message("m4", "a", "2025-01-01T00:00:03+00:00", body)},
                             {});
    struct Case {
        uint64_t budget;
        std::vector<std::string> ids;
        std::optional<std::string> cut_at;
    };
    const Case cases[] = {
        {1, {"m1"}, "2025-01-01T00:00:01+00:00"},
        {200, {"m1", "m2", "m3"}, "2025-01-01T00:00:02+00:00"},
        {600, {"m1", "m2", "m3", "m4"}, std::nullopt},
        {std::numeric_limits<uint64_t>::max(), {"m1", "m2", "m3", "m4"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const ChangeSet changes = store.changes_since("", c.budget);
        std::vector<std::string> ids;
        for (const MessageRow& m : changes.messages) ids.push_back(m.id);
        std::sort(ids.begin() + 1, ids.end());  // m2 and m3 share a time
        EXPECT_EQ(ids, c.ids) << c.budget;
        EXPECT_EQ(changes.messages_cut_at, c.cut_at) << c.budget;
        EXPECT_EQ(changes.sessions.size(), 1u) << c.budget;
    }
    // From the cut on, the rest.
    const ChangeSet rest = store.changes_since("2025-01-01T00:00:02+00:00", 1);
    ASSERT_EQ(rest.messages.size(), 1u);
    EXPECT_EQ(rest.messages[0].id, "m4");
    EXPECT_EQ(rest.messages_cut_at, std::nullopt);
}

TEST_F(ChatStoreSyncTest, WhatIsOfferedToPeers) {
    store.apply_peer_changes(
        {row("a", "2025-01-01T00:00:05+00:00"), row("b", "2025-01-01T00:00:10+00:00")},
        {message("m2", "a", "2025-01-01T00:00:04+00:00"), message("m1", "a", "2025-01-01T00:00:02+00:00"),
         message("m3", "b", "2025-01-01T00:00:06+00:00")},
        {Tombstone{"gone", "2025-01-01T00:00:07+00:00"}});

    auto digests = store.session_digests();
    std::sort(digests.begin(), digests.end(), [](auto& x, auto& y) { return x.id < y.id; });
    EXPECT_EQ(digests, (std::vector<SessionDigest>{{"a", "2025-01-01T00:00:05+00:00", 2, "2025-01-01T00:00:04+00:00"},
                                                   {"b", "2025-01-01T00:00:10+00:00", 1, "2025-01-01T00:00:06+00:00"}}));
    store.apply_peer_changes({row("empty", "2025-01-01T00:00:00+00:00")}, {}, {});
    for (const auto& d : store.session_digests())
        if (d.id == "empty") {
            EXPECT_EQ(d, (SessionDigest{"empty", "2025-01-01T00:00:00+00:00", 0, ""}));
        }

    // Strictly after: an item stamped exactly `since` stays out; messages come oldest first.
    auto changes = store.changes_since("2025-01-01T00:00:05+00:00");
    ASSERT_EQ(changes.sessions.size(), 1u);
    EXPECT_EQ(changes.sessions[0].id, "b");
    ASSERT_EQ(changes.messages.size(), 1u);
    EXPECT_EQ(changes.messages[0].id, "m3");
    EXPECT_EQ(changes.tombstones, std::vector<Tombstone>{(Tombstone{"gone", "2025-01-01T00:00:07+00:00"})});
    auto everything = store.changes_since("");
    EXPECT_EQ(everything.sessions.size(), 3u);
    ASSERT_EQ(everything.messages.size(), 3u);
    EXPECT_EQ(everything.messages[0].id, "m1");
    EXPECT_EQ(everything.messages[2].id, "m3");

    // Export: in the order asked, missing ids skipped, a repeated id given twice.
    auto exported = store.export_session({"b", "nope", "a", "b"});
    ASSERT_EQ(exported.size(), 3u);
    EXPECT_EQ(exported[0].id, "b");
    EXPECT_EQ(exported[1].id, "a");
    EXPECT_EQ(exported[2].id, "b");
    EXPECT_TRUE(store.export_session({"x", "y"}).empty());
    auto msgs = store.export_session_messages("a");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].id, "m1");
    EXPECT_EQ(msgs[1], message("m2", "a", "2025-01-01T00:00:04+00:00"));
}

TEST_F(ChatStoreSyncTest, AChatKeptAsRowsGoesBackUnderTheSameIdsUntilDeleted) {
    auto chat = store.create_session("ada", std::string("p"), "kept", ModelRef{"p", "m"});
    store.add_message(chat.id, Role::assistant, "x", std::string("m"), "tool", nlohmann::json{{"a", 1}});
    KeptChat kept{store.export_session({chat.id}).at(0), store.export_session_messages(chat.id)};
    EXPECT_EQ(kept.messages.at(0).data, R"({"a":1})");

    TempDir other;
    auto peer = open_chat_store(other.path() / kChatDbName, "node-b");
    auto back = parse_kept_chat(serialize_kept_chat(kept));
    EXPECT_EQ(peer.apply_peer_changes({back.session}, back.messages, {}), (MergeResult{1, 1}));
    EXPECT_EQ(peer.get_session(chat.id), store.get_session(chat.id));
    EXPECT_EQ(peer.list_messages(chat.id), store.list_messages(chat.id));
    EXPECT_EQ(peer.session_origin_node(chat.id), "node-a");
}

// A writer killed at any moment leaves a database that opens, passes its integrity check, and in
// which every change has its sync-log row and every deletion its tombstone.
TEST(ChatStoreCrash, AKilledWriterLeavesAConsistentDatabase) {
    TempDir dir;
    const auto path = dir.path() / kChatDbName;
    open_chat_store(path, "node-a");
    std::mt19937 random(12345);
    auto messages = [&] {
        auto db = sql::Database::open(path);
        auto st = db.prepare("SELECT COUNT(*) FROM messages");
        st.step();
        return st.int64(0);
    };

    for (int round = 0; round < 4; ++round) {
        const int64_t target = messages() + 40;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                auto store = open_chat_store(path, "child");
                for (int i = 0;; ++i) {
                    auto chat = store.create_session("ada", std::nullopt, "loop", ModelRef{"p", "m"});
                    for (int j = 0; j < 4; ++j)
                        store.add_message(chat.id, Role::user, std::string(200 + j * 100, 'x'), std::nullopt,
                                          "text", nlohmann::json{{"j", j}});
                    store.set_session_title(chat.id, "titled");
                    if (i % 3 == 0) store.delete_session(chat.id);
                }
            } catch (...) {
            }
            _exit(1);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (messages() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;
    }

    auto store = open_chat_store(path, "node-a");
    auto db = sql::Database::open(path);
    auto scalar = [&](const char* q) {
        auto st = db.prepare(q);
        st.step();
        return st.column_type(0) == sql::ColumnType::Text ? st.text(0) : std::to_string(st.int64(0));
    };
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0") << "a message without its chat";
    EXPECT_GE(std::stoll(scalar("SELECT COUNT(*) FROM messages")), 160);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages m WHERE NOT EXISTS (SELECT 1 FROM sync_log l "
                     "WHERE l.entity='message' AND l.op='upsert' AND l.entity_id=m.id)"),
              "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions s WHERE NOT EXISTS (SELECT 1 FROM sync_log l "
                     "WHERE l.entity='session' AND l.op='upsert' AND l.entity_id=s.id)"),
              "0");
    // Every logged deletion has its tombstone and left no chat behind; every logged message of a
    // chat still here is here.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_log l WHERE l.op='delete' AND NOT EXISTS "
                     "(SELECT 1 FROM tombstones t WHERE t.id=l.entity_id)"),
              "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones t JOIN sessions s ON s.id=t.id"), "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sync_log l WHERE l.entity='message' AND NOT EXISTS "
                     "(SELECT 1 FROM messages m WHERE m.id=l.entity_id) AND EXISTS (SELECT 1 FROM sessions s "
                     "WHERE s.id=json_extract(l.payload, '$.session_id'))"),
              "0");
    // The store still works after the crashes.
    auto chat = store.create_session("ada", std::nullopt, "after", ModelRef{"p", "m"});
    EXPECT_EQ(store.get_session(chat.id)->title, "after");
}

// The digests the store keeps are what counting the messages gives, after every kind of change to
// them, by the store or by another connection, and in a file made before the store kept them.
TEST_F(ChatStoreSyncTest, DigestsAreTheCountedMessagesAfterEveryChange) {
    // Another connection, with its foreign keys off as SQLite's default has them.
    auto other = sql::Database::open(db_path());
    auto counted = [&other] {
        auto st = other.prepare(
            "SELECT s.id, s.updated_at, (SELECT COUNT(*) FROM messages m WHERE m.session_id=s.id), "
            "COALESCE((SELECT MAX(created_at) FROM messages m WHERE m.session_id=s.id), '') FROM sessions s");
        std::vector<SessionDigest> out;
        while (st.step()) out.push_back(SessionDigest{st.text(0), st.text(1), st.int64(2), st.text(3)});
        return out;
    };
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"merged out of order, a copy ignored",
         [&] {
             store.apply_peer_changes({row("a", "2025-01-01T00:00:09+00:00"), row("b", "2025-01-01T00:00:09+00:00")},
                                      {message("m2", "a", "2025-01-01T00:00:04+00:00"),
                                       message("m1", "a", "2025-01-01T00:00:02+00:00"),
                                       message("m2", "a", "2025-01-01T00:00:08+00:00"),
                                       message("m3", "b", "2025-01-01T00:00:06+00:00")},
                                      {});
         }},
        {"added here", [&] { store.add_message("a", Role::user, "hi", std::nullopt, "text", std::nullopt); }},
        {"a message before its chat",
         [&] {
             other.exec("INSERT INTO messages(id, session_id, role, content, created_at, origin_node) "
                        "VALUES ('early', 'late', 'user', 'x', '2025-01-01T00:00:01+00:00', 'n')");
             store.apply_peer_changes({row("late", "2025-01-01T00:00:09+00:00")},
                                      {message("m4", "late", "2025-01-01T00:00:00+00:00")}, {});
         }},
        {"restored", [&] { store.restore_chat(row("r", "2025-01-02T00:00:00+00:00"),
                                              {message("r1", "r", "2025-01-02T00:00:00+00:00")}); }},
        {"the newest deleted elsewhere", [&] { other.exec("DELETE FROM messages WHERE id = 'm2'"); }},
        {"moved and retimed elsewhere",
         [&] { other.exec("UPDATE messages SET session_id = 'b', created_at = '2025-01-03T00:00:00+00:00' WHERE id = 'm1'"); }},
        {"retimed in place", [&] { other.exec("UPDATE messages SET created_at = '2025-01-01T00:00:00+00:00' WHERE id = 'm3'"); }},
        {"the last one deleted", [&] { other.exec("DELETE FROM messages WHERE id = 'r1'"); }},
        {"a chat deleted", [&] { store.delete_session("b"); }},
        {"every message deleted", [&] { other.exec("DELETE FROM messages"); }},
        {"new ones again", [&] { store.apply_peer_changes({}, {message("m5", "a", "2025-01-05T00:00:00+00:00")}, {}); }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step();
        EXPECT_EQ(store.session_digests(), counted());
    }

    // A file whose digests are missing, or partly missing, gets them back whole when opened.
    other.exec("INSERT INTO messages(id, session_id, role, content, created_at, origin_node) "
               "VALUES ('m6', 'a', 'user', 'x', '2025-01-06T00:00:00+00:00', 'n')");
    for (const char* removal : {"DROP TRIGGER chat_digest_add; DROP TABLE chat_digests",
                                "DROP TRIGGER chat_digest_remove; DELETE FROM chat_digests"}) {
        SCOPED_TRACE(removal);
        other.exec(removal);
        other.exec("INSERT INTO messages(id, session_id, role, content, created_at, origin_node) "
                   "VALUES (hex(randomblob(8)), 'late', 'user', 'x', '2025-01-07T00:00:00+00:00', 'n')");
        const ChatStore reopened = open_chat_store(db_path(), "node-a");
        EXPECT_EQ(reopened.session_digests(), counted());
        reopened.add_message("late", Role::user, "more", std::nullopt, "text", std::nullopt);
        EXPECT_EQ(reopened.session_digests(), counted());
    }
}

}  // namespace
}  // namespace corvane
