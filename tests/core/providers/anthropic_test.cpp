/*
 * Checks how Anthropic's stream data becomes chat events and how chat requests become JSON bodies,
 * then runs the whole provider against a fake service on HTTP. The stream test passes framed items
 * through one state object, so counts from earlier items carry over to later calls. The provider
 * tests set the fake's reply first, make the call, then compare the result and the request the
 * fake received. Caches are handed in, so providers that share them also share the last fetched
 * model list.
 */
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/providers/anthropic.hpp"
#include "core/providers/async_test_util.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace corvane::test;
using test::error_of;  // both overloads, the awaitable one of async_test_util.hpp too

// Each string goes in as a normal item (flag false), and an item may give no event or several. The
// caller's state is changed in place, so a second call goes on where the first one stopped.
std::vector<ChatEvent> feed(AnthropicStreamState& state, const std::vector<std::string>& data) {
    std::vector<ChatEvent> out;
    for (const auto& d : data)
        for (auto& e : anthropic_stream_event(state, FramedItem{d, false})) out.push_back(std::move(e));
    return out;
}

TEST(AnthropicStream, TextToolCallsAndCounts) {
    AnthropicStreamState state;
    // Tool arguments arrive as text pieces that are not valid JSON alone: `{"zone":` and `"UTC"}`
    // are joined and parsed when block 1 stops, which is when the tool call event comes out. The
    // items "not json" and the ping give no event and do not end the stream.
    auto events = feed(state, {
                                  anthropic_message_start(12),
                                  R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                                  anthropic_text(0, "Hi"),
                                  anthropic_text(0, ""),
                                  anthropic_block_stop(0),
                                  anthropic_tool_start(1, "toolu_1", "get_time"),
                                  anthropic_tool_json(1, R"({"zone":)"),
                                  anthropic_tool_json(1, R"("UTC"})"),
                                  anthropic_block_stop(1),
                                  anthropic_tool_start(2, "toolu_2", "now"),
                                  anthropic_block_stop(2),
                                  anthropic_tool_start(3, "toolu_3", "bad"),
                                  anthropic_tool_json(3, "{oops"),
                                  anthropic_block_stop(3),
                                  "not json",
                                  R"({"type":"ping"})",
                                  anthropic_message_delta(34),
                              });
    // An empty text delta still gives an event, while the start and stop of the text block give
    // none. A tool block without argument pieces gets an empty object, and arguments that do not
    // parse are kept as text under `_raw`, so the call is not lost.
    EXPECT_EQ(events, (std::vector<ChatEvent>{
                          TextEvent{"Hi"},
                          TextEvent{""},
                          ToolCallEvent{"toolu_1", "get_time", json{{"zone", "UTC"}}},
                          ToolCallEvent{"toolu_2", "now", json::object()},
                          ToolCallEvent{"toolu_3", "bad", json{{"_raw", "{oops"}}},
                          DoneEvent{12, 34},
                      }));
    // The input count stays for a later delta; a delta without usage has no output count.
    EXPECT_EQ(feed(state, {anthropic_message_delta(std::nullopt)}), (std::vector<ChatEvent>{DoneEvent{12, std::nullopt}}));
    // A new message start replaces the kept input count even when it has none: the 12 from before
    // must not show up in the next reply's figures.
    EXPECT_EQ(feed(state, {anthropic_message_start(std::nullopt), anthropic_message_delta(1)}),
              (std::vector<ChatEvent>{DoneEvent{std::nullopt, 1}}));

    // An error item without a message gets a general text. With a message, that message is passed
    // on alone.
    EXPECT_EQ(feed(state, {R"({"type":"error","error":{"type":"overloaded_error"}})", anthropic_error("Overloaded")}),
              (std::vector<ChatEvent>{ErrorEvent{"provider error"}, ErrorEvent{"Overloaded"}}));
    // The flag true marks the item as an error from below the stream format, so its text is passed
    // on as it is and not parsed as JSON.
    EXPECT_EQ(anthropic_stream_event(state, FramedItem{"stream error: reset", true}),
              (std::vector<ChatEvent>{ErrorEvent{"stream error: reset"}}));
}

