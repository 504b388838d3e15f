// Team hand-off through whole turns against the local model stand-in: the tools offered to a
// directing agent, delegate and continue carried out by the loop with the directed agent's turn in
// its hand-off chat, the depth limit, and the failures that become the call's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/turn/team_hand_off.hpp"
#include "core/turn/turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::FakeReply;
using test::openai_answer;
using test::read_all_events;

// The tool results of a turn's events.
std::vector<json> results_of(const std::vector<json>& events) {
    std::vector<json> out;
    for (const auto& e : events)
        if (e["type"] == "tool_result") out.push_back(e);
    return out;
}

class TeamHandOff : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        const auto with_model = [](std::vector<std::string> directs) {
            return [directs](AgentSpec& s) {
                s.default_model = "fake/gpt-test";
                s.directs = directs;
            };
        };
        add_agent("ann", "Ann", "Helper", with_model({}));
        add_agent("boss", "Boss", "Lead", with_model({"ann", "ghost"}));
        load();
        open_chat("boss", "Plans");
    }

    std::vector<json> send(const std::string& text) {
        std::vector<std::string> none;
        return runtime.run(read_all_events(runtime.run(run_agent_on_chat(engine, runtime.blocking, chat, text, none))));
    }

    ToolOutput hand_off(const std::string& from_chat, const std::string& name, const json& input) {
        return runtime.run(team_hand_off(engine, runtime.blocking, load_agent(paths, "boss"), from_chat, name, input));
    }
};

TEST_F(TeamHandOff, DelegateAndContinueRunTheDirectedAgentInItsHandOffChat) {
    const std::string task = "Write the garden plan for the spring, with every bed and what grows in it";
    const json delegate{{"agent", " ann "}, {"task", task}, {"context", "  "}};
    openai.chat(openai_answer({"Asking Ann."}, {FakeCall{"d", "builtin__team__delegate", delegate.dump()}}));
    // Ann's turn: text before and after a tool round.
    openai.chat(openai_answer({"Bed one: "}, {FakeCall{"t", "builtin__nothing"}}));
    openai.chat(openai_answer({"beans."}));
    openai.chat(openai_answer({"Ann has it."}));
    const auto events = send("plan the garden");

    // The boss is offered both hand-off tools after the catalogue's and before the question tools.
    const json boss_request = request(0);
    std::vector<std::string> tools;
    for (const auto& t : boss_request["tools"]) tools.push_back(t["function"]["name"]);
    ASSERT_GE(tools.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(tools.end() - 4, tools.end()),
              (std::vector<std::string>{"builtin__team__delegate", "builtin__team__continue", "builtin__ask__choices",
                                        "builtin__ask__done"}));
    EXPECT_TRUE(boss_request["tools"][tools.size() - 4]["function"]["description"].get<std::string>().ends_with(
        "Agents you direct: ann \u2014 Ann (Helper)"));
    // Ann directs nobody: no hand-off tools in her turn.
    const json ann_first = request(1);
    for (const auto& t : ann_first["tools"]) EXPECT_FALSE(t["function"]["name"].get<std::string>().starts_with("builtin__team__"));

    const auto sessions = engine->chat_store.list_sessions(std::string("ann"));
    ASSERT_EQ(sessions.size(), 1u);
    const Session& handed = sessions[0];
    EXPECT_EQ(handed.title, "[from Boss] " + task.substr(0, 50));
    EXPECT_EQ(handed.project, std::nullopt);
    EXPECT_EQ(engine->chat_store.kv_get("delegate.depth." + handed.id), "1");
    EXPECT_EQ(engine->chat_store.kv_get("delegate.parent." + handed.id), chat);

    const auto results = results_of(events);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["output"], "Ann answered (chat " + handed.id + "):\n\nBed one: beans.");
    EXPECT_EQ(results[0]["is_error"], false);
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_EQ(openai.chat_requests().size(), 4u);

    // The hand-off chat keeps the whole exchange: the task as the person's message, Ann's answers.
    const auto stored = engine->chat_store.list_messages(handed.id);
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(stored[0].role, Role::user);
    EXPECT_EQ(stored[0].content, "Task from Boss (Lead), who directs you:\n\n" + task +
                                     "\n\nReply with the finished result, not a plan. If you cannot finish, say exactly "
                                     "what is missing.");
    EXPECT_EQ(stored.back().content, "beans.");

    // Continue: the message goes in as trimmed, and Ann sees her earlier work.
    const json more{{"chat_id", handed.id}, {"message", "  And the herbs? "}};
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__team__continue", more.dump()}}));
    openai.chat(openai_answer({"Basil."}));
    openai.chat(openai_answer({"Done."}));
    const auto again = results_of(send("and herbs"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["output"], "Reply (chat " + handed.id + "):\n\nBasil.");
    EXPECT_EQ(engine->chat_store.list_messages(handed.id).back().content, "Basil.");
    const json ann_request = request(5)["messages"];
    EXPECT_EQ(ann_request[ann_request.size() - 1], (json{{"content", "And the herbs?"}, {"role", "user"}}));
    EXPECT_NE(ann_request.dump().find("Bed one: "), std::string::npos);
}

