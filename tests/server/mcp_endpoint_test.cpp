// The node's MCP endpoint on a real node: the checks in their order (size, origin, key, JSON), the
// protocol's methods, notifications and batches, and the reading tools over real agent folders and
// a real chat store.
#include <future>
#include <string>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/team/agents.hpp"
#include "core/turn/live.hpp"
#include "core/turn/turn_tasks.hpp"
#include "server/api/answers.hpp"
#include "server/mcp_server.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"

namespace corvane::test {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::FakeReply;
using test::openai_answer;

constexpr const char* kKey = "cvn_key-of-the-notebook";

class McpEndpoint : public NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        Secrets secrets = load_secrets(paths);
        secrets["api_key_notebook"] = kKey;
        secrets["api_key_phone"] = "cvn_key-of-the-phone";
        secrets["api_key_empty"] = "";
        save_secrets(secrets, paths);
    }

    HttpReply post(std::string_view body, HeaderList headers = {{"authorization", std::string("Bearer ") + kKey}}) {
        headers.emplace_back("content-type", "application/json");
        HttpTestClient client(node->port());
        return client.request("POST", "/mcp", headers, body);
    }

    json rpc(const json& message) {
        auto reply = post(message.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body);
    }

    json call_tool(std::string_view name, const json& arguments) {
        return rpc(json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}})["result"];
    }

    static std::string text_of(const json& result) { return result["content"][0]["text"]; }

    // The agents of `names` (slugs in lower case), each with the stand-in's model as its own.
    void agents_on(const test::FakeOpenAi& openai, std::initializer_list<std::string> names) {
        only_provider("fake", openai.base_url());
        for (const std::string& name : names) {
            AgentSpec spec;
            spec.name = name;
            spec.default_model = "fake/gpt-test";
            create_agent(paths, slugify(name), spec);
        }
    }
    // Asks the agent "ann" to count through ask_agent and leaves, without the answer, once the model
    // has the request.
    void ask_ann_and_leave(const test::FakeOpenAi& openai) {
        HttpTestClient client(node->port());
        const json message{{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "tools/call"},
                           {"params", {{"name", "ask_agent"}, {"arguments", {{"agent", "ann"}, {"message", "count"}}}}}};
        client.send_request("POST", "/mcp",
                            {{"authorization", std::string("Bearer ") + kKey}, {"content-type", "application/json"}},
                            message.dump());
        ASSERT_TRUE(test::eventually([&] { return !openai.chat_requests().empty(); }));
    }
};

