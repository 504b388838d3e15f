// The chat tools of the memory group against a real chat database and real agent folders.
#include "core/chat_search/chat_search.hpp"

#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/team/agents.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

AgentSpec spec(const char* name, std::vector<std::string> directs = {}) {
    AgentSpec s;
    s.name = name;
    s.directs = std::move(directs);
    return s;
}

class ChatSearchTest : public ::testing::Test {
protected:
    ChatSearchTest() {
        ::tzset();
        create_agent(paths, "ada", ada);
        create_agent(paths, "bob", spec("Bob"));
        create_agent(paths, "cy", spec("Cy"));
    }
    ~ChatSearchTest() override { ::tzset(); }

    // A chat last active `hours_ago` hours ago with messages of the given roles, kinds and texts, one
    // second apart, all ending at that time.
    struct Line {
        const char* role;
        const char* content;
        const char* kind = "text";
    };
    std::string chat(const std::string& agent, const std::string& title, double hours_ago, const std::vector<Line>& lines) {
        const std::string id = "chat-" + std::to_string(++chats_);
        const SysTime at = clock - std::chrono::seconds(static_cast<int64_t>(hours_ago * 3600));
        const std::string t = stored_time(at);
        std::vector<MessageRow> messages;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string mt = stored_time(at - std::chrono::seconds(lines.size() - i));
            messages.push_back(MessageRow{id + "-" + std::to_string(i), id, lines[i].role, lines[i].content, std::nullopt,
                                          lines[i].kind, std::nullopt, mt, "node"});
        }
        store.apply_peer_changes({SessionRow{id, agent, std::nullopt, title, "openai", "m", t, t, "node"}}, messages, {});
        return id;
    }

    std::string search(const std::string& query, uint64_t days = 30, const std::string& agent = "") {
        return search_chats_tool(paths, "ada", ada, query, days, agent, clock);
    }

    // The tools' clock: half past midnight, so that a chat an hour old is of the day before.
    const SysTime clock = SysTime(std::chrono::seconds(1772325000));  // 2026-03-01T00:30:00Z
    ScopedEnv tz{"TZ", "UTC"};
    TempDir dir;
    AppPaths paths{dir.path(), dir.path()};
    AgentSpec ada = spec("Ada", {"bob"});
    ChatStore store = open_chat_store(chat_db_path(dir.path()), "node");
    int chats_ = 0;
};

TEST_F(ChatSearchTest, WhoseChatsMayBeRead) {
    for (const char* own : {"", "  ", "ada", "ADA", " Ada "}) EXPECT_EQ(chat_agent_under_authority(paths, "ada", ada, own).slug, "ada");
    EXPECT_EQ(chat_agent_under_authority(paths, "ada", ada, "BOB"), (ChatAgent{"bob", "Bob"}));
    EXPECT_EQ(error_of([&] { chat_agent_under_authority(paths, "ada", ada, "cy"); }),
              "I can only look into the chats of agents I have authority over, and Cy is not one of them. Authority is "
              "given under Settings \u203a Agents \u203a Edit Ada \u203a Authority.");
    EXPECT_EQ(error_of([&] { chat_agent_under_authority(paths, "ada", ada, " nobody "); }), "There is no agent called 'nobody'.");
    EXPECT_EQ(error_of([&] { search("x", 30, "Cy"); }).substr(0, 40), "I can only look into the chats of agents");
}

// An agent is found by its name in any script, whatever the case it is asked in.
TEST_F(ChatSearchTest, NamesInAnyScriptMatchWhateverTheirCase) {
    create_agent(paths, "maria", spec("Марія"));
    create_agent(paths, "sofia", spec("Σοφία"));
    const AgentSpec olena = spec("Олена", {"maria", "sofia"});
    const std::pair<const char*, ChatAgent> cases[] = {
        {"марія", {"maria", "Марія"}}, {"МАРІЯ", {"maria", "Марія"}}, {" Марія ", {"maria", "Марія"}},
        {"σοφία", {"sofia", "Σοφία"}}, {"ΣΟΦΊΑ", {"sofia", "Σοφία"}}, {"олена", {"olena", "Олена"}},
        {"ОЛЕНА", {"olena", "Олена"}},
    };
    for (const auto& [asked, found] : cases)
        EXPECT_EQ(chat_agent_under_authority(paths, "olena", olena, asked), found) << asked;
    EXPECT_EQ(error_of([&] { chat_agent_under_authority(paths, "olena", olena, "марiя"); }),  // a Latin "i"
              "There is no agent called 'марiя'.");
}

