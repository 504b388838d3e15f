// The office's turn: an ask from the VR office answered by a turn in the agent's VR Office chat
// against a scripted model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/office/office.hpp"
#include "core/turn/office_chat_turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::FakeReply;
using test::openai_answer;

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
    // The qualified return type is needed because inside this fixture the plain name OfficeTurn
    // means the fixture itself.
    corvane::OfficeTurn ask(json the_ask) {
        return runtime.run(office_chat_turn(engine, runtime.blocking, "ava", std::move(the_ask)));
    }
    // The last message of the i-th model request is the ask as the model received it, with any
    // note added to it.
    std::string asked(size_t i) { return request(i)["messages"].back()["content"].get<std::string>(); }
};

TEST_F(OfficeTurn, TheAgentsOfficeChatIsOpenedOnceAndKeepsTheConversation) {
    // The fenced office block is cut out of the reply text and its JSON becomes an action.
    openai.chat(openai_answer({"Sure.\n```office\n{\"do\":\"stop\"}\n```"}));
    const corvane::OfficeTurn first = ask({{"text", "Clear the screens"}, {"from", "ana"}});
    EXPECT_EQ(first.text, "Sure.");
    EXPECT_EQ(first.actions, std::vector<json>{json({{"do", "stop"}})});
    EXPECT_EQ(asked(0), "Clear the screens\n(Ana is in the office; nobody else is near.)");
    const std::string chat = *engine->chat_store.kv_get("office_chat:ava");
    // The two keys point both ways: agent to chat, and chat back to agent.
    EXPECT_EQ(engine->chat_store.kv_get("office_sid:" + chat), "ava");
    EXPECT_EQ(engine->chat_store.get_session(chat)->title, "VR Office");
    EXPECT_TRUE(is_office_chat(engine->chat_store, chat));

    // Actions left from a broken turn are dropped; those queued during the turn come first.
    queue_office_action(*engine->office_state, chat, {{"do", "stale"}});
    // This reply calls a tool, so the turn makes a second model request; the tool queues its stop
    // action in between.
    openai.chat(openai_answer({"I will show it"}, {FakeCall{"c1", "builtin__office__stop", "{}"}}));
    openai.chat(openai_answer({"Done ```office\n{\"do\":\"hand\"}\n```"}));
    const corvane::OfficeTurn second = ask({{"text", "Show it"}});
    // Both rounds' texts are joined, with the block removed. The queued stop precedes the hand
    // action parsed from the final text, and the stale one is gone.
    EXPECT_EQ(second.text, "I will show it Done");
    ASSERT_EQ(second.actions.size(), 2u);
    EXPECT_EQ(second.actions[0]["do"], "stop");
    EXPECT_EQ(second.actions[1], json({{"do", "hand"}}));
    // Still one session, so the second ask reused the first one's chat.
    EXPECT_EQ(engine->chat_store.list_sessions("ava").size(), 1u);
    EXPECT_TRUE(take_office_actions(*engine->office_state, chat).empty());

    // A deleted chat is replaced by a new one.
    engine->chat_store.delete_session(chat);
    // A reply that is only an action block leaves no text, so a stock sentence stands in for it.
    openai.chat(openai_answer({"```office\n{\"do\":\"play\"}\n```"}));
    EXPECT_EQ(ask({{"text", "Play"}}).text, "Here you go.");
    EXPECT_NE(*engine->chat_store.kv_get("office_chat:ava"), chat);
    // Bare markup counts as no text, and with no action either the other stock sentence is used.
    openai.chat(openai_answer({"**\n##\n- "}));
    EXPECT_EQ(ask({{"text", "Anything?"}}).text, "I have nothing to add.");
}

TEST_F(OfficeTurn, ATurnWithNothingToSayGivesItsError) {
    openai.chat(FakeReply::json(400, R"({"error":{"message":"model exploded"}})"));
    // With neither text nor actions the ask throws, and the message carries the model service's
    // own words.
    const std::string error = test::error_of([&] { ask({{"text", "Hi"}}); });
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find("model exploded"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane
