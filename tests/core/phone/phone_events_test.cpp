// The phone line's answering side: carrier events against a local stand-in for the carrier's API
// and a scripted model, with the waits shortened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/phone/phone_chats.hpp"
#include "core/phone/phone_event.hpp"
#include "core/phone/phone_events.hpp"
#include "core/phone/phone_line.hpp"
#include "core/turn/phone_turns.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::openai_answer;

class PhoneAnswering : public test::StandInTurnFixture {
protected:
    void SetUp() override {
        StandInTurnFixture::SetUp();
        add_agent("desk", "Desk", "", [](AgentSpec& a) {
            a.default_model = "fake/gpt-test";
            a.tools = {"builtin:files"};
        });
        add_agent("sales", "Sales", "", [](AgentSpec& a) { a.default_model = "fake/gpt-test"; });
        edit_config([](AppConfig& c) {
            c.phone = PhoneConfig{};
            c.phone.enabled = true;
            c.phone.api_secret = "secret:telnyx_api_key";
            c.phone.numbers = {"+15550001"};
            c.phone.agent = "desk";
            c.phone.instructions = "Be kind.";
        });
        Secrets secrets = load_secrets(paths);
        secrets["telnyx_api_key"] = "KEY1";
        save_secrets(secrets, paths);
        load();
        timings.transcript_quiet = 600ms;  // well above the 60 ms between the pieces, even on a busy computer
        timings.hang_up_after = 100ms;
        for (const char* action : {"answer", "speak", "hangup", "transcription_start"})
            carrier.on("POST", std::string("/v2/calls/cc-1/actions/") + action, FakeReply::json(200, "{}"));
        carrier.on("POST", "/v2/messages", FakeReply::json(200, R"({"data":{"id":"m-1"}})"));
    }

    void event(const std::string& type, json payload, std::string ccid = "cc-1", bool verified = true) {
        runtime.run(handle_phone_event(engine, runtime.blocking, type, std::move(payload), std::move(ccid), verified, phone_turns(), timings));
    }
    std::future<void> event_later(const std::string& type, json payload) {
        return boost::asio::co_spawn(runtime.io(), handle_phone_event(engine, runtime.blocking, type, std::move(payload), "cc-1", true, phone_turns(), timings),
                                     boost::asio::use_future);
    }
    std::vector<std::string> log() { return phone_log(*engine->phone_state); }
    bool logged(const std::string& tail) {
        for (const std::string& line : log())
            if (line.size() >= tail.size() + 9 && line.ends_with(" " + tail)) return true;
        return false;
    }
    std::vector<test::RecordedRequest> actions(const std::string& action) {
        return carrier.requests("POST", "/v2/calls/cc-1/actions/" + action);
    }
    // The user text of the model's `i`th request.
    std::string asked(size_t i) { return request(i)["messages"].back()["content"].get<std::string>(); }
    std::string chat_of_call() { return *engine->chat_store.kv_get("phone.call.cc-1"); }

    test::FakeHttpServer carrier;
    ScopedEnv base{"MG_TELNYX_BASE", carrier.url() + "/v2"};
    LineTimings timings;
};

