/*
 * Checks how the list of agents taking part in a chat is set, stored and read back.
 * load_chat_and_agent writes the list as JSON to the chat's participants file, and
 * load_participants reads it, falling back to an older key-value entry. turn_participants then
 * turns such ids into names and roles for a turn.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/turn/participants.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using test::error_of;

class Participants : public test::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        add_agent("own", "Own", "Lead");
        add_agent("a", "Ann", "");
        add_agent("b", "Bob", "Writer");
        load();
        chat = engine->chat_store.create_session("own", std::nullopt, "New chat", {"p", "m"}).id;
    }
    fs::path file() { return *participants_file(paths.account_dir, chat); }
    std::string chat;
};

TEST_F(Participants, SettingKeepsOrderWithoutRepeatsOrTheOwnAgent) {
    load_chat_and_agent(*engine, chat, {"b", "a", "b", "own"});
    EXPECT_EQ(read_file(file()), R"(["b","a"])");
    EXPECT_EQ(load_participants(*engine, chat), (std::vector<std::string>{"b", "a"}));
    // The chat's own agent is put first, and "gone", which has no agent, is skipped without an
    // error.
    EXPECT_EQ(turn_participants(paths, "own", {"b", "gone", "a"}),
              (std::vector<TurnParticipant>{{"own", "Own", "Lead"}, {"b", "Bob", "Writer"}, {"a", "Ann", ""}}));

    // An unknown id fails the whole call before anything is written, so the earlier list survives.
    EXPECT_EQ(error_of([&] { load_chat_and_agent(*engine, chat, {"a", "nobody"}); }), "no such agent: nobody");
    EXPECT_EQ(read_file(file()), R"(["b","a"])");
    EXPECT_EQ(error_of([&] { load_chat_and_agent(*engine, "missing", {}); }), "That chat was not found.");

    load_chat_and_agent(*engine, chat, {});
    EXPECT_EQ(read_file(file()), "[]");
    EXPECT_TRUE(load_participants(*engine, chat).empty());
}

TEST_F(Participants, TheOlderFormMovesIntoTheFile) {
    engine->chat_store.kv_set("participants." + chat, R"(["a"])");
    EXPECT_EQ(load_participants(*engine, chat), (std::vector<std::string>{"a"}));
    EXPECT_EQ(read_file(file()), R"(["a"])");
    // The old entry is emptied once its list is in the file.
    EXPECT_EQ(engine->chat_store.kv_get("participants." + chat), "[]");

    // A file that does not parse reads as an empty list and is left untouched.
    write_file(file(), "[broken");
    EXPECT_TRUE(load_participants(*engine, chat).empty());
    EXPECT_EQ(read_file(file()), "[broken");
}

TEST_F(Participants, OnlyPlainChatIdsNameAFolder) {
    for (const char* id : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(participants_file(paths.account_dir, id)) << id;
    // For the id ".." the key is "participants." plus "..", and the list is read from there
    // without being moved to a file.
    engine->chat_store.kv_set("participants...", R"(["a"])");
    EXPECT_EQ(load_participants(*engine, ".."), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(fs::exists(paths.account_dir / "participants.json"));
    EXPECT_EQ(participant_label("Ann", ""), "Ann");
    EXPECT_EQ(participant_label("Ann", "Researcher"), "Ann (Researcher)");
}

}  // namespace
}  // namespace corvane
