// The chat search's index in the store: it narrows, never changes, which messages hold the words, and
// it stays in step with the messages however they come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

class StoreSearchTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return dir.path() / kChatDbName; }

    // The ids of the messages that a plain scan finds: every searched message whose folded text holds
    // every word.
    std::set<std::string> plain_scan(const std::vector<std::string>& words) const {
        std::set<std::string> out;
        for (const Session& s : store.list_sessions(std::nullopt))
            for (const ChatMessage& m : store.list_messages(s.id)) {
                if (m.kind != "text" || m.role == Role::system || m.role == Role::tool) continue;
                const std::string folded = search_fold(m.content);
                if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return folded.find(w) != std::string::npos; }))
                    out.insert(m.id);
            }
        return out;
    }

    // The same through the index: its candidates, checked the same way.
    std::optional<std::set<std::string>> indexed(const std::vector<std::string>& words) const {
        auto candidates = store.messages_containing(words, 100000);
        if (!candidates) return std::nullopt;
        std::set<std::string> out;
        for (const ChatMessage& m : *candidates) {
            const std::string folded = search_fold(m.content);
            if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return folded.find(w) != std::string::npos; }))
                out.insert(m.id);
        }
        return out;
    }

    TempDir dir;
    ChatStore store = open_chat_store(db_path(), "node-a");
    ModelRef model{"openai", "gpt-x"};
};

std::vector<std::string> fold_words(std::initializer_list<const char*> words) {
    std::vector<std::string> out;
    for (const char* w : words) out.push_back(search_fold(w));
    return out;
}

TEST_F(StoreSearchTest, IndexAgreesWithThePlainScanOverUnicodeCasing) {
    const Session a = store.create_session("ada", std::nullopt, "t", model);
    const Session b = store.create_session("bob", std::nullopt, "t", model);
    const char* texts[] = {
        "Meeting about the BUDGET on Monday",
        "budget\nmeeting later",
        "İSTANBUL trip İstanbul",           // İ lowers to i and a combining dot above
        "STRAẞE and straße",                 // capital sharp s
        "273 \u212Aelvin at night",          // the Kelvin sign lowers to k
        "ΟΔΟΣ and ΟΔΟΣΟΣ",                   // final sigma
        "\xff\xfe broken bytes budget",     // invalid UTF-8 is repaired before folding
        "q\"uote\"d text",
        "nothing to see",
    };
    for (size_t i = 0; i < std::size(texts); ++i)
        store.add_message(i % 2 ? a.id : b.id, i % 3 ? Role::user : Role::assistant, texts[i], std::nullopt, "text", std::nullopt);
    // Messages a search never reads stay out of both.
    store.add_message(a.id, Role::tool, "budget meeting", std::nullopt, "text", std::nullopt);
    store.add_message(a.id, Role::user, "budget meeting", std::nullopt, "summary", std::nullopt);
    store.add_message(a.id, Role::system, "budget meeting", std::nullopt, "text", std::nullopt);

    const std::vector<std::vector<std::string>> queries = {
        fold_words({"budget", "meeting"}), fold_words({"İstanbul"}), fold_words({"istanbul"}),
        fold_words({"STRASSE"}),          fold_words({"straße"}),   fold_words({"kelvin"}),
        fold_words({"\u212Aelvin"}),      fold_words({"οδος"}),     fold_words({"ΟΔΟΣΟΣ"}),
        fold_words({"ΟΔΟΣ"}),             fold_words({"\"uote\""}), fold_words({"bro", "ken"}),
        fold_words({"zebra"}),            fold_words({"\xef\xbf\xbd"}),
    };
    for (const auto& words : queries) {
        SCOPED_TRACE(words.front());
        const auto via_index = indexed(words);
        if (!via_index) {
            EXPECT_EQ(words.front(), "\xef\xbf\xbd");  // one character: too short for the index
            continue;
        }
        EXPECT_EQ(*via_index, plain_scan(words));
    }
    EXPECT_EQ(plain_scan(fold_words({"budget", "meeting"})).size(), 2u);
    EXPECT_EQ(plain_scan(fold_words({"kelvin"})).size(), 1u);
}

TEST_F(StoreSearchTest, WhenTheIndexCannotNarrow) {
    const Session s = store.create_session("ada", std::nullopt, "t", model);
    for (int i = 0; i < 5; ++i) store.add_message(s.id, Role::user, "common words", std::nullopt, "text", std::nullopt);
    EXPECT_FALSE(store.messages_containing({}, 100));
    EXPECT_FALSE(store.messages_containing({"common", "wo"}, 100));  // a word of two characters
    EXPECT_FALSE(store.messages_containing({"common"}, 4));          // more candidates than allowed
    ASSERT_TRUE(store.messages_containing({"common"}, 5));
    EXPECT_EQ(store.messages_containing({"common"}, 5)->size(), 5u);
}