TEST_F(McpEndpoint, RefusesBeforeReading) {
    start();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const HeaderList refused_keys[] = {
        {},
        {{"authorization", std::string("bearer ") + kKey}},
        {{"authorization", std::string("Bearer") + kKey}},
        {{"authorization", "Bearer cvn_deleted"}},
        {{"authorization", "Bearer "}},
        {{"authorization", std::string("Basic ") + kKey}},
    };
    for (const HeaderList& headers : refused_keys) {
        auto reply = post(ping, headers);
        EXPECT_EQ(reply.status, 401) << (headers.empty() ? "" : headers[0].second);
        EXPECT_EQ(reply.header("www-authenticate"), "Bearer");
        auto body = json::parse(reply.body);
        EXPECT_EQ(body["id"], nullptr);
        EXPECT_EQ(body["error"]["code"], -32001);
        EXPECT_EQ(body["error"]["message"],
                  "A key is required. Make one for this app under Settings \u203a Tools \u203a Advanced \u203a Connect an "
                  "app to your agents.");
    }
    // The key is checked before the body is read.
    EXPECT_EQ(post("not json", {}).status, 401);
    // A page elsewhere is refused even with a key; the node's own page and callers without an Origin pass.
    auto foreign = post(ping, {{"authorization", std::string("Bearer ") + kKey}, {"origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(json::parse(foreign.body)["id"], nullptr);
    const std::string own = "http://127.0.0.1:" + std::to_string(node->port());
    EXPECT_EQ(post(ping, {{"authorization", std::string("Bearer ") + kKey}, {"origin", own}}).status, 200);
    // Too large: refused before the origin and the key.
    auto big = post(std::string(2 * 1024 * 1024 + 1, ' '), {{"origin", "http://evil.example"}});
    EXPECT_EQ(big.status, 413);
    // Only POST is served.
    HttpTestClient client(node->port());
    EXPECT_EQ(client.request("GET", "/mcp").status, 405);
    // Nothing of this raises the change stamp.
    const uint64_t before = stamp();
    post(ping);
    EXPECT_EQ(stamp(), before);
}

// The keys are kept in memory between requests, yet every way of changing secrets.toml shows on the
// next request: a replaced file (a new inode), an edit in place that keeps the size (only the change
// time moves), a key made or removed through the node, and a file that no longer reads.
TEST_F(McpEndpoint, TheNextRequestSeesEveryChangeOfTheKeys) {
    start();
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const fs::path file = secrets_file(paths);
    auto status_with = [&](const std::string& key) {
        return post(ping, {{"authorization", "Bearer " + key}}).status;
    };
    // The kept keys come from a version of the file old enough to vouch for itself, so that the
    // check below compares versions instead of reading every time.
    auto settle_and_serve = [&] {
        ASSERT_TRUE(test::eventually([&] { return file_identity(file)->settled; }));
        ASSERT_EQ(status_with(kKey), 200);
    };

    settle_and_serve();
    Secrets secrets = load_secrets(paths);
    secrets["api_key_tablet"] = "cvn_key-of-the-tablet";
    save_secrets(secrets, paths);  // a new file renamed over the old one
    EXPECT_EQ(status_with("cvn_key-of-the-tablet"), 200);

    settle_and_serve();
    std::string text = read_file(file);
    const std::string old_key = "cvn_key-of-the-tablet", new_key = "cvn_key-of-the-tabloo";
    text.replace(text.find(old_key), old_key.size(), new_key);
    write_file(file, text);  // the same inode, the same size
    EXPECT_EQ(status_with(old_key), 401);
    EXPECT_EQ(status_with(new_key), 200);

    settle_and_serve();
    HttpTestClient client(node->port());
    auto made = client.request("POST", "/api/auth/keys", {{"content-type", "application/json"}}, R"({"label": "watch"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string watch_key = json::parse(made.body)["key"];
    EXPECT_EQ(status_with(watch_key), 200);
    ASSERT_EQ(client.request("DELETE", "/api/auth/keys/watch").status, 200);
    EXPECT_EQ(status_with(watch_key), 401);

    settle_and_serve();
    write_file(file, "this is = not [toml");
    EXPECT_EQ(status_with(kKey), 401);
    save_secrets(secrets, paths);
    EXPECT_EQ(status_with(kKey), 200);
}

TEST_F(McpEndpoint, AnswersTheProtocolsMethods) {
    start();
    auto not_json = post("{\"id\": 1,");
    EXPECT_EQ(not_json.status, 200);
    auto fault = json::parse(not_json.body);
    EXPECT_EQ(fault["id"], nullptr);
    EXPECT_EQ(fault["error"]["code"], -32700);
    EXPECT_TRUE(fault["error"]["message"].get<std::string>().starts_with("The request is not JSON: ")) << fault;
    EXPECT_NE(fault["error"]["message"].get<std::string>().find("line 1"), std::string::npos) << fault;

    // Ids come back as they were; members in byte order, compact.
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})").body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(rpc(json{{"method", "ping"}})["id"], nullptr);
    EXPECT_EQ(rpc(json{{"id", "abc"}, {"method", "ping"}})["id"], "abc");

    auto init = rpc(json{{"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", "2024-11-05"}}}});
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_EQ(init["result"]["serverInfo"], (json{{"name", "Corvane"}, {"version", "1.0.0"}}));
    EXPECT_TRUE(init["result"]["instructions"].get<std::string>().starts_with("This is notebook's connection to "));
    // The other key's label.
    auto other = post(R"({"id":1,"method":"initialize"})", {{"authorization", "Bearer cvn_key-of-the-phone"}});
    EXPECT_TRUE(json::parse(other.body)["result"]["instructions"].get<std::string>().starts_with("This is phone's "));

    for (const char* method : {"notifications/initialized", "notifications/cancelled"}) {
        for (const json& message : {json{{"method", method}}, json{{"id", 3}, {"method", method}}}) {
            auto reply = post(message.dump());
            EXPECT_EQ(reply.status, 202) << message;
            EXPECT_EQ(reply.body, "");
        }
    }
    struct Unknown {
        json message;
        std::string text;
    };
    const Unknown unknown[] = {
        {json{{"id", 1}, {"method", "notifications"}}, "Method not found: notifications"},
        {json{{"id", 1}, {"method", "Ping"}}, "Method not found: Ping"},
        {json(5), "Method not found: "},
        {json{{"id", 1}, {"method", 12}}, "Method not found: "},
    };
    for (const Unknown& u : unknown) {
        auto answer = rpc(u.message);
        EXPECT_EQ(answer["error"], (json{{"code", -32601}, {"message", u.text}})) << u.message;
    }

    // A batch: answers in order, notifications left out; only notifications is 202, and an empty batch
    // is an invalid request.
    auto batch = rpc(json::array({json{{"id", 1}, {"method", "ping"}}, json{{"method", "notifications/initialized"}},
                                  json{{"id", 2}, {"method", "nothing"}}}));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], (json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
    EXPECT_EQ(batch[1]["error"]["code"], -32601);
    auto empty = post("[]");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(json::parse(empty.body),
              (json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}}));
    EXPECT_EQ(post(R"([{"method":"notifications/x"}])").status, 202);

    auto tools = rpc(json{{"id", 1}, {"method", "tools/list"}})["result"]["tools"];
    ASSERT_EQ(tools.size(), 4u);
    EXPECT_EQ(tools[0]["name"], "list_agents");
    EXPECT_EQ(tools[1]["name"], "ask_agent");
    EXPECT_EQ(tools[2]["name"], "list_chats");
    EXPECT_EQ(tools[3]["name"], "read_chat");
    EXPECT_EQ(tools[0]["inputSchema"], (json{{"properties", json::object()}, {"type", "object"}}));
    EXPECT_EQ(tools[1]["inputSchema"]["required"], (json{"agent", "message"}));
    EXPECT_EQ(tools[3]["inputSchema"]["required"], json::array({"chat_id"}));
    EXPECT_EQ(tools[3]["inputSchema"]["properties"]["last"],
              (json{{"default", 40}, {"description", "Only the last N messages."}, {"type", "integer"}}));
    EXPECT_FALSE(tools[2]["inputSchema"].contains("required"));

    for (const json& params : {json{{"name", "Ask_agent"}}, json::object(), json{{"name", 3}}}) {
        auto answer = rpc(json{{"id", 9}, {"method", "tools/call"}, {"params", params}});
        const std::string name = params.contains("name") && params["name"].is_string() ? params["name"] : "";
        EXPECT_EQ(answer["error"], (json{{"code", -32602}, {"message", "Unknown tool: " + name}})) << params;
        EXPECT_EQ(answer["id"], 9);
    }
}

TEST_F(McpEndpoint, ToolsReadAgentsAndChats) {
    AgentSpec ann;
    ann.name = "Ann";
    ann.role = "writer";
    create_agent(paths, "ann", ann);
    AgentSpec bob;
    bob.name = "Bob";
    bob.role = "";
    create_agent(paths, "bob", bob);
    start();
    EXPECT_EQ(text_of(call_tool("list_agents", json::object())),
              "[\n  {\n    \"name\": \"Ann\",\n    \"role\": \"writer\",\n    \"slug\": \"ann\"\n  },\n"
              "  {\n    \"name\": \"Bob\",\n    \"role\": \"\",\n    \"slug\": \"bob\"\n  }\n]");
    EXPECT_EQ(call_tool("list_agents", nullptr)["isError"], false);

    const ChatStore& store = current()->chat_store;
    EXPECT_EQ(text_of(call_tool("list_chats", json::object())), "[]");
    std::vector<std::string> ids;
    for (int i = 0; i < 22; ++i) ids.push_back(store.create_session(i % 2 ? "bob" : "ann", std::nullopt,
                                                                    "chat " + std::to_string(i), ModelRef{}).id);
    // The first chat becomes the newest.
    store.add_message(ids[0], Role::user, "hello", std::nullopt, "text", std::nullopt);
    store.add_message(ids[0], Role::assistant, "", std::nullopt, "tool", json::object());
    store.add_message(ids[0], Role::assistant, "hi there", std::nullopt, "text", std::nullopt);

    auto chats = [&](const json& args) { return json::parse(text_of(call_tool("list_chats", args))); };
    auto newest = chats(json{{"limit", 2}});
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]["chat_id"], ids[0]);
    EXPECT_EQ(newest[0]["agent"], "ann");
    EXPECT_EQ(newest[0]["title"], "chat 0");
    EXPECT_TRUE(newest[0]["updated_at"].get<std::string>().ends_with("+00:00")) << newest[0];
    EXPECT_EQ(chats(json::object()).size(), 20u);
    EXPECT_EQ(chats(json{{"limit", -1}}).size(), 20u);
    EXPECT_EQ(chats(json{{"limit", 2.5}}).size(), 20u);
    EXPECT_EQ(chats(json{{"limit", 0}}).size(), 0u);
    EXPECT_EQ(chats(json{{"limit", 100}, {"agent", "bob"}}).size(), 11u);
    EXPECT_EQ(chats(json{{"limit", 100}, {"agent", ""}}).size(), 22u);
    EXPECT_EQ(chats(json{{"agent", "Bob"}}).size(), 0u);

    auto read = [&](const json& args) { return json::parse(text_of(call_tool("read_chat", args))); };
    auto all = read(json{{"chat_id", ids[0]}});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["role"], "user");
    EXPECT_EQ(all[0]["text"], "hello");
    EXPECT_EQ(all[1]["role"], "assistant");
    EXPECT_TRUE(all[1]["at"].get<std::string>().ends_with("+00:00"));
    // The last two messages are the tool message and the reply: one row.
    auto last = read(json{{"chat_id", ids[0]}, {"last", 2}});
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["text"], "hi there");
    EXPECT_EQ(read(json{{"chat_id", "no-such-chat"}}), json::array());
    EXPECT_EQ(call_tool("read_chat", json::object())["isError"], false);

    // ask_agent refuses without both arguments and opens no chat.
    for (const json& args : {json{{"message", "hi"}}, json{{"agent", "ann"}, {"message", ""}},
                             json{{"agent", "ann"}, {"message", 5}}}) {
        auto result = call_tool("ask_agent", args);
        EXPECT_EQ(result["isError"], true) << args;
        EXPECT_EQ(text_of(result), "agent and message are both needed.");
    }
    EXPECT_EQ(store.list_sessions(std::nullopt).size(), 22u);
}