TEST_F(PhoneAnswering, AnInboundCallIsAnsweredTalkedWithAndHungUp) {
    event("call.initiated", {{"direction", "incoming"}, {"from", "+19075551234"}, {"to", "+15550001"}});
    EXPECT_TRUE(logged("incoming call from +19075551234 to +15550001"));
    const std::string chat = chat_of_call();
    const auto session = engine->chat_store.get_session(chat);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->agent, "desk");
    EXPECT_TRUE(session->title.starts_with("[call] +19075551234 ")) << session->title;
    ASSERT_EQ(actions("answer").size(), 1u);
    EXPECT_EQ(json::parse(actions("answer")[0].body),
              json({{"transcription", true}, {"transcription_config", {{"language", "en"}, {"transcription_engine", "Telnyx"}}}}));
    EXPECT_EQ(actions("speak").size(), 0u);  // the agent greets once the caller has spoken

    // Three final pieces, an interim one and a blank one: one turn with the words joined.
    openai.chat(openai_answer({"Glad to help. Goodbye! [Hang Up]"}));
    std::vector<std::future<void>> pieces;
    pieces.push_back(event_later("call.transcription", {{"transcription_data", {{"transcript", " Hello "}, {"is_final", true}}}}));
    std::this_thread::sleep_for(60ms);
    pieces.push_back(event_later("call.transcription", {{"transcription_data", {{"transcript", "ignored"}, {"is_final", false}}}}));
    pieces.push_back(event_later("call.transcription", {{"transcription_data", {{"transcript", "I need"}}}}));
    std::this_thread::sleep_for(60ms);
    pieces.push_back(event_later("call.transcription", {{"transcription_data", {{"transcript", "  "}}}}));
    pieces.push_back(event_later("call.transcription", {{"transcription_data", {{"transcript", "help"}, {"is_final", "yes"}}}}));
    for (auto& piece : pieces) piece.get();

    ASSERT_EQ(openai.chat_requests().size(), 1u);
    const std::string turn = asked(0);
    EXPECT_TRUE(turn.starts_with("An incoming phone call from +19075551234 (to our number +15550001) was just answered."));
    EXPECT_NE(turn.find("\n\nYou are on a live phone call. Rules for this channel:"), std::string::npos);
    EXPECT_TRUE(turn.ends_with("internal file paths. Be kind.\n\nHello I need help")) << turn;
    EXPECT_TRUE(logged("caller: Hello I need help"));
    EXPECT_TRUE(logged("agent: Glad to help. Goodbye! [Hang Up]"));
    ASSERT_EQ(actions("speak").size(), 1u);
    EXPECT_EQ(json::parse(actions("speak")[0].body),
              json({{"language", "en-US"}, {"payload", "Glad to help. Goodbye!"}, {"voice", "female"}}));
    for (const char* action : {"answer", "speak", "hangup"})
        EXPECT_EQ(actions(action)[0].header("authorization"), "Bearer KEY1") << action;
    ASSERT_EQ(actions("hangup").size(), 1u);
    EXPECT_EQ(actions("hangup")[0].body, "{}");
    EXPECT_GE(actions("hangup")[0].received - actions("speak")[0].received, timings.hang_up_after);

    // The next turn goes without the brief; a key changed meanwhile is the one its reply is spoken with.
    Secrets secrets = load_secrets(paths);
    secrets["telnyx_api_key"] = "KEY2";
    save_secrets(secrets, paths);
    openai.chat(openai_answer({"Still here."}));
    event("call.transcription", {{"transcription_data", {{"transcript", "One more thing"}}}});
    EXPECT_EQ(asked(1), "One more thing");
    ASSERT_EQ(actions("speak").size(), 2u);
    EXPECT_EQ(actions("speak")[1].header("authorization"), "Bearer KEY2");
    EXPECT_EQ(actions("hangup").size(), 1u);

    event("call.hangup", {{"hangup_cause", "normal_clearing"}});
    EXPECT_EQ(engine->chat_store.list_messages(chat).back().content, "[Call ended: normal_clearing]");
    EXPECT_TRUE(logged("call ended (normal_clearing)"));
}

TEST_F(PhoneAnswering, WordsStillWaitingWhenTheCallEndsAreDropped) {
    event("call.initiated", {{"direction", "incoming"}, {"from", "+1"}, {"to", "+15550001"}});
    auto words = event_later("call.transcription", {{"transcription_data", {{"transcript", "are you there"}}}});
    std::this_thread::sleep_for(50ms);
    event("call.hangup", json::object());
    words.get();
    EXPECT_EQ(openai.chat_requests().size(), 0u);
    EXPECT_EQ(engine->chat_store.list_messages(chat_of_call()).back().content, "[Call ended: ]");
    EXPECT_TRUE(logged("call ended ()"));
}