TEST_F(ChatSearchTest, MatchingLinesAndTheAnswer) {
    const std::string id = chat("ada", "Planning", 1,
                                {{"user", "First line\nWe need the BUDGET for the Meeting\r\nunrelated"},
                                 {"assistant", "  meeting budget: 40 euros  "},
                                 {"tool", "budget meeting"},
                                 {"user", "budget meeting", "summary"},
                                 {"system", "budget meeting"}});
    const std::string stamp = "2026-02-28";  // an hour before the clock's half past midnight (UTC here)
    const std::string out = search("  Meeting   budget ");
    EXPECT_EQ(out.substr(0, out.find('\n')), "1 matching chat of Ada:");
    EXPECT_NE(out.find("Chat 'Planning' (id " + id + ", last active " + stamp + "):\n  person ("), std::string::npos);
    EXPECT_NE(out.find("): We need the BUDGET for the Meeting\n  Ada ("), std::string::npos);
    EXPECT_NE(out.find("): meeting budget: 40 euros\n\nUse read_chat with an id for the whole chat."), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);  // heading, chat, two hits, blank, closing

    EXPECT_EQ(error_of([&] { search(" \t "); }), "Say what to look for.");
    EXPECT_EQ(search("zebra", 100000), "Nothing in Ada's chats of the last 100000 days matches 'zebra'.");
    // The same search with an extra word of two letters is read by a plain scan: the same chats and lines.
    EXPECT_EQ(search("meeting budget bu"), out);
}

TEST_F(ChatSearchTest, TitlesWindowsAndLimits) {
    chat("ada", "Budget review", 2, {{"user", "nothing here"}});
    chat("ada", "old budget", 50, {{"user", "budget"}});
    std::string out = search("BUDGET", 0);  // 0 means one day
    EXPECT_EQ(out.substr(0, out.find("\n\nUse")).substr(out.find('\n') + 1).find("Chat 'Budget review'"), 0u);
    EXPECT_EQ(out.find("old budget"), std::string::npos);
    EXPECT_NE(search("budget", 3).find("old budget"), std::string::npos);
    // The title alone: the chat's heading without a colon.
    EXPECT_NE(out.find("last active " + std::string("2026-02-28") + ")\n\nUse"), std::string::npos);

    // Seven hit lines in one chat show six.
    chat("bob", "many", 1, {{"user", "kiwi 1\nkiwi 2\nkiwi 3"}, {"assistant", "kiwi 4\nkiwi 5\nkiwi 6\nkiwi 7"}});
    out = search("kiwi", 30, "bob");
    EXPECT_NE(out.find("kiwi 6"), std::string::npos);
    EXPECT_EQ(out.find("kiwi 7"), std::string::npos);
    EXPECT_NE(out.find("  Bob ("), std::string::npos);  // the directed agent's own name labels its replies

    // Thirteen matching chats list the twelve most recently active.
    for (int i = 1; i <= 13; ++i) chat("ada", "mango " + std::to_string(i), i, {{"user", "hello"}});
    out = search("mango");
    EXPECT_EQ(out.substr(0, out.find('\n')), "12 matching chats of Ada:");
    EXPECT_NE(out.find("mango 12'"), std::string::npos);
    EXPECT_EQ(out.find("mango 13'"), std::string::npos);
}

TEST_F(ChatSearchTest, TheIndexAnswersAsThePlainScanWhateverOtherChatsHold) {
    chat("ada", "Spring", 1, {{"user", "the garden plan for May"}, {"assistant", "garden only\nplan only"}});
    chat("ada", "Old", 24 * 40, {{"user", "an old garden plan"}});
    chat("ada", "Elsewhere", 3, {{"user", "the plan of the garden"}});
    chat("bob", "Bob's", 2, {{"user", "bob's garden plan"}});
    chat("cy", "Cy's", 1, {{"user", "cy's garden plan"}});
    // A word of two letters keeps the index out: the plain scan's answer, for the same lines.
    const std::string out = search("garden plan");
    EXPECT_EQ(out, search("garden plan pl"));
    EXPECT_EQ(out.substr(0, out.find('\n')), "2 matching chats of Ada:");
    EXPECT_NE(out.find("): the garden plan for May"), std::string::npos);
    EXPECT_NE(out.find("): the plan of the garden"), std::string::npos);
    EXPECT_EQ(search("garden plan", 30, "bob"), search("garden plan pl", 30, "bob"));

    // Other agents' chats with more candidates than the index is asked for: the plain scan runs,
    // and answers the same.
    std::vector<MessageRow> many;
    for (int i = 0; i < 50000; ++i)
        many.push_back(MessageRow{"cy-" + std::to_string(i), "cy-bulk", "user", "garden plan", std::nullopt, "text",
                                  std::nullopt, stored_time(clock - std::chrono::hours(1)), "node"});
    const std::string t = stored_time(clock - std::chrono::hours(1));
    store.apply_peer_changes({SessionRow{"cy-bulk", "cy", std::nullopt, "bulk", "openai", "m", t, t, "node"}}, many, {});
    EXPECT_EQ(search("garden plan"), out);
    EXPECT_EQ(search("garden plan", 30, "bob"), search("garden plan pl", 30, "bob"));
}

TEST_F(ChatSearchTest, ANulCharacterNeitherHidesAMessageNorFailsTheSearch) {
    const std::string t = stored_time(clock - std::chrono::hours(1));
    store.apply_peer_changes({SessionRow{"nul", "ada", std::nullopt, "With a NUL", "openai", "m", t, t, "node"}},
                             {MessageRow{"nul-0", "nul", "user", std::string("hello ab\0cd world", 17), std::nullopt,
                                         "text", std::nullopt, t, "node"}},
                             {});
    for (const std::string& query : {std::string("world"), std::string("ab\0cd", 5), std::string("hello world")}) {
        const std::string out = search(query);
        EXPECT_EQ(out.substr(0, out.find('\n')), "1 matching chat of Ada:") << query;
    }
}

TEST_F(ChatSearchTest, ReadingOneChat) {
    const std::string id = chat("ada", "Notes", 1,
                                {{"user", "  hello  "}, {"tool", "tool output"}, {"assistant", "hi there"}, {"user", "x", "summary"}});
    const std::string out = read_chat_tool(paths, "ada", ada, " " + id + " ", 40000);
    const std::string when = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}";
    EXPECT_THAT(out, ::testing::MatchesRegex("Chat 'Notes' with Ada \\(last active " + when + "\\):\n\\[" + when +
                                             " person\\] hello\n\\[" + when + " Ada\\] hi there\n"));

    std::string long_text(5000, 'z');
    const std::string big = chat("bob", "Long", 1, {{"user", long_text.c_str()}});
    const std::string cut = read_chat_tool(paths, "ada", ada, big, 10);
    EXPECT_EQ(cut.size(), 2000 + std::string("\n\u2026[the rest is cut off]").size());
    EXPECT_TRUE(cut.ends_with("zz\n\u2026[the rest is cut off]"));
    EXPECT_TRUE(read_chat_tool(paths, "ada", ada, big, 100000).ends_with("zz\n"));

    EXPECT_EQ(error_of([&] { read_chat_tool(paths, "ada", ada, "no-such-chat", 40000); }), "There is no chat with that id.");
    const std::string theirs = chat("cy", "Secret", 1, {{"user", "x"}});
    EXPECT_NE(error_of([&] { read_chat_tool(paths, "ada", ada, theirs, 40000); }).find("Cy is not one of them"), std::string::npos);
    const std::string by_name = chat("BOB", "Named", 1, {{"user", "x"}});
    EXPECT_EQ(error_of([&] { read_chat_tool(paths, "ada", ada, by_name, 40000); }), "That chat belongs to another agent.");
    const std::string gone = chat("ghost", "Gone", 1, {{"user", "x"}});
    EXPECT_EQ(error_of([&] { read_chat_tool(paths, "ada", ada, gone, 40000); }), "There is no agent called 'ghost'.");
}

}  // namespace
}  // namespace corvane
