// Team hand-off over real agent folders and a real chat store: the two definitions, the depth, the
// checks of delegate and continue, and the texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/store/store.hpp"
#include "core/team/hand_off.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::error_of;

// Gives each test its own agent folders and chat database in a temporary directory, so slugs and
// chat ids can repeat between tests.
class HandOff : public ::testing::Test {
protected:
    HandOff() : paths{tmp.path(), tmp.path()}, store(open_chat_store(chat_db_path(tmp.path()), "node")) {}

    // Writes a real agent folder and returns its entry. The slugs in directs are stored unchecked,
    // which lets tests name agents that do not exist.
    AgentEntry agent(const std::string& slug, const std::string& name, const std::string& role,
                     std::vector<std::string> directs = {}, const std::string& summary = "") {
        AgentSpec spec;
        spec.name = name;
        spec.role = role;
        spec.directs = std::move(directs);
        spec.summary = summary;
        return create_agent(paths, slug, spec);
    }

    // Must stay first: the other two members are built from its path, and as members are destroyed
    // in reverse order, the store goes before the directory.
    TempDir tmp;
    AppPaths paths;
    ChatStore store;
};

TEST_F(HandOff, DefinitionsNameTheDirectedAgentsThatLoad) {
    // With nobody listed in directs there are no tools at all, unlike the case at the end where a
    // listed agent fails to load.
    EXPECT_TRUE(team_tool_definitions(paths, agent("solo", "Solo", "alone")).empty());

    agent("ann", "Ann", "writer", {}, "   ");
    agent("bob", "Bob", "", {}, "checks facts");
    agent("cy", "Cy", "");
    AgentEntry boss = agent("boss", "Boss", "lead", {"ann", "missing", "Bob", "cy"});
    auto defs = team_tool_definitions(paths, boss);
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "builtin__team__delegate");
    // A blank summary gives the role; "Bob" is loaded through its slug; the missing agent is left out.
    EXPECT_TRUE(defs[0].description.ends_with(
        "Agents you direct: ann \u2014 Ann (writer); bob \u2014 Bob (checks facts); cy \u2014 Cy ()"))
        << defs[0].description;
    // The JSON library sorts object keys, so the dump is stable and can be compared as text; the
    // order inside "required" is the code's own.
    EXPECT_EQ(defs[0].parameters.dump(),
              R"({"properties":{"agent":{"description":"agent slug","type":"string"},"context":{"description":)"
              R"("optional background they need","type":"string"},"task":{"type":"string"}},"required":["agent",)"
              R"("task"],"type":"object"})");
    EXPECT_EQ(defs[1].name, "builtin__team__continue");
    EXPECT_EQ(defs[1].parameters["required"], json::array({"chat_id", "message"}));

    // Nobody loads: both tools, the list empty.
    auto lonely = team_tool_definitions(paths, agent("x", "X", "", {"nobody"}));
    ASSERT_EQ(lonely.size(), 2u);
    EXPECT_TRUE(lonely[0].description.ends_with("Agents you direct: "));
}

// The whole value must be one optional sign and digits. Anything else counts as 0, including a
// trailing space and a number too large for 64 bits, which is not clamped.
TEST_F(HandOff, DepthReadsOnlySignedNumbers) {
    const std::pair<const char*, int64_t> cases[] = {{"2", 2},  {"+3", 3}, {"-1", -1}, {"", 0},
                                                     {"+", 0},  {"-", 0},  {"x1", 0},  {"1 ", 0},
                                                     {"+-1", 0}, {"99999999999999999999", 0}};
    for (const auto& [value, depth] : cases) {
        store.kv_set("delegate.depth.c", value);
        EXPECT_EQ(hand_off_depth(store, "c"), depth) << value;
    }
    EXPECT_EQ(hand_off_depth(store, "never-set"), 0);
    // The limit is reached at 3, so a chat at depth 2 may still hand off and its child may not.
    EXPECT_FALSE(hand_off_depth_refusal(2));
    EXPECT_EQ(hand_off_depth_refusal(3), "Hand-off depth limit (3) reached; do this part yourself.");

    // The child gets the given depth plus one, 2 + 1 = 3. The depth comes from the argument: the
    // last value stored for "c" above reads as 0, which would have given 1.
    mark_hand_off(store, "child", "c", 2);
    EXPECT_EQ(hand_off_depth(store, "child"), 3);
    EXPECT_EQ(store.kv_get("delegate.parent.child"), "c");
}