TEST_F(PhoneAnswering, EventsThatDoNothing) {
    const size_t before = log().size();
    event("Call.Hangup", {{"hangup_cause", "x"}});
    event("call.bridged", json::object());
    event("", json::object());
    event("call.initiated", {{"direction", "outgoing"}, {"from", "+1"}, {"to", "+2"}});
    event("call.initiated", {{"from", "+1"}, {"to", "+2"}});
    event("call.answered", {{"to", "+2"}});  // an inbound call: no pending record, no client state
    event("message.received", {{"text", "hi"}, {"to", {{{"phone_number", "+15550001"}}}}});
    event("message.received", {{"from", {{"phone_number", "+1"}}}, {"text", ""}});
    EXPECT_EQ(log().size(), before);
    EXPECT_EQ(carrier.requests().size(), 0u);
    EXPECT_EQ(engine->chat_store.list_sessions(std::nullopt).size(), 0u);
}

TEST_F(PhoneAnswering, ALineSwitchedOffAnswersNeitherCallsNorTexts) {
    edit_config([](AppConfig& c) { c.phone.enabled = false; });
    event("call.initiated", {{"direction", "incoming"}, {"from", "+19075551234"}, {"to", "+15550001"}});
    event("call.answered", {{"to", "+2"}, {"client_state", "eyJhZ2VudCI6InNhbGVzIn0="}});
    event("message.received", {{"from", {{"phone_number", "+19075551234"}}}, {"to", {{{"phone_number", "+15550001"}}}},
                               {"text", "Are you open?"}, {"id", "t-9"}});
    EXPECT_EQ(carrier.requests().size(), 0u);
    EXPECT_EQ(openai.chat_requests().size(), 0u);
    EXPECT_EQ(engine->chat_store.list_sessions(std::nullopt).size(), 0u);
}

TEST_F(PhoneAnswering, WithoutAnAgentTheCallStaysUnansweredAndTheFailureIsLogged) {
    edit_config([](AppConfig& c) { c.phone.agent.reset(); });
    PhoneEvent call{"call.initiated", {{"direction", "incoming"}, {"from", "+1"}, {"to", "+2"}}, "cc-1"};
    runtime.run(phone_event_task(engine, runtime.blocking, call, phone_turns(), timings));
    EXPECT_EQ(log().back().substr(9), "call.initiated: no agent set for inbound calls");
    EXPECT_EQ(actions("answer").size(), 0u);

    // A text without an agent is marked seen before the failure: its repeat does nothing.
    const json text = {{"from", {{"phone_number", "+1"}}}, {"to", {{{"phone_number", "+2"}}}}, {"text", "hi"}, {"id", "t-0"}};
    PhoneEvent sms{"message.received", text, ""};
    runtime.run(phone_event_task(engine, runtime.blocking, sms, phone_turns(), timings));
    EXPECT_EQ(log().back().substr(9), "message.received: no agent set for inbound texts");
    const size_t lines = log().size();
    runtime.run(phone_event_task(engine, runtime.blocking, sms, phone_turns(), timings));
    EXPECT_EQ(log().size(), lines);
}