// A batch's answers are held together only so far: the calls after that are answered with an error,
// each with its id, and not carried out.
TEST_F(McpEndpoint, ABatchStopsCarryingOutCallsOnceItsAnswersAreLarge) {
    start();
    const ChatStore& store = current()->chat_store;
    const std::string chat = store.create_session("ann", std::nullopt, "long", ModelRef{}).id;
    for (int i = 0; i < 4; ++i) store.add_message(chat, Role::user, std::string(250'000, 'a' + i), std::nullopt, "text", std::nullopt);
    json batch = json::array();
    for (int i = 0; i < 10; ++i)
        batch.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                         {"params", {{"name", "read_chat"}, {"arguments", {{"chat_id", chat}, {"last", 1000000}}}}}});
    batch.push_back({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    auto reply = post(batch.dump());
    ASSERT_EQ(reply.status, 200);
    const json answers = json::parse(reply.body);
    ASSERT_EQ(answers.size(), 10u);
    size_t carried = 0;
    for (const json& answer : answers) {
        if (!answer.contains("result")) break;
        ++carried;
    }
    EXPECT_GT(carried, 1u);
    EXPECT_LT(carried, 10u);
    EXPECT_LT(reply.body.size(), kMcpBatchAnswerBytes + (1u << 21));
    for (size_t i = carried; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["id"], i);
        EXPECT_EQ(answers[i]["error"]["code"], kRpcInternalError);
        EXPECT_EQ(answers[i]["error"]["message"], kMcpBatchTooLarge);
    }
}

TEST_F(McpEndpoint, AskAgentRunsTheAgentsTurnInAChatOfItsOwn) {
    test::FakeOpenAi openai;
    agents_on(openai, {"Ann", "Bob"});
    start();
    const ChatStore& store = current()->chat_store;

    // A new chat named after the key: text before and after a tool round, joined.
    openai.chat(openai_answer({"Hello, "}, {FakeCall{"c", "builtin__nothing"}}));
    openai.chat(openai_answer({"notebook."}));
    auto first = call_tool("ask_agent", json{{"agent", "ann"}, {"message", "Who am I talking to?"}});
    EXPECT_EQ(first["isError"], false) << first;
    EXPECT_EQ(text_of(first), "Hello, notebook.");
    const std::string chat_id = first["structuredContent"]["chat_id"];
    EXPECT_EQ(first["structuredContent"]["reply"], "Hello, notebook.");
    auto listed = json::parse(text_of(call_tool("list_chats", json::object())));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["chat_id"], chat_id);
    EXPECT_EQ(listed[0]["title"], "From notebook");
    EXPECT_EQ(listed[0]["agent"], "ann");
    EXPECT_EQ(store.list_messages(chat_id).front().content, "Who am I talking to?");

    // Continued by its id, whatever agent is named: the chat's own agent answers there.
    openai.chat(openai_answer({"Still Ann."}));
    auto again = call_tool("ask_agent", json{{"agent", "bob"}, {"message", "And now?"}, {"chat_id", chat_id}});
    EXPECT_EQ(again["structuredContent"], (json{{"chat_id", chat_id}, {"reply", "Still Ann."}}));
    EXPECT_EQ(store.list_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(store.list_messages(chat_id).back().content, "Still Ann.");

    // An error with no text is a failure; an error after some text is not.
    openai.chat(FakeReply::sse({test::openai_error("overloaded"), "[DONE]"}));
    auto failed = call_tool("ask_agent", json{{"agent", "ann"}, {"message", "x"}, {"chat_id", chat_id}});
    EXPECT_EQ(failed["isError"], true);
    EXPECT_NE(text_of(failed).find("overloaded"), std::string::npos) << failed;
    EXPECT_FALSE(failed.contains("structuredContent"));
    openai.chat(FakeReply::sse({test::openai_text("Half"), test::openai_error("overloaded"), "[DONE]"}));
    auto half = call_tool("ask_agent", json{{"agent", "ann"}, {"message", "x"}, {"chat_id", chat_id}});
    EXPECT_EQ(half["isError"], false);
    EXPECT_EQ(text_of(half), "Half");

    // A chat or an agent that is not there: the failure's text.
    auto no_chat = call_tool("ask_agent", json{{"agent", "ann"}, {"message", "x"}, {"chat_id", "no-such-chat"}});
    EXPECT_EQ(no_chat["isError"], true);
    EXPECT_EQ(text_of(no_chat), "no such session");
    auto no_agent = call_tool("ask_agent", json{{"agent", "ghost"}, {"message", "x"}});
    EXPECT_EQ(no_agent["isError"], true);
    EXPECT_EQ(text_of(no_agent), "no such agent: ghost");
    EXPECT_EQ(store.list_sessions(std::nullopt).size(), 1u);
}

// An agent on the app's default, and no model chosen anywhere: the person's only service answers.
TEST_F(McpEndpoint, AskAgentOnTheAppDefaultAnswersThroughTheOnlyService) {
    test::FakeOpenAi openai;
    openai.models({"gpt-test"});
    only_provider("fake", openai.base_url());
    edit_config([](AppConfig& c) { c.default_model.reset(); });
    AgentSpec spec;
    spec.name = "Ann";
    create_agent(paths, "ann", spec);
    start();
    openai.chat(openai_answer({"Hello."}));
    auto answer = call_tool("ask_agent", json{{"agent", "ann"}, {"message", "hello"}});
    EXPECT_EQ(answer["isError"], false) << answer;
    EXPECT_EQ(text_of(answer), "Hello.");
    ASSERT_EQ(openai.chat_requests().size(), 1u);
    EXPECT_EQ(json::parse(openai.chat_requests()[0].body)["model"], "gpt-test");
}

// With no model to think with the call fails; the chat it opened is no empty one: it keeps the
// person's message, as every failed turn does.
TEST_F(McpEndpoint, AskAgentThatCannotStartLeavesNoEmptyChat) {
    edit_config([](AppConfig& c) {
        c.providers.clear();
        c.default_model.reset();
    });
    AgentSpec spec;
    spec.name = "Ann";
    create_agent(paths, "ann", spec);
    start();
    auto refused = call_tool("ask_agent", json{{"agent", "ann"}, {"message", "hello"}});
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(text_of(refused), "provider 'anthropic' is not enabled");
    const auto chats = current()->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    const auto messages = current()->chat_store.list_messages(chats[0].id);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].role, Role::user);
    EXPECT_EQ(messages[0].content, "hello");
}

// A tools/call with a progress token, from a caller that takes an event stream, is answered as one:
// progress for that token while the call waits, then the answer as the last event. Every other call
// is answered as JSON, as before.
TEST_F(McpEndpoint, ACallWithAProgressTokenIsStreamedWithProgressWhileItWaits) {
    ScopedEnv often("MG_MCP_PROGRESS_MS", "20");
    test::FakeOpenAi openai;
    agents_on(openai, {"Ann"});
    // The model answers once the test has seen the progress (released on every way out).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& promise;
        ~Release() {
            try {
                promise.set_value();
            } catch (const std::future_error&) {
            }
        }
    } release_at_end{release};
    openai.server.on("POST", "/v1/chat/completions", [released](const RecordedRequest&) {
        released.wait();
        return openai_answer({"Done waiting."});
    });
    start();
    const std::string key = std::string("Bearer ") + kKey;
    const std::string both = "application/json, text/event-stream";
    auto call_message = [](std::string_view tool, const json& arguments, const json& meta) {
        json params{{"name", tool}, {"arguments", arguments}};
        if (!meta.is_null()) params["_meta"] = meta;
        return json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"}, {"params", params}}.dump();
    };
    auto frames_of = [](std::string_view text) {
        std::vector<json> frames;
        for (size_t end; (end = text.find("\n\n")) != std::string_view::npos; text.remove_prefix(end + 2)) {
            EXPECT_TRUE(text.starts_with("data: ")) << text;
            frames.push_back(json::parse(text.substr(6, end - 6)));
        }
        EXPECT_EQ(text, "");
        return frames;
    };

    struct Plain {
        json meta;
        std::string accept;
    };
    const Plain plain[] = {
        {nullptr, both},
        {json::object(), both},
        {json{{"progressToken", 7}}, "application/json"},
        {json{{"progressToken", 1.5}}, both},
        {json{{"progressToken", json::object()}}, both},
    };
    for (const Plain& p : plain) {
        auto reply = post(call_message("list_agents", json::object(), p.meta),
                          {{"authorization", key}, {"accept", p.accept}});
        EXPECT_EQ(reply.status, 200) << p.meta;
        EXPECT_EQ(reply.header("content-type"), "application/json") << p.meta;
        EXPECT_EQ(json::parse(reply.body)["result"]["isError"], false) << p.meta;
    }
    // A call that answers at once: its answer, perhaps after a tick.
    {
        auto reply = post(call_message("list_agents", json::object(), json{{"progressToken", "quick"}}),
                          {{"authorization", key}, {"accept", "text/event-stream"}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/event-stream");
        auto frames = frames_of(reply.body);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back()["id"], 5);
        EXPECT_EQ(frames.back()["result"]["isError"], false);
    }

    // An agent's turn that waits: progress for the caller's token, counting up, until the answer.
    HttpTestClient client(node->port());
    client.send_request("POST", "/mcp",
                        {{"authorization", key}, {"content-type", "application/json"}, {"accept", both}},
                        call_message("ask_agent", json{{"agent", "ann"}, {"message", "wait"}}, json{{"progressToken", "t-1"}}));
    auto head = client.read_head();
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    std::string text;
    auto ticks = [&] {
        return std::count(text.begin(), text.end(), '\n') / 2;  // each frame one line and a blank one
    };
    while (ticks() < 2) {
        auto chunk = client.read_chunk();
        ASSERT_TRUE(chunk) << "the stream ended after: " << text;
        text += *chunk;
    }
    release.set_value();  // the model answers only now
    while (auto chunk = client.read_chunk()) text += *chunk;
    auto frames = frames_of(text);
    ASSERT_GE(frames.size(), 3u);
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        EXPECT_EQ(frames[i], (json{{"jsonrpc", "2.0"},
                                   {"method", "notifications/progress"},
                                   {"params", {{"progress", i + 1}, {"progressToken", "t-1"}}}}));
    const json& answer = frames.back();
    EXPECT_EQ(answer["id"], 5);
    EXPECT_EQ(answer["result"]["isError"], false) << answer;
    EXPECT_EQ(answer["result"]["structuredContent"]["reply"], "Done waiting.");
}

TEST_F(McpEndpoint, AskAgentsTurnRunsOnWhenTheCallerLeaves) {
    test::FakeOpenAi openai;
    agents_on(openai, {"Ann"});
    start();
    FakeReply slow = openai_answer({"one ", "two ", "three"});
    slow.delay = std::chrono::milliseconds(100);
    openai.chat(slow);
    ask_ann_and_leave(openai);
    const ChatStore& store = current()->chat_store;
    EXPECT_TRUE(test::eventually([&] {
        const auto chats = store.list_sessions(std::nullopt);
        if (chats.size() != 1) return false;
        const auto messages = store.list_messages(chats[0].id);
        return !messages.empty() && messages.back().content == "one two three";
    }));
    // The turn has ended (its live text is gone) before the node goes.
    const std::string chat_id = store.list_sessions(std::nullopt).at(0).id;
    EXPECT_TRUE(test::eventually([&] { return !current()->live->read(chat_id); }));
}

TEST_F(McpEndpoint, ANodeThatStopsEndsTheTurnsUnderWay) {
    test::FakeOpenAi openai;
    agents_on(openai, {"Ann"});
    start();
    FakeReply slow = openai_answer({"never ", "read"});
    slow.delay = std::chrono::seconds(2);
    openai.chat(slow);
    ask_ann_and_leave(openai);
    // The turn waits for the rest of the model's answer while the node goes: it is cancelled, not
    // left to be resumed by the HTTP client's thread after the runtime has gone, and it keeps what
    // had come, as a Stop does.
    const auto tasks = current()->turn_tasks;
    ASSERT_TRUE(test::eventually([&] { return tasks->running() == 1; }));
    const auto chats = engine->chat_store.list_sessions(std::nullopt);
    ASSERT_EQ(chats.size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return current()->live->read(chats[0].id) == "never "; }));
    node.reset();
    EXPECT_EQ(tasks->running(), 0u);
    const auto kept = engine->chat_store.list_messages(chats[0].id);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].content, "never ");
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// The quick reading of a ping writes the same bytes as the full reading, and leaves every body it
// cannot answer exactly to it (escapes, numbers it would write back otherwise, repeated members,
// malformed text, batches, other methods).
TEST(McpQuickPing, AnswersExactlyAsTheFullReadingOrNotAtAll) {
    const McpCall call;
    auto full = [&](std::string_view body) {
        const json message = parse_json_strict(body);
        auto answer = run_async(handle_mcp_message(call, message));
        return http::json_response(200, *answer).body;
    };
    for (std::string_view body : {
             R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
             R"(  {"method" : "ping", "id":"abc-7 x", "jsonrpc":"2.0"}
)",
             R"({"method":"ping"})",
             R"({"id":-42,"method":"ping","extra":"x"})",
             R"({"id":0,"method":"ping"})",
             R"({"id":999999999999999,"method":"ping"})",
         })
        EXPECT_EQ(quick_ping_answer(body), full(body)) << body;

    for (std::string_view body : {
             R"({"id":"a\"b","method":"ping"})",     // an escape
             R"({"id":"caf\u00e9","method":"ping"})", // the full reading writes it as UTF-8
             "{\"id\":\"caf\xc3\xa9\",\"method\":\"ping\"}",
             R"({"id":1.0,"method":"ping"})",
             R"({"id":1e2,"method":"ping"})",
             R"({"id":-0,"method":"ping"})",
             R"({"id":01,"method":"ping"})",
             R"({"id":1234567890123456,"method":"ping"})",
             R"({"id":1,"id":2,"method":"ping"})",  // refused by the full reading
             R"({"id":1,"method":"ping","params":{}})",
             R"({"id":true,"method":"ping"})",
             R"({"id":1,"method":"Ping"})",
             R"({"id":1,"method":"ping",})",
             R"({"id":1,"method":"ping"} x)",
             R"({"id":1,"method":"ping")",
             R"([{"id":1,"method":"ping"}])",
             "",
         })
        EXPECT_EQ(quick_ping_answer(body), std::nullopt) << body;

    // A ping of many members is left to the full reading, which answers it.
    std::string many = R"({"id":1,"method":"ping")";
    for (int i = 0; i < 10'000; ++i) many += fmt::format(R"(,"m{}":0)", i);
    many += "}";
    EXPECT_EQ(quick_ping_answer(many), std::nullopt);
    EXPECT_EQ(full(many), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
}  // namespace corvane::test
