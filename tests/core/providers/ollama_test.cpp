/*
 * Checks the Ollama provider from single reply lines up to whole chats against a fake local
 * service. A chat takes one of two routes: plain text goes to the native /api/chat, which answers
 * with one JSON object per line, while tools, tool messages, pictures or documents send it through
 * the OpenAI-compatible provider under /v1. Both routes end in the same kinds of chat event, so
 * the tests compare event lists first and then the request the fake received.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/providers/async_test_util.hpp"
#include "core/providers/ollama.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace corvane::test;
using test::error_of;  // both overloads, the awaitable one of async_test_util.hpp too

// The models and the secret are filled in to show that they have no effect: the list still comes
// from the service, and neither route sends an authorization header.
ProviderConfig ollama_config(const std::string& base_url) {
    ProviderConfig c;
    c.kind = ProviderKind::ollama;
    c.base_url = base_url;
    c.locality = Locality::local;
    c.models = {"ignored"};
    c.secret = "ignored";
    return c;
}

TEST(OllamaReplyLine, OneEventPerLine) {
    struct Case {
        std::string line;
        std::optional<ChatEvent> event;
    };
    // A done line gives only its done event, even if it carries text. Counts must be non-negative
    // integers, so -1 and 1.5 both stay absent. An error counts only as a string: the object form
    // is passed over and the text beside it, B, is still read.
    const std::vector<Case> cases = {
        {ollama_text("A"), TextEvent{"A"}},
        {ollama_text(""), std::nullopt},
        {ollama_done(20, 5), DoneEvent{20, 5}},
        {R"({"done":true,"message":{"content":"tail"}})", DoneEvent{}},
        {R"({"done":true,"prompt_eval_count":-1,"eval_count":1.5})", DoneEvent{}},
        {R"({"error":"model not found"})", ErrorEvent{"model not found"}},
        {R"({"error":{"message":"x"},"message":{"content":"B"}})", TextEvent{"B"}},
        {R"({"done":false})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ollama_reply_line(FramedItem{c.line, false}), c.event) << c.line;
    // The flag marks an item that is itself a transport error, so its text becomes the event's
    // message without being parsed as JSON.
    EXPECT_EQ(ollama_reply_line(FramedItem{"stream error: reset", true}), ChatEvent(ErrorEvent{"stream error: reset"}));
}

TEST(OllamaProvider, ChoosesTheRouteByWhatTheRequestCarries) {
    ChatRequest plain;
    plain.messages = {ModelMessage{Role::user, {TextPart{"hi"}}}, ModelMessage{Role::assistant, {TextPart{"yo"}}}};
    EXPECT_FALSE(ollama_uses_compat_route(plain));
    ChatRequest with_tool = plain;
    with_tool.tools = {ToolDef{"t", "d", json::object()}};
    ChatRequest with_tool_message = plain;
    with_tool_message.messages.push_back(ModelMessage{Role::tool, {ToolResultPart{"c", "r", false}}});
    ChatRequest with_picture = plain;
    with_picture.messages[0].parts.push_back(ImagePart{"image/png", "AAAA"});
    ChatRequest with_document = plain;
    with_document.messages[1].parts.push_back(DocumentPart{"application/pdf", "AAAA", "t"});
    // One such part in any message is enough: the picture sits in the user's message, the document
    // in the assistant's.
    for (const auto* r : {&with_tool, &with_tool_message, &with_picture, &with_document}) EXPECT_TRUE(ollama_uses_compat_route(*r));
}

TEST(OllamaProvider, ListsInstalledModels) {
    FakeOllama fake;
    // The entry without a name is dropped, so four entries give three models. A size of -4 or 1.5
    // does not cost the model its place in the list; only its size is left unset.
    fake.tags(FakeReply::json(200, R"({"models":[{"name":"llama3:8b","size":123},{"model":"no-name"},)"
                                   R"({"name":"qwen","size":-4},{"name":"phi","size":1.5}]})"));
    // The trailing slash has to go, or the paths appended to the address would start with two.
    auto p = new_ollama_provider("ol", ollama_config(fake.base_url() + "/"), HttpClient::create(), std::make_shared<ProviderCaches>());
    EXPECT_EQ(p->base_url(), fake.base_url());
    EXPECT_EQ(p->compat().base_url(), fake.base_url() + "/v1");
    auto models = run_async(p->test());
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0], (ProviderModel{"ol", "llama3:8b", "ol/llama3:8b", Locality::local, 123, std::nullopt}));
    EXPECT_EQ(models[1].size_bytes, std::nullopt);
    EXPECT_EQ(models[2].size_bytes, std::nullopt);
    EXPECT_EQ(fake.server.last_request().target, "/api/tags");

    // Any status: a JSON body without "models" is an empty list, a text body fails.
    fake.tags(FakeReply::json(404, R"({"error":"not here"})"));
    EXPECT_TRUE(run_async(p->models()).empty());
    fake.tags(FakeReply::text(404, "404 page not found"));
    EXPECT_EQ(error_of(p->models()).rfind("error decoding response body: ", 0), 0u);
}

TEST(OllamaProvider, PlainChatsTakeTheNativeRoute) {
    FakeOllama fake;
    // The lone newline and the line that is not JSON give no event. The error line does not end
    // the stream either: the done event with its counts still follows it.
    fake.chat(FakeReply::pieces({ollama_text("A"), "\n", ollama_text("B") + ollama_error_line("hiccup"), "not json\n",
                                 ollama_done(20, 5)},
                                "application/x-ndjson"));
    auto p = new_ollama_provider("ol", ollama_config(fake.base_url()), HttpClient::create(), std::make_shared<ProviderCaches>());
    ChatRequest req;
    req.model = "llama3";
    req.system = "sys";
    // The request's own system text goes out first, ahead of system messages in the chat. The
    // parts of one message are joined with nothing between them, so a and b are sent as ab.
    req.messages = {ModelMessage{Role::system, {TextPart{"rule"}}},
                    ModelMessage{Role::user, {TextPart{"a"}, TextPart{"b"}}}};
    EXPECT_EQ(chat_events(*p, req), (std::vector<ChatEvent>{TextEvent{"A"}, TextEvent{"B"}, ErrorEvent{"hiccup"}, DoneEvent{20, 5}}));
    auto sent = fake.server.last_request();
    EXPECT_EQ(sent.path, "/api/chat");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_FALSE(sent.header("authorization").has_value());
    EXPECT_EQ(sent.body,
              R"({"messages":[{"content":"sys","role":"system"},{"content":"rule","role":"system"},{"content":"ab","role":"user"}],)"
              R"("model":"llama3","options":{"num_predict":8192},"stream":true})");

    req.temperature = 0.7f;
    fake.chat(FakeReply::text(404, R"({"error":"model 'llama3' not found"})"));
    // A refusal arrives as an exception, not as an event, because no stream has begun. The message
    // quotes only the error string taken out of the JSON body, although that body is served as
    // plain text.
    try {
        chat_events(*p, req);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ol does not know this model or address (404 Not Found: model 'llama3' not found). Check the model "
                  "and the address in Settings › Your models › ol.");
    }
    // The temperature is a float widened to double, which is why 0.7 appears as 0.699999988079071.
    EXPECT_NE(fake.server.last_request().body.find(R"("options":{"num_predict":8192,"temperature":0.699999988079071})"),
              std::string::npos);
}

TEST(OllamaProvider, ToolChatsTakeTheCompatibleRouteWithoutAKey) {
    FakeOllama fake;
    fake.compat_chat(FakeReply::sse({openai_tool_fragment(0, "c1", "ls", "{}"), openai_finish("tool_calls"), "[DONE]"}));
    auto p = new_ollama_provider("ol", ollama_config(fake.base_url()), HttpClient::create(), std::make_shared<ProviderCaches>());
    ChatRequest req;
    req.model = "qwen";
    req.tools = {ToolDef{"ls", "lists", json{{"type", "object"}}}};
    req.messages = {ModelMessage{Role::user, {TextPart{"list"}}}};
    // The finish reason releases the gathered call. No usage was streamed, so the done event has
    // no counts.
    EXPECT_EQ(chat_events(*p, req), (std::vector<ChatEvent>{ToolCallEvent{"c1", "ls", json::object()}, DoneEvent{}}));
    auto sent = fake.server.last_request();
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_FALSE(sent.header("authorization").has_value());
    EXPECT_TRUE(fake.server.requests("POST", "/api/chat").empty());
}

}  // namespace
}  // namespace corvane
