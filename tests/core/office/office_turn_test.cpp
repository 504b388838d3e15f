// The answer to an ask from the VR office: its message, the office blocks of the reply, the spoken
// line, and the turn in the agent's VR Office chat against a scripted model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/office/office.hpp"
#include "core/office/office_turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::FakeReply;
using test::openai_answer;

TEST(OfficeTurnTexts, TheAsksMessage) {
    struct Case {
        json ask;
        const char* message;
    } cases[] = {
        {{{"text", "  Show me the plan "}, {"from", "ana"}, {"where", "the meeting room"}, {"present", {"leo"}}},
         "Show me the plan\n(Ana is in the meeting room; near: Leo.)"},
        {{{"text", "Hi"}}, "Hi\n(The owner is in the office; nobody else is near.)"},
        {{{"from", "ßen"}, {"present", {"émile", 5, "", "bo"}}, {"where", ""}},
         "\n(SSen is in the office; near: Émile, , Bo.)"},
        {{{"text", 7}, {"from", nullptr}, {"present", "leo"}}, "\n(The owner is in the office; nobody else is near.)"},
        {json::array({1}), "\n(The owner is in the office; nobody else is near.)"},
    };
    for (const Case& c : cases) EXPECT_EQ(office_ask_text(c.ask), c.message) << c.ask.dump();
}

TEST(OfficeTurnTexts, OfficeBlocks) {
    struct Case {
        const char* reply;
        const char* text;
        std::vector<json> objects;
    } cases[] = {
        {"Sure.\n```office\n{\"do\":\"stop\"}\n```", "Sure.\n", {{{"do", "stop"}}}},
        {"a ```office\r\n {\"do\":\"hand\"} \r\nprose\n[1]\n42\n{bad\n\n{\"x\":1}```b", "a b",
         {{{"do", "hand"}}, {{"x", 1}}}},
        {"before```office\n{\"do\":\"play\"}", "before", {{{"do", "play"}}}},
        {"```Office\n{\"do\":\"stop\"}\n```", "```Office\n{\"do\":\"stop\"}\n```", {}},
        {"one```office```two```office\n{}\n```", "onetwo", {json::object()}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        const OfficeBlocks blocks = split_office_blocks(c.reply);
        EXPECT_EQ(blocks.text, c.text) << c.reply;
        EXPECT_EQ(blocks.objects, c.objects) << c.reply;
    }
}

TEST(OfficeTurnTexts, SpokenLine) {
    struct Case {
        const char* text;
        const char* spoken;
    } cases[] = {
        {"## Plan\n1. **Open** the `report`\n- then _review_ it\n```\ncode here\n```\n", "Plan Open the report then _review_ it"},
        {"2026. A good year", "2026. A good year"},
        {"12. twelve\n999. many\n1000. too many", "twelve many 1000. too many"},
        {">>*+- quoted\r\n\r\n   spaced    out   ", "quoted spaced out"},
        {"__under__ *star* ***", "under star"},
        {"```\nonly code", ""},
        {"  \n #  \n", ""},
        {"3.5 percent. Fine", "3.5 percent. Fine"},
        // "__" goes before backquotes and single stars, so a pair they leave behind stays.
        {"O_*_ and a_`_b", "O__ and a__b"},
    };
    for (const Case& c : cases) EXPECT_EQ(office_speech_text(c.text), c.spoken) << c.text;
}

class OfficeTurn : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("ava", "Ava", "", [](AgentSpec& a) {
            a.default_model = "fake/gpt-test";
            a.office = "Ava";
        });
        load();
    }
    corvane::OfficeTurn ask(json the_ask) {
        return runtime.run(office_chat_turn(engine, runtime.blocking, "ava", std::move(the_ask)));
    }
    std::string asked(size_t i) { return request(i)["messages"].back()["content"].get<std::string>(); }
};

TEST_F(OfficeTurn, TheAgentsOfficeChatIsOpenedOnceAndKeepsTheConversation) {
    openai.chat(openai_answer({"Sure.\n```office\n{\"do\":\"stop\"}\n```"}));
    const corvane::OfficeTurn first = ask({{"text", "Clear the screens"}, {"from", "ana"}});
    EXPECT_EQ(first.text, "Sure.");
    EXPECT_EQ(first.actions, std::vector<json>{json({{"do", "stop"}})});
    EXPECT_EQ(asked(0), "Clear the screens\n(Ana is in the office; nobody else is near.)");
    const std::string chat = *engine->chat_store.kv_get("office_chat:ava");
    EXPECT_EQ(engine->chat_store.kv_get("office_sid:" + chat), "ava");
    EXPECT_EQ(engine->chat_store.get_session(chat)->title, "VR Office");
    EXPECT_TRUE(is_office_chat(engine->chat_store, chat));

    // Actions left from a broken turn are dropped; those queued during the turn come first.
    queue_office_action(*engine->office_state, chat, {{"do", "stale"}});
    openai.chat(openai_answer({"I will show it"}, {FakeCall{"c1", "builtin__office__stop", "{}"}}));
    openai.chat(openai_answer({"Done ```office\n{\"do\":\"hand\"}\n```"}));
    const corvane::OfficeTurn second = ask({{"text", "Show it"}});
    EXPECT_EQ(second.text, "I will show it Done");
    ASSERT_EQ(second.actions.size(), 2u);
    EXPECT_EQ(second.actions[0]["do"], "stop");
    EXPECT_EQ(second.actions[1], json({{"do", "hand"}}));
    EXPECT_EQ(engine->chat_store.list_sessions("ava").size(), 1u);
    EXPECT_TRUE(take_office_actions(*engine->office_state, chat).empty());

    // A deleted chat is replaced by a new one.
    engine->chat_store.delete_session(chat);
    openai.chat(openai_answer({"```office\n{\"do\":\"play\"}\n```"}));
    EXPECT_EQ(ask({{"text", "Play"}}).text, "Here you go.");
    EXPECT_NE(*engine->chat_store.kv_get("office_chat:ava"), chat);
    openai.chat(openai_answer({"**\n##\n- "}));
    EXPECT_EQ(ask({{"text", "Anything?"}}).text, "I have nothing to add.");
}

TEST_F(OfficeTurn, ATurnWithNothingToSayGivesItsError) {
    openai.chat(FakeReply::json(400, R"({"error":{"message":"model exploded"}})"));
    const std::string error = test::error_of([&] { ask({{"text", "Hi"}}); });
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find("model exploded"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane
