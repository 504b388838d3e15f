// The send route of a chat served here and the approval route, through the running node against a
// local OpenAI-compatible stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/team/agents.hpp"
#include "server/api/handlers/chat_send.hpp"
#include "core/store/store.hpp"
#include "server/node_fixture.hpp"
#include "support/edit_config.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/headless_program.hpp"
#include "support/http_test_client.hpp"
#include "support/scoped_env.hpp"
#include "support/fake_model_services.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::FakeOpenAi;
using test::openai_answer;

class ChatSend : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        add_keyed_provider(paths, "fake", openai.base_url());
        AgentSpec spec;
        spec.name = "Ann";
        create_agent(paths, "ann", spec, std::string("You are Ann."));
        start();
        chat = current()->chat_store.create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"}).id;
    }

    HttpReply send(const json& body, HeaderList headers = {}) {
        return call("POST", "/api/sessions/" + chat + "/send", body.dump(), std::move(headers));
    }

    FakeOpenAi openai;
    std::string chat;
};

TEST_F(ChatSend, StreamsEachEventAsOneFrame) {
    openai.chat(openai_answer({"Hel", "lo \"you\""}));
    const HttpReply reply = send({{"text", "Hi"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_EQ(reply.header("x-accel-buffering"), "no");
    EXPECT_EQ(reply.body,
              "data: {\"type\":\"text\",\"text\":\"Hel\"}\n\n"
              "data: {\"type\":\"text\",\"text\":\"lo \\\"you\\\"\"}\n\n"
              "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    const auto stored = current()->chat_store.list_messages(chat);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].content, "Hello \"you\"");
    EXPECT_EQ(current()->chat_store.get_session(chat)->title, "Hi");
    EXPECT_EQ(current()->chat_store.kv_get("via.from." + chat), std::nullopt);  // a local send notes no relay
}

TEST_F(ChatSend, RefusalsAnswer400AndStoreNothing) {
    const std::pair<json, std::string> cases[] = {
        {json{{"text", " \n\t "}}, "empty message"},
        {json{{"text", "hi"}, {"agent", "bob"}}, "bob is not in this chat. Invite the agent first."},
    };
    for (const auto& [body, text] : cases) {
        const HttpReply reply = send(body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json_of(reply), (json{{"error", text}}));
    }
    const HttpReply missing = call("POST", "/api/sessions/nope/send", json{{"text", "hi"}}.dump());
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json_of(missing), (json{{"error", "no such session"}}));
    EXPECT_EQ(send(json{{"attachments", json::array()}}).status, 422);  // the record layer's refusal
    EXPECT_TRUE(current()->chat_store.list_messages(chat).empty());
    EXPECT_TRUE(openai.chat_requests().empty());
}

// A turn's failure that carries no status of its own (the model service refusing the key) takes
// the send route's 400.
TEST_F(ChatSend, AModelServiceFailureAnswersTheRoutes400) {
    openai.chat(FakeReply::json(401, R"({"error":{"message":"Incorrect API key"}})"));
    const HttpReply reply = send(json{{"text", "hi"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(json_of(reply).at("error").get<std::string>().find("401"), std::string::npos) << reply.body;
    EXPECT_TRUE(current()->chat_store.list_messages(chat).empty());
}

TEST_F(ChatSend, AFailedTurnIsReportedWhenTheAccountAsks) {
    FakeHttpServer service;
    service.on("POST", "/account/api.php", FakeReply::json(200, "{}"));
    node.reset();
    edit_config([&](AppConfig& c) {
        c.account.service_url = service.url() + "/account/";
        c.account.report_errors = true;
    });
    start();
    // Reports are signed-in calls: they go only from a computer that holds an account token.
    change_secrets(current()->app_paths, current()->secrets, [](Secrets& s) { s["account_token"] = "tok"; });
    EXPECT_EQ(call("POST", "/api/sessions/nope/send", json{{"text", "hi"}}.dump()).status, 400);
    std::optional<RecordedRequest> sent;
    ASSERT_TRUE(eventually([&] {
        for (const auto& request : service.requests())
            if (request.target == "/account/api.php?op=report") sent = request;
        return sent.has_value();
    }));
    const RecordedRequest report = *sent;
    EXPECT_EQ(report.header("authorization"), "Bearer tok");
    EXPECT_EQ(json::parse(report.body),
              (json{{"platform", "linux x86_64"}, {"text", "send failed: no such session"}, {"version", "1.0.0"}}));
}

// A send another computer signed names that computer; a local send after it leaves no relay behind,
// and a header that claims a computer names nobody.
TEST_F(ChatSend, TheRelayingComputerIsTheSigner) {
    const std::string key = "account-key";
    change_secrets(current()->app_paths, current()->secrets, [&](Secrets& s) { s["api_key_account"] = key; });
    const json body{{"text", "hi"}};
    auto signed_by = [&](const std::string& node) {
        HeaderList headers;
        for (auto& [n, v] : sign_request(key, "POST", "/api/sessions/" + chat + "/send", node, body.dump()).headers())
            headers.emplace_back(n, v);
        return headers;
    };
    const std::string own = load_app_config(paths).node.id;
    const std::pair<HeaderList, std::optional<std::string>> sends[] = {
        {signed_by("laptop-1"), "laptop-1"},
        {{}, ""},
        {{{"x-cvn-from", "laptop-2"}}, ""},
        {signed_by("laptop-2"), "laptop-2"},
        {signed_by(own), ""},
    };
    for (const auto& [headers, noted] : sends) {
        openai.chat(openai_answer({"ok"}));
        EXPECT_EQ(send(body, headers).status, 200);
        EXPECT_EQ(current()->chat_store.kv_get("via.from." + chat), noted);
    }
    auto signed_as = [](const std::string& node) {
        http::Request request;
        request.path = "/api/sessions/c/send";
        request.headers.set("x-cvn-sig", "sig");
        request.headers.set("x-cvn-node", node);
        return request;
    };
    EXPECT_EQ(relaying_computer(http::Request(), "me"), "");
    EXPECT_EQ(relaying_computer(signed_as("me"), "me"), "");
    EXPECT_EQ(relaying_computer(signed_as("caf\xC3\xA9"), "me"), "");
    EXPECT_EQ(relaying_computer(signed_as("laptop-1"), "me"), "laptop-1");
}

// The person's message is durable before anything of the reply reaches the caller, even when the
// model service answers at once.
TEST_F(ChatSend, ThePersonsMessageIsStoredBeforeTheFirstFrame) {
    for (int i = 0; i < 5; ++i) {
        openai.chat(openai_answer({"Hel", "lo"}));
        HttpTestClient client(node->port());
        const std::string text = "question " + std::to_string(i);
        client.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}},
                            json{{"text", text}}.dump());
        ASSERT_EQ(client.read_head().status, 200);
        ASSERT_TRUE(client.read_chunk().has_value());
        // The reply may be whole and stored already; the person's message stands before it.
        const auto stored = current()->chat_store.list_messages(chat);
        ASSERT_GE(stored.size(), static_cast<size_t>(2 * i + 1));
        EXPECT_EQ(stored[2 * i].content, text);
        EXPECT_EQ(stored[2 * i].role, Role::user);
        while (client.read_chunk()) {
        }
        ASSERT_TRUE(eventually([&] { return current()->chat_store.list_messages(chat).size() == static_cast<size_t>(2 * i + 2); }));
    }
}

// The agent's files are read again by the next send once they change, whether replaced whole or
// rewritten in place with the same length.
TEST_F(ChatSend, AChangedAgentFileIsSeenByTheNextSend) {
    const AgentEntry ann = load_agent(paths, "ann");
    const std::pair<std::string, std::function<void()>> edits[] = {
        {"You are Ann.", [] {}},
        {"Prompt one", [&] { write_agent_prompt(ann, "Prompt one"); }},
        {"Prompt two", [&] { write_file(ann.dir / "prompt.md", "Prompt two"); }},
        {"Remember the blue door.", [&] { write_agent_memory(ann, "Remember the blue door."); }},
    };
    for (const auto& [expected, edit] : edits) {
        edit();
        openai.chat(openai_answer({"ok"}));
        ASSERT_EQ(send({{"text", "hi"}}).status, 200);
        const json request = json::parse(openai.chat_requests().back().body);
        EXPECT_NE(request.dump().find(expected), std::string::npos) << expected;
    }
    AgentSpec renamed = ann.spec;
    renamed.name = "Annabel";
    create_agent(paths, "ann", renamed);
    EXPECT_EQ(load_agent(paths, "ann").spec.name, "Annabel");
}

// The events of a streamed answer's body, one per "data: " frame.
std::vector<json> sse_events(const std::string& body) {
    std::vector<json> out;
    size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const size_t end = body.find("\n\n", at);
        out.push_back(json::parse(body.substr(at + 6, end - at - 6)));
        at = end;
    }
    return out;
}

TEST_F(ChatSend, ApprovalsAreAnsweredThroughTheirRoute) {
    EXPECT_EQ(call("POST", "/api/approvals/nothing-waits", json{{"allow", true}}.dump()).status, 410);
    EXPECT_EQ(json_of(call("POST", "/api/approvals/nothing-waits", json{{"allow", true}}.dump())),
              (json{{"error", "That request has already been answered or has expired."}}));

    // An agent without the desktop grant was never offered the tool: no card, an unknown tool.
    openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__type_text", R"({"text":"x"})"}}));
    openai.chat(openai_answer({"fine"}));
    const std::vector<json> ungranted = sse_events(send({{"text", "type it"}}).body);
    ASSERT_EQ(ungranted.size(), 4u);
    EXPECT_EQ(ungranted[1]["type"], "tool_result");
    EXPECT_EQ(ungranted[1]["output"], "unknown tool: builtin__desktop__type_text");

    ScopedEnv no_display("DISPLAY", std::nullopt);  // an allowed action fails here instead of typing
    AgentSpec spec;
    spec.name = "Ann";
    spec.tools = {"builtin:desktop"};
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    for (const json& answer : {json{{"allow", true}}, json{{"allow", "true"}}}) {
        openai.chat(openai_answer({}, {FakeCall{"c", "builtin__desktop__type_text", R"({"text":"x"})"}}));
        openai.chat(openai_answer({"fine"}));
        HttpTestClient stream(node->port());
        const std::string body = json{{"text", "type it"}}.dump();
        stream.send_request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}}, body);
        ASSERT_EQ(stream.read_head().status, 200);
        std::vector<json> events;
        while (auto chunk = stream.read_chunk()) {
            events.push_back(json::parse(chunk->substr(6)));
            if (events.back()["type"] == "approval") {
                // A window that opens the chat now sees the same card, written as the stream wrote it.
                const HttpReply live = call("GET", "/api/sessions/" + chat + "/live");
                EXPECT_EQ(json_of(live)["approvals"], json::array({events.back()}));
                std::string frame = chunk->substr(6);
                while (frame.ends_with('\n')) frame.pop_back();
                EXPECT_NE(live.body.find("[" + frame + "]"), std::string::npos) << live.body;
                // The list of every chat's waiting approvals names this one with its chat.
                json listed = events.back();
                listed.update({{"session", chat}, {"title", "type it"}, {"agent", "ann"}, {"phone", false}, {"call", false}});
                EXPECT_EQ(json_of(call("GET", "/api/approvals")), json::array({listed}));
                const HttpReply answered = call("POST", "/api/approvals/" + events.back()["id"].get<std::string>(), answer.dump());
                EXPECT_EQ(answered.status, 200);
                EXPECT_EQ(json_of(answered), (json{{"ok", true}}));
            }
        }
        ASSERT_EQ(events.size(), 5u) << json(events).dump();
        EXPECT_EQ(json_of(call("GET", "/api/sessions/" + chat + "/live"))["approvals"], json::array());
        EXPECT_EQ(json_of(call("GET", "/api/approvals")), json::array());
        const bool ran = events[2]["output"].get<std::string>().starts_with("No desktop to control");
        EXPECT_EQ(ran, answer["allow"] == true) << events[2].dump();
    }
}

TEST(ChatSendProgram, TheHeadlessProgramStreamsAReply) {
    const std::string program = HeadlessProgram::program();
    FakeOpenAi openai;
    openai.chat(openai_answer({"Hi ", "there."}));
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    const uint16_t port = free_loopback_port();
    add_keyed_provider(paths, "fake", openai.base_url());
    edit_config(paths, [&](AppConfig& c) { c.server = ServerConfig{"127.0.0.1", port, false}; });
    AgentSpec spec;
    spec.name = "Ann";
    create_agent(paths, "ann", spec, std::string("You are Ann."));
    std::string chat;
    {
        const AppConfig config = load_app_config(paths);
        chat = open_chat_store(paths.account_dir / kChatDbName, config.node.id)
                   .create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"})
                   .id;
    }

    HeadlessProgram running(program, dir.path(), "listening on http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(running.started()) << running.log();
    HttpTestClient client(port);
    const HttpReply reply = client.request("POST", "/api/sessions/" + chat + "/send", {{"content-type", "application/json"}},
                                           R"({"text":"Hello"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              "data: {\"type\":\"text\",\"text\":\"Hi \"}\n\n"
              "data: {\"type\":\"text\",\"text\":\"there.\"}\n\n"
              "data: {\"type\":\"done\",\"input_tokens\":null,\"output_tokens\":null}\n\n");
    const auto sent = json::parse(openai.chat_requests().at(0).body);
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with("You are Ann.\n\n# Questions\n"));
    EXPECT_EQ(sent["messages"][1], (json{{"content", "Hello"}, {"role", "user"}}));
    EXPECT_EQ(running.stop(), 0);
}

}  // namespace
}  // namespace corvane::test