// Leaves the model names and the workspace out by default. The names given here are what the
// provider lists when it has fetched none.
ProviderConfig anthropic_config(const std::string& base_url, std::vector<std::string> models = {},
                          std::optional<std::string> workspace = std::nullopt) {
    ProviderConfig c;
    c.kind = ProviderKind::anthropic;
    c.base_url = base_url;
    c.locality = Locality::cloud;
    c.models = std::move(models);
    c.workspace_id = std::move(workspace);
    return c;
}

TEST(AnthropicProvider, SendsATemperatureOnlyToModelsThatTakeOne) {
    // Long digit groups such as 20241022 are dates, not versions, and must not come out as a
    // number: "claude-opus-4-20250514" gives {4}, not {4, 20250514}.
    EXPECT_EQ(model_version_numbers("claude-sonnet-4-5"), (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(model_version_numbers("claude-3-5-sonnet-20241022"), (std::vector<unsigned>{3, 5}));
    EXPECT_EQ(model_version_numbers("claude-opus-4-20250514"), (std::vector<unsigned>{4}));

    // This provider just builds bodies, so nothing has to listen at the address.
    AnthropicProvider p("a", anthropic_config("http://127.0.0.1:9"), "k", HttpClient::create(), std::make_shared<ProviderCaches>());
    struct Case {
        const char* model;
        bool sent;
    };
    // The cases sit on both sides of the border: 4-6 still gets a temperature, 4-7 does not. A
    // bare 4 followed by a date gets none, nor does a name without any version, while a bare 3
    // does.
    for (auto [model, sent] : {Case{"claude-opus-4-7", false}, Case{"claude-5", false}, Case{"claude-opus-4-20250514", false},
                               Case{"claude-latest", false}, Case{"claude-sonnet-4-5", true}, Case{"claude-opus-4-6", true},
                               Case{"claude-3-5-sonnet-20241022", true}, Case{"claude-3-opus", true}}) {
        ChatRequest req;
        req.model = model;
        req.temperature = 0.7f;
        std::string body = p.request_body(req).dump();
        // The float 0.7f widened to a double is 0.699999988079071, which is how it appears in the
        // JSON text. Looking for 0.7 would find nothing, and the cases expecting no temperature
        // would then pass for the wrong reason.
        EXPECT_EQ(body.find(R"("temperature":0.699999988079071)") != std::string::npos, sent) << model << " " << body;
    }
}

TEST(AnthropicProvider, BuildsTheMessagesBody) {
    AnthropicProvider p("a", anthropic_config("http://127.0.0.1:9"), "k", HttpClient::create(), std::make_shared<ProviderCaches>());
    ChatRequest req;
    req.model = "claude-sonnet-4-5";
    // A system prompt that is set but empty still goes out as an empty string. One that is not set
    // leaves the key out, as the body in the streaming test shows.
    req.system = "";
    req.max_tokens = 2048;
    req.tools = {ToolDef{"get_time", "Tells the time", json{{"type", "object"}}}};
    // Nine parts or turns here must not reach the body unchanged: the system message goes, empty
    // texts go, and so do a tool call in a user turn and a picture in an assistant turn. User
    // turns that end up next to each other become one, and the tool result joins the "thanks"
    // after it in a user turn.
    req.messages = {
        ModelMessage{Role::system, {TextPart{"ignored"}}},
        ModelMessage{Role::user, {TextPart{""}, ImagePart{"image/png", "AAAA"}}},
        ModelMessage{Role::assistant, {TextPart{"  \n"}}},  // vanishes, and does not part the user turns
        ModelMessage{Role::user, {DocumentPart{"application/pdf", "JVBE", "a.pdf"}, ToolUsePart{"x", "y", json::object()}}},
        ModelMessage{Role::assistant, {TextPart{"calling"}, ToolUsePart{"toolu_1", "get_time", json{{"zone", "UTC"}}},
                                       ImagePart{"image/png", "BBBB"}}},
        ModelMessage{Role::tool, {ToolResultPart{"toolu_1", "12:00", true}}},
        ModelMessage{Role::user, {TextPart{"thanks"}}},
        ModelMessage{Role::user, {TextPart{""}, ToolUsePart{"z", "y", json::object()}}},  // nothing left: left out
    };
    json expected = {
        {"max_tokens", 2048},
        {"messages",
         {{{"content",
            {{{"source", {{"data", "AAAA"}, {"media_type", "image/png"}, {"type", "base64"}}}, {"type", "image"}},
             {{"source", {{"data", "JVBE"}, {"media_type", "application/pdf"}, {"type", "base64"}}},
              {"title", "a.pdf"},
              {"type", "document"}}}},
           {"role", "user"}},
          {{"content",
            {{{"text", "calling"}, {"type", "text"}},
             {{"id", "toolu_1"}, {"input", {{"zone", "UTC"}}}, {"name", "get_time"}, {"type", "tool_use"}}}},
           {"role", "assistant"}},
          {{"content",
            {{{"content", "12:00"}, {"is_error", true}, {"tool_use_id", "toolu_1"}, {"type", "tool_result"}},
             {{"text", "thanks"}, {"type", "text"}}}},
           {"role", "user"}}}},
        {"model", "claude-sonnet-4-5"},
        {"stream", true},
        {"system", ""},
        {"tools", {{{"description", "Tells the time"}, {"input_schema", {{"type", "object"}}}, {"name", "get_time"}}}},
    };
    // The JSON type keeps its keys sorted, so the dumped texts can be compared. This also tells
    // 2048 from 2048.0, which comparing the values would not.
    EXPECT_EQ(p.request_body(req).dump(), expected.dump());
}

TEST(AnthropicProvider, TestsKeysWithTheServiceHeaders) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeAnthropic fake;
    fake.models(FakeReply::json(200, anthropic_model_list({{"claude-b", "Claude B"}, {"claude-a", "Claude A"}})));
    auto client = HttpClient::create();

    // The slashes at the end of the address and the spaces around the workspace must both be
    // trimmed: the request checked below has a single slash before v1 and the bare "ws_1".
    auto p = new_anthropic_provider("a", anthropic_config(fake.base_url() + "//", {}, "  ws_1 "), "sk-ant", client, caches);
    auto models = run_async(p->test());
    EXPECT_EQ(model_names(models), (std::vector<std::string>{"claude-b", "claude-a"}));  // the service's order
    // The key joins the provider's id and the model's name with a slash, here "a" and "claude-b".
    // The size stays empty, and the service's display name becomes the label.
    EXPECT_EQ(models[0], (ProviderModel{"a", "claude-b", "a/claude-b", Locality::cloud, std::nullopt, "Claude B"}));
    auto sent = fake.server.last_request();
    EXPECT_EQ(sent.target, "/v1/models?limit=100");
    EXPECT_EQ(sent.header("x-api-key"), "sk-ant");
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.header("anthropic-workspace-id"), "ws_1");
    // The key travels in x-api-key alone, not as a bearer token as well.
    EXPECT_FALSE(sent.header("authorization").has_value());

    // A workspace of nothing but blanks counts as none, so the header is left out and not sent
    // empty.
    auto blank_ws = new_anthropic_provider("a", anthropic_config(fake.base_url(), {}, " \t"), "sk-ant", client, caches);
    run_async(blank_ws->test());
    EXPECT_FALSE(fake.server.last_request().header("anthropic-workspace-id").has_value());

    // The number of requests is taken first to prove that no call goes out without a key. The key
    // test fails, while the listing still answers with the configured names.
    size_t before = fake.server.requests().size();
    auto keyless = new_anthropic_provider("a", anthropic_config(fake.base_url(), {"m1"}), std::nullopt, client, caches);
    EXPECT_EQ(error_of(keyless->test()), "no key");
    EXPECT_EQ(model_names(run_async(keyless->models())), std::vector<std::string>{"m1"});
    EXPECT_EQ(fake.server.requests().size(), before);

    // The error holds the status and the first 400 characters of the body: of 450 x's, 50 are cut
    // off.
    fake.models(FakeReply::text(401, std::string(450, 'x')));
    EXPECT_EQ(error_of(p->test()), "401 " + std::string(400, 'x'));
    fake.models(FakeReply::text(200, "not json"));
    // Checks just the start of the text, since the JSON library's own words may follow it.
    EXPECT_EQ(error_of(p->test()).rfind("error decoding response body: ", 0), 0u);
}