TEST_F(StoreSearchTest, CandidatesOfSomeChatsOnly) {
    const Session a = store.create_session("ada", std::nullopt, "t", model);
    const Session b = store.create_session("bob", std::nullopt, "t", model);
    const Session c = store.create_session("cy", std::nullopt, "t", model);
    std::set<std::string> of_a_and_c;
    for (int i = 0; i < 9; ++i) {
        const Session& s = i % 3 == 0 ? a : i % 3 == 1 ? b : c;
        const ChatMessage m = store.add_message(s.id, Role::user, "shared words " + std::to_string(i), std::nullopt, "text", std::nullopt);
        if (s.id != b.id) of_a_and_c.insert(m.id);
    }
    const std::unordered_set<std::string> chats{a.id, c.id};
    const auto found = store.messages_containing({"shared"}, 100, &chats);
    ASSERT_TRUE(found);
    std::set<std::string> ids;
    for (const ChatMessage& m : *found) ids.insert(m.id);
    EXPECT_EQ(ids, of_a_and_c);
    // Within a chat in its order, and each chat's messages side by side.
    EXPECT_EQ(found->size(), 6u);
    for (size_t i = 1; i < found->size(); ++i)
        if ((*found)[i].session_id == (*found)[i - 1].session_id) EXPECT_LT((*found)[i - 1].content, (*found)[i].content);
    EXPECT_NE((*found)[0].session_id, (*found)[3].session_id);
    EXPECT_EQ((*found)[0].session_id, (*found)[2].session_id);
    // The limit counts the candidates of every chat.
    EXPECT_FALSE(store.messages_containing({"shared"}, 8, &chats));
    const std::unordered_set<std::string> none;
    EXPECT_TRUE(store.messages_containing({"shared"}, 9, &none)->empty());
}

TEST_F(StoreSearchTest, KeptInStepThroughMergesDeletionsAndReopening) {
    const Session s = store.create_session("ada", std::nullopt, "t", model);
    const ChatMessage first = store.add_message(s.id, Role::user, "alpha one", std::nullopt, "text", std::nullopt);
    const ChatMessage second = store.add_message(s.id, Role::assistant, "alpha two", std::nullopt, "text", std::nullopt);
    auto ids = [&](const char* word) {
        std::vector<std::string> out;
        const auto found = store.messages_containing({word}, 100);
        for (const auto& m : found.value()) out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(ids("alpha"), (std::vector<std::string>{first.id, second.id}));  // in the chat's order

    // A peer's messages are indexed as they are merged; one merged twice once.
    SessionRow chat{"peer-chat", "ada", std::nullopt, "p", "openai", "gpt-x", "2026-01-01T00:00:00Z",
                    "2026-01-01T00:00:00Z", "node-b"};
    MessageRow msg{"peer-msg", "peer-chat", "user", "alpha from a peer", std::nullopt, "text", std::nullopt,
                   "2026-01-01T00:00:00Z", "node-b"};
    MessageRow tool = msg;
    tool.id = "peer-tool";
    tool.role = "tool";
    store.apply_peer_changes({chat}, {msg, tool}, {});
    store.apply_peer_changes({}, {msg}, {});
    EXPECT_EQ(ids("alpha").size(), 3u);

    // Deleting a chat, here or by a peer's tombstone, forgets its messages.
    store.delete_session(s.id);
    EXPECT_EQ(ids("alpha"), std::vector<std::string>{"peer-msg"});
    store.apply_peer_changes({}, {}, {Tombstone{"peer-chat", "2026-01-02T00:00:00Z"}});
    EXPECT_TRUE(ids("alpha").empty());

    // A file without the index (an older version's) gets it filled at open.
    const Session again = store.create_session("ada", std::nullopt, "t", model);
    store.add_message(again.id, Role::user, "beta kept", std::nullopt, "text", std::nullopt);
    {
        auto raw = sql::Database::open(db_path());
        raw.exec("DROP TRIGGER message_search_forget; DROP TABLE message_search; DROP TABLE message_search_rows;");
    }
    store = open_chat_store(db_path(), "node-a");
    EXPECT_EQ(store.messages_containing({"beta"}, 100)->size(), 1u);
    auto raw = sql::Database::open(db_path());
    raw.exec("INSERT INTO message_search(message_search) VALUES('integrity-check')");
}

}  // namespace
}  // namespace corvane