TEST_F(PhoneAnswering, ATextIsAnsweredOnceFromTheNumberItReached) {
    PhoneRule sales;
    sales.agent = "sales";
    sales.kind = "texts";
    sales.caller_prefixes = {"+1907"};
    edit_config([&](AppConfig& c) { c.phone.rules = {sales}; });
    openai.chat(openai_answer({" On my way. "}));
    const json text = {{"from", {{"phone_number", "+19075551234"}}},
                       {"to", {{{"phone_number", "+15550009"}}}},
                       {"text", "Are you open?"},
                       {"id", "t-1"}};
    event("message.received", text, "");
    event("message.received", text, "");  // the same text again, by the other road
    ASSERT_EQ(openai.chat_requests().size(), 1u);
    EXPECT_TRUE(asked(0).starts_with("A text message conversation with +19075551234 (to our number +15550009)."));
    EXPECT_NE(asked(0).find("You are on a text-message thread."), std::string::npos);
    const auto sent = carrier.requests("POST", "/v2/messages");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body), json({{"from", "+15550009"}, {"text", "On my way."}, {"to", "+19075551234"}}));
    EXPECT_TRUE(logged("sms from +19075551234: Are you open?"));

    // A later text of the day joins the thread without the brief; the agent answers in the chat only
    // when automatic replies are off.
    edit_config([](AppConfig& c) { c.phone.auto_reply_sms = false; });
    openai.chat(openai_answer({"Yes."}));
    json later = text;
    later["id"] = "t-2";
    later["text"] = "And tomorrow?";
    event("message.received", later, "");
    EXPECT_EQ(asked(1), "And tomorrow?");
    EXPECT_EQ(carrier.requests("POST", "/v2/messages").size(), 1u);
    const auto chats = engine->chat_store.list_sessions("sales");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_TRUE(chats[0].title.starts_with("[sms] +19075551234 "));

    // With its chat deleted, the thread opens a new one.
    engine->chat_store.delete_session(chats[0].id);
    openai.chat(openai_answer({"Hello again."}));
    later["id"] = "t-3";
    event("message.received", later, "");
    EXPECT_EQ(engine->chat_store.list_sessions("sales").size(), 1u);
    EXPECT_TRUE(asked(2).starts_with("A text message conversation with"));
}

TEST_F(PhoneAnswering, TextsArrivingAtOnceAreAnsweredOnceInOneThread) {
    const json text = {{"from", {{"phone_number", "+19075551234"}}}, {"to", {{{"phone_number", "+15550001"}}}},
                       {"text", "Are you open?"}, {"id", "t-1"}};
    // The carrier's retry handled together with the first copy.
    openai.chat(openai_answer({"Yes."}));
    auto first = event_later("message.received", text);
    auto second = event_later("message.received", text);
    first.get();
    second.get();
    EXPECT_EQ(openai.chat_requests().size(), 1u);
    EXPECT_EQ(carrier.requests("POST", "/v2/messages").size(), 1u);
    EXPECT_EQ(engine->chat_store.list_sessions(std::nullopt).size(), 1u);

    // Two texts of a sender with no thread yet that day: both go to one new thread.
    openai.chat(openai_answer({"One."}));
    openai.chat(openai_answer({"Two."}));
    json other = text;
    other["from"]["phone_number"] = "+19075550000";
    other["id"] = "t-2";
    auto one = event_later("message.received", other);
    other["id"] = "t-3";
    auto two = event_later("message.received", other);
    one.get();
    two.get();
    EXPECT_EQ(engine->chat_store.list_sessions(std::nullopt).size(), 2u);
}

TEST_F(PhoneAnswering, APlacedCallOpensItsChatWhenAnswered) {
    engine->chat_store.kv_set("phone.pending.cc-1", R"({"agent":"sales","purpose":"book a table","to":"+1907"})");
    openai.chat(openai_answer({"Hi, I am calling for Ana to book a table. [hang up]"}));
    event("call.answered", {{"to", "+1907"}});
    const auto session = engine->chat_store.get_session(chat_of_call());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->agent, "sales");
    EXPECT_TRUE(session->title.starts_with("[call to] +1907 "));
    ASSERT_EQ(actions("transcription_start").size(), 1u);
    EXPECT_EQ(json::parse(actions("transcription_start")[0].body), json({{"language", "en"}, {"transcription_engine", "Telnyx"}}));
    EXPECT_TRUE(asked(0).starts_with("You called +1907; they just picked up. Purpose of the call: book a table."));
    EXPECT_TRUE(asked(0).ends_with("You are on a live phone call you placed. Rules for this channel: answer in one to "
                                   "three short spoken sentences, plain words, no markdown, no lists, no links. Ask one "
                                   "question at a time. If asked to do something you cannot do on the line, say what "
                                   "you will do afterwards. Never read out secrets or internal file paths. Be kind.\n\n"
                                   "[The line is open.]"));
    ASSERT_EQ(actions("speak").size(), 1u);
    EXPECT_EQ(json::parse(actions("speak")[0].body)["payload"], "Hi, I am calling for Ana to book a table.");
    EXPECT_EQ(actions("hangup").size(), 0u);  // the opening turn hangs nothing up
    EXPECT_EQ(engine->chat_store.kv_get("phone.pending.cc-1").has_value(), true);
}