TEST(AnthropicProvider, ModelListFallsBackToTheLastListThenTheConfiguredNames) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeAnthropic fake;
    auto client = HttpClient::create();
    // The caches object outlives each provider made from it, which is what lets the rebuilt one
    // further down find the fetched list under the same id.
    auto p = new_anthropic_provider("anthropic-cache-1", anthropic_config(fake.base_url(), {"configured"}), "k", client, caches);

    // Nothing fetched yet: the configured names.
    fake.models(FakeReply::text(500, "down"));
    EXPECT_EQ(model_names(run_async(p->models())), std::vector<std::string>{"configured"});

    fake.models(FakeReply::json(200, anthropic_model_list({{"fetched", "F"}})));
    EXPECT_EQ(model_names(run_async(p->models())), std::vector<std::string>{"fetched"});

    // A failure or an empty list gives the last list, also to a rebuilt provider with the same id.
    auto rebuilt = new_anthropic_provider("anthropic-cache-1", anthropic_config(fake.base_url(), {"configured"}), "k", client, caches);
    fake.models(FakeReply::text(500, "down"));
    EXPECT_EQ(model_names(run_async(rebuilt->models())), std::vector<std::string>{"fetched"});
    // An empty list is a successful answer, yet it must not replace the last good one, or the
    // choice of models would vanish.
    fake.models(FakeReply::json(200, anthropic_model_list({})));
    EXPECT_EQ(model_names(run_async(rebuilt->models())), std::vector<std::string>{"fetched"});

    // The list is kept by provider id. The fake still answers with an empty list here, so the
    // second id falls back to its own configured name and not to "fetched".
    auto other = new_anthropic_provider("anthropic-cache-2", anthropic_config(fake.base_url(), {"c2"}), "k", client, caches);
    EXPECT_EQ(model_names(run_async(other->models())), std::vector<std::string>{"c2"});
}