TEST_F(HandOff, DelegateChecksAndTexts) {
    agent("ann", "Ann", "writer");
    AgentEntry boss = agent("boss", "Boss", "lead", {"ann", "gone"});
    // A value that is not a string, or is only white space, reads as empty, so the checks below
    // need to handle just one form of a missing argument.
    const json input{{"agent", "  ann\n"}, {"task", 5}, {"context", " \t "}};
    EXPECT_EQ(hand_off_arg(input, "agent"), "ann");
    EXPECT_EQ(hand_off_arg(input, "task"), "");
    EXPECT_EQ(hand_off_arg(input, "context"), "");
    EXPECT_EQ(hand_off_arg(json("text"), "agent"), "");

    EXPECT_EQ(error_of([&] { hand_off_target(paths, boss, "", "t"); }), "agent is required");
    EXPECT_EQ(error_of([&] { hand_off_target(paths, boss, "ann", ""); }), "task is required");
    // The slug is matched exactly as written in directs, so "Ann" is refused although a folder for
    // it would load.
    EXPECT_EQ(error_of([&] { hand_off_target(paths, boss, "Ann", "t"); }), "you do not direct 'Ann'");
    // This one is listed in directs, so it passes that check and fails only when the agent is
    // loaded.
    EXPECT_EQ(error_of([&] { hand_off_target(paths, boss, "gone", "t"); }), "no such agent: gone");
    EXPECT_EQ(hand_off_target(paths, boss, "ann", "t").spec.name, "Ann");

    // The title keeps 50 characters of the task, not 50 bytes. Here that is 48 letters and two of
    // the three accented ones, 52 bytes in all; counting bytes would have kept only one.
    const std::string task = std::string(48, 'a') + "\u00e9\u00e9\u00e9";
    EXPECT_EQ(hand_off_title(boss.spec, task), "[from Boss] " + std::string(48, 'a') + "\u00e9\u00e9");
    EXPECT_EQ(hand_off_message(boss.spec, "Write it.", ""),
              "Task from Boss (lead), who directs you:\n\nWrite it.\n\nReply with the finished result, not a plan. "
              "If you cannot finish, say exactly what is missing.");
    // The background section appears only when there is a context; an empty one leaves no heading
    // behind.
    EXPECT_EQ(hand_off_message(boss.spec, "Write it.", "It is for Monday."),
              "Task from Boss (lead), who directs you:\n\nWrite it.\n\nBackground:\nIt is for Monday.\n\nReply with "
              "the finished result, not a plan. If you cannot finish, say exactly what is missing.");
    EXPECT_EQ(delegate_answer(boss.spec, "c1", ""), "Boss answered (chat c1):\n\n");
    EXPECT_EQ(continue_answer("c1", "done"), "Reply (chat c1):\n\ndone");
}

TEST_F(HandOff, ContinueReachesOnlyOwnHandOffs) {
    agent("ann", "Ann", "writer");
    AgentEntry boss = agent("boss", "Boss", "lead", {"ann"});
    Session hand_off = store.create_session("ann", std::nullopt, "[from Boss] x", ModelRef{});
    // Records boss-chat as the parent, which is what later ties this chat to the one allowed to
    // continue it.
    mark_hand_off(store, hand_off.id, "boss-chat", 0);
    // Belongs to the same directed agent but is never marked, so only the missing parent record
    // can get it refused.
    Session other = store.create_session("ann", std::nullopt, "plain", ModelRef{});

    // The accepted call comes first; the refusals after it each change one thing about it.
    EXPECT_NO_THROW(check_hand_off_continue(store, boss, "boss-chat", hand_off.id, "more"));
    EXPECT_EQ(error_of([&] { check_hand_off_continue(store, boss, "boss-chat", "", "more"); }), "chat_id is required");
    EXPECT_EQ(error_of([&] { check_hand_off_continue(store, boss, "boss-chat", hand_off.id, ""); }),
              "message is required");
    EXPECT_EQ(error_of([&] { check_hand_off_continue(store, boss, "boss-chat", "nope", "m"); }), "no such chat");
    // A wrong parent, no parent and an agent no longer directed all give this one text.
    const char* not_yours = "that chat is not one of your hand-offs";
    EXPECT_EQ(error_of([&] { check_hand_off_continue(store, boss, "another-chat", hand_off.id, "m"); }), not_yours);
    EXPECT_EQ(error_of([&] { check_hand_off_continue(store, boss, "boss-chat", other.id, "m"); }), not_yours);
    // The agent is no longer directed.
    AgentEntry changed = boss;
    // Only the copy in memory changes, while the folder still lists ann. The refusal shows that
    // directs is read from the entry passed in, on each continue, and that the mark alone is not
    // enough.
    changed.spec.directs = {"bob"};
    EXPECT_EQ(error_of([&] { check_hand_off_continue(store, changed, "boss-chat", hand_off.id, "m"); }), not_yours);
}

}  // namespace
}  // namespace corvane