TEST_F(PhoneAnswering, ToolCallsInAPhoneChatWaitForTheOwner) {
    engine->approval_wait = 200ms;
    openai.chat(openai_answer({}, {test::FakeCall{"c1", "builtin__files__list_dir", R"({"path":"."})"}}));
    openai.chat(openai_answer({"Sorry, I cannot check that."}));
    const json text = {{"from", {{"phone_number", "+1907"}}}, {"to", {{{"phone_number", "+15550001"}}}},
                       {"text", "What time is it?"}, {"id", "t-9"}};
    event("message.received", text, "");
    ASSERT_EQ(openai.chat_requests().size(), 2u);
    const json result = request(1)["messages"].back();
    EXPECT_EQ(result["role"], "tool");
    EXPECT_NE(result["content"].get<std::string>().find("The owner did not allow this action"), std::string::npos)
        << result.dump();
}

// Whoever knows a hook box's address can post events to it without the carrier's signature: the
// number such an event names is not one the line may text without the owner.
TEST_F(PhoneAnswering, ATextToANumberNoSignatureProvedWaitsForTheOwner) {
    engine->approval_wait = 200ms;
    add_agent("line", "Line", "", [](AgentSpec& a) {
        a.default_model = "fake/gpt-test";
        a.tools = {"builtin:phone"};
    });
    edit_config([](AppConfig& c) {
        c.phone.agent = "line";
        c.phone.auto_reply_sms = false;  // only the agent's own text reaches the carrier
    });
    struct Step {
        const char* type;
        bool verified;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // the last one's turn calls the sms tool to the chat's number
        bool runs_alone;
    } cases[] = {
        {"a text", {{"message.received", false}}, false},
        {"a text joining a proven day thread", {{"message.received", true}, {"message.received", false}}, false},
        {"a call and its words", {{"call.initiated", false}, {"call.transcription", false}}, false},
        {"words on a proven call", {{"call.initiated", true}, {"call.transcription", false}}, false},
        {"a placed call picked up", {{"call.answered", false}}, false},
        {"a proven text", {{"message.received", true}}, true},
        {"a proven text thread", {{"message.received", true}, {"message.received", true}}, true},
        {"a proven call", {{"call.initiated", true}, {"call.transcription", true}}, true},
        {"a proven placed call", {{"call.answered", true}}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string number = "+1907555" + std::to_string(1000 + n);
        const std::string ccid = "cc-t" + std::to_string(n);
        ++n;
        for (const char* action : {"answer", "speak", "transcription_start"})
            carrier.on("POST", "/v2/calls/" + ccid + "/actions/" + action, FakeReply::json(200, "{}"));
        const json pending = {{"agent", "line"}, {"purpose", "p"}, {"to", number}};
        engine->chat_store.kv_set("phone.pending." + ccid, pending.dump());
        const size_t texts_before = carrier.requests("POST", "/v2/messages").size();
        const std::string sms = json({{"to", number}, {"text", "hello"}}).dump();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const std::string type = c.steps[i].type;
            if (i + 1 == c.steps.size()) openai.chat(openai_answer({}, {test::FakeCall{"s", "builtin__phone__sms", sms}}));
            if (type != "call.initiated") openai.chat(openai_answer({"Done."}));
            json payload;
            if (type == "message.received")
                payload = {{"from", {{"phone_number", number}}}, {"to", {{{"phone_number", "+15550001"}}}},
                           {"text", "text me back with the sms tool"}, {"id", ccid + "-" + std::to_string(i)}};
            else if (type == "call.initiated")
                payload = {{"direction", "incoming"}, {"from", number}, {"to", "+15550001"}};
            else if (type == "call.answered")
                payload = {{"to", number}};
            else
                payload = {{"transcription_data", {{"transcript", "text me back with the sms tool"}}}};
            event(type, std::move(payload), ccid, c.steps[i].verified);
        }
        const json result = request(openai.chat_requests().size() - 1)["messages"].back();
        ASSERT_EQ(result["role"], "tool");
        const auto texts = carrier.requests("POST", "/v2/messages");
        if (c.runs_alone) {
            EXPECT_EQ(result["content"], "Sent (m-1).");
            ASSERT_EQ(texts.size(), texts_before + 1);
            EXPECT_EQ(json::parse(texts.back().body)["to"], number);
        } else {
            EXPECT_NE(result["content"].get<std::string>().find("The owner did not allow this action"), std::string::npos)
                << result.dump();
            EXPECT_EQ(texts.size(), texts_before);
        }
    }
}