TEST_F(TeamHandOff, TheDepthLimitAndTheFailuresAreTheCallsResult) {
    auto& store = engine->chat_store;
    // Depth 3: every team name gets the limit, before its name is looked at.
    store.kv_set("delegate.depth." + chat, "3");
    const std::string limit = "Hand-off depth limit (3) reached; do this part yourself.";
    for (const char* name : {"builtin__team__delegate", "builtin__team__continue", "builtin__team__other"}) {
        const ToolOutput out = hand_off(chat, name, json{{"agent", "ann"}, {"task", "x"}});
        EXPECT_EQ(out.text, limit) << name;
        EXPECT_TRUE(out.is_error);
    }

    // Depth 2: delegate still works, and the new chat is at the limit.
    store.kv_set("delegate.depth." + chat, "+2");
    openai.chat(openai_answer({"  Deep answer. "}));
    const ToolOutput deep = hand_off(chat, "builtin__team__delegate", json{{"agent", "ann"}, {"task", "go deeper"}});
    EXPECT_FALSE(deep.is_error) << deep.text;
    const auto sessions = store.list_sessions(std::string("ann"));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(deep.text, "Ann answered (chat " + sessions[0].id + "):\n\nDeep answer.");
    EXPECT_EQ(store.kv_get("delegate.depth." + sessions[0].id), "3");
    EXPECT_EQ(hand_off(sessions[0].id, "builtin__team__delegate", json{{"agent", "ann"}, {"task", "x"}}).text, limit);

    store.kv_set("delegate.depth." + chat, "0");
    const std::string elsewhere = store.create_session("ann", std::nullopt, "Other", {"fake", "gpt-test"}).id;
    store.kv_set("delegate.parent." + elsewhere, "another-chat");
    struct Case {
        std::string name;
        json input;
        std::string text;
    };
    const Case cases[] = {
        {"builtin__team__other", json::object(), "unknown team tool"},
        {"builtin__team__delegate", json{{"task", "x"}}, "agent is required"},
        {"builtin__team__delegate", json{{"agent", "ann"}, {"task", " "}}, "task is required"},
        {"builtin__team__delegate", json{{"agent", "Ann"}, {"task", "x"}}, "you do not direct 'Ann'"},
        {"builtin__team__delegate", json{{"agent", "ghost"}, {"task", "x"}}, "no such agent: ghost"},
        {"builtin__team__continue", json{{"message", "x"}}, "chat_id is required"},
        {"builtin__team__continue", json{{"chat_id", "nope"}, {"message", "x"}}, "no such chat"},
        // Opened from another chat.
        {"builtin__team__continue", json{{"chat_id", elsewhere}, {"message", "x"}}, "that chat is not one of your hand-offs"},
    };
    for (const Case& c : cases) {
        const ToolOutput out = hand_off(chat, c.name, c.input);
        EXPECT_EQ(out.text, c.text) << c.name << " " << c.input;
        EXPECT_TRUE(out.is_error);
    }
    EXPECT_EQ(store.list_sessions(std::string("ann")).size(), 2u);  // no chat made by a refusal

    // The directed turn reports an error: its message is the result; the chat it made stays.
    openai.chat(FakeReply::sse({test::openai_error("overloaded"), "[DONE]"}));
    const ToolOutput failed = hand_off(chat, "builtin__team__delegate", json{{"agent", "ann"}, {"task", "fail"}});
    EXPECT_TRUE(failed.is_error);
    EXPECT_NE(failed.text.find("overloaded"), std::string::npos) << failed.text;
    EXPECT_EQ(store.list_sessions(std::string("ann")).size(), 3u);
}

TEST_F(TeamHandOff, AnAgentThatDirectsItselfStopsAtTheDepthLimit) {
    AgentEntry boss = load_agent(paths, "boss");
    boss.spec.directs = {"boss"};
    create_agent(paths, "boss", boss.spec);
    // Every turn delegates to itself once, and answers after the tool's result.
    openai.server.on("POST", "/v1/chat/completions", test::FakeHandler([](const test::RecordedRequest& r) {
        if (json::parse(r.body)["messages"].back()["role"] == "tool") return openai_answer({"done"});
        return openai_answer({}, {FakeCall{"d", "builtin__team__delegate", R"({"agent":"boss","task":"again"})"}});
    }));
    const auto results = results_of(send("start"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["is_error"], false) << results[0];

    auto& store = engine->chat_store;
    const auto chats = store.list_sessions(std::string("boss"));
    ASSERT_EQ(chats.size(), 4u);  // the first chat and three hand-offs below it
    std::map<std::string, std::string> depths;
    for (const Session& c : chats)
        if (c.id != chat) depths[store.kv_get("delegate.depth." + c.id).value_or("")] = c.id;
    ASSERT_EQ(depths.size(), 3u);
    EXPECT_EQ(store.kv_get("delegate.parent." + depths["1"]), chat);
    EXPECT_EQ(store.kv_get("delegate.parent." + depths["3"]), depths["2"]);
    // The deepest chat's delegate call got the limit.
    const auto deepest = store.list_messages(depths["3"]);
    const auto refused = std::find_if(deepest.begin(), deepest.end(), [](const ChatMessage& m) { return m.role == Role::tool; });
    ASSERT_NE(refused, deepest.end());
    EXPECT_EQ(refused->content, "builtin__team__delegate: Hand-off depth limit (3) reached; do this part yourself.");
    EXPECT_EQ(openai.chat_requests().size(), 8u);
}

}  // namespace
}  // namespace corvane