TEST(AnthropicProvider, StreamsAReplyAndReportsRefusals) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeAnthropic fake;
    fake.chat(FakeReply::sse({anthropic_message_start(12), anthropic_text(0, "Hel"), anthropic_text(0, "lo"),
                              anthropic_block_stop(0), anthropic_message_delta(3)}));
    auto client = HttpClient::create();
    auto p = new_anthropic_provider("a", anthropic_config(fake.base_url()), "sk", client, caches);
    ChatRequest req;
    req.model = "claude-sonnet-4-5";
    req.messages = {ModelMessage{Role::user, {TextPart{"hi"}}}};
    // The end event combines the input count 12 from the message start with the output count 3
    // from the message delta. The fake's reply has no closing item after that delta.
    EXPECT_EQ(chat_events(*p, req), (std::vector<ChatEvent>{TextEvent{"Hel"}, TextEvent{"lo"}, DoneEvent{12, 3}}));
    auto sent = fake.server.last_request();
    EXPECT_EQ(sent.path, "/v1/messages");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("x-api-key"), "sk");
    // A request without a token limit gets 8192. Tools, system and temperature were not set, so
    // their keys are absent and not null.
    EXPECT_EQ(sent.body,
              R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-sonnet-4-5","stream":true})");

    // The error body has a type but no message, so the type stands in the text shown to the user.
    // The provider's id "a" appears at both ends of that text.
    fake.chat(FakeReply::json(429, R"({"type":"error","error":{"type":"rate_limit_error"}})"));
    EXPECT_EQ(chat_error(*p, req),
              "a takes no more requests for now: too many came at once, or the plan's limit is reached (429 Too Many "
              "Requests: rate_limit_error). Wait a minute and try again, or check the plan and the key in Settings › Your "
              "models › a.");

    // A chat without a key fails before anything is sent, and the text names the provider by its
    // id, "anth".
    size_t before = fake.server.requests().size();
    auto keyless = new_anthropic_provider("anth", anthropic_config(fake.base_url()), std::nullopt, client, caches);
    EXPECT_EQ(chat_error(*keyless, req), "no API key for provider 'anth' in secrets.toml");
    EXPECT_EQ(fake.server.requests().size(), before);
}

}  // namespace
}  // namespace corvane