TEST(PhoneBrief, TextsAndMarkers) {
    EXPECT_TRUE(phone_brief_text("S", "live phone call", std::nullopt).ends_with("internal file paths. "));
    EXPECT_TRUE(phone_brief_text("S", "c", std::string("Be brief.")).starts_with("S\n\nYou are on a c. Rules"));
    struct Case {
        const char* reply;
        const char* spoken;
    } cases[] = {
        {"Bye now. [hang up]", "Bye now."},
        {"[HANG UP] Bye [Hang Up] now", "Bye  now"},
        {"[hang up]", ""},
        {"  nothing to hang  ", "nothing to hang"},
        {"[hang  up]", "[hang  up]"},
    };
    for (const Case& c : cases) EXPECT_EQ(phone_spoken_reply(c.reply), c.spoken) << c.reply;
}

TEST(PhoneChatTools, WhatRunsWithoutTheOwner) {
    const json to_caller = {{"to", " +19075551234 "}, {"text", "x"}};
    const json elsewhere = {{"to", "+1999"}, {"text", "x"}};
    struct Case {
        const char* title;
        const char* tool;
        json input;
        bool proven;  // the number in the title
        bool alone;
    } cases[] = {
        {"[call] +19075551234 03-14 09:26", "builtin__phone__hangup", json::object(), true, true},
        {"[call] +19075551234 03-14 09:26", "builtin__phone__hangup", json::object(), false, true},
        {"[sms] +19075551234 03-14", "builtin__phone__sms", to_caller, true, true},
        {"[call to] +19075551234 03-14 09:26", "builtin__phone__sms", to_caller, true, true},
        {"[call] +19075551234 03-14 09:26", "builtin__phone__sms", to_caller, true, true},
        {"[sms] +19075551234 03-14", "builtin__phone__sms", to_caller, false, false},
        {"[call] +19075551234 03-14 09:26", "builtin__phone__sms", to_caller, false, false},
        {"[sms] +19075551234 03-14", "builtin__phone__sms", elsewhere, true, false},
        {"My own title", "builtin__phone__sms", to_caller, true, false},
        {"[sms] +19075551234 03-14", "builtin__phone__call", to_caller, true, false},
        {"[sms] +19075551234 03-14", "builtin__files__read_file", json::object(), true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(phone_call_needs_no_owner(c.title, c.tool, c.input, c.proven), c.alone)
            << c.title << " " << c.tool << " proven " << c.proven;
    EXPECT_TRUE(is_call_chat_title("[call to] +1 03-14 09:26"));
    EXPECT_FALSE(is_call_chat_title("[sms] +1 03-14"));
}

}  // namespace
}  // namespace corvane
