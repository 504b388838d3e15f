/*
 * Tests the OpenAI-compatible provider in three layers: turning streamed chunks into chat events,
 * writing request bodies, and whole exchanges with a fake HTTP service. Stream chunks pass through
 * a state object that gathers tool calls and usage until a finish reason or the closing marker
 * releases them. Bodies are compared as text, because one writer reuses pieces of earlier requests
 * and must match the body built from nothing. The exchanges cover model lists, refusals, logging
 * and the single retry without pictures, whose outcome the provider remembers for later questions
 * about the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/common/error.hpp"
#include "core/providers/async_test_util.hpp"
#include "core/providers/openai.hpp"
#include "support/captured_log.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace corvane::test;
using test::error_of;  // both overloads, the awaitable one of async_test_util.hpp too

// ---- the streamed answer ----------------------------------------------------------------------------

std::vector<ChatEvent> feed(OpenAiStreamState& state, const std::vector<std::string>& data) {
    // The caller's state lives on between calls, so a test can go on with the same stream after
    // looking at its events. Each string stands for the data of one server-sent event, and one
    // chunk may give several events or none.
    std::vector<ChatEvent> out;
    for (const auto& d : data)
        for (auto& e : openai_stream_chunk(state, FramedItem{d, false})) out.push_back(std::move(e));
    return out;
}

// Starts a new stream for each call, so nothing gathered by an earlier one can leak in.
std::vector<ChatEvent> feed(const std::vector<std::string>& data) {
    OpenAiStreamState state;
    return feed(state, data);
}

// The expected form is call_ followed by a version 4 UUID in lower-case hex without dashes: 5 + 32
// = 37 characters. The version digit comes after the first 12 hex digits, at index 17, and is
// always 4. The other digits are random, so only the shape can be tested.
bool is_generated_call_id(const std::string& id) {
    return id.size() == 37 && id.rfind("call_", 0) == 0 &&
           id.find_first_not_of("0123456789abcdef", 5) == std::string::npos && id[5 + 12] == '4';
}

TEST(OpenAiStream, TextUsageAndTheClosingDone) {
    OpenAiStreamState state;
    // Usage arrives after the finish reason, so its counts are held until the closing marker and
    // reported in the done event. That marker is recognised with white space around it, and an
    // empty text gives no event.
    auto events = feed(state, {openai_text("Hel"), openai_text(""), openai_text("lo"), openai_finish("stop"),
                               openai_usage(12, 5), "  [DONE]\n"});
    EXPECT_EQ(events, (std::vector<ChatEvent>{TextEvent{"Hel"}, TextEvent{"lo"}, DoneEvent{12, 5}}));
    // The done event is given once per stream, so a repeated marker on the same state adds
    // nothing.
    EXPECT_TRUE(feed(state, {"[DONE]"}).empty());

    // Usage that is not an object, or counts that are not non-negative integers, leave them absent.
    EXPECT_EQ(feed({openai_usage(1, 2), R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})", "[DONE]"}),
              (std::vector<ChatEvent>{DoneEvent{}}));
    // The later usage replaces the earlier one as a whole: 1 and 2 do not survive a value that
    // cannot be read.
    EXPECT_EQ(feed({openai_usage(1, 2), R"({"usage":"x"})", "[DONE]"}), (std::vector<ChatEvent>{DoneEvent{}}));
    // Without "[DONE]" there is no done event.
    EXPECT_EQ(feed({openai_text("a"), openai_usage(1, 2)}), (std::vector<ChatEvent>{TextEvent{"a"}}));
}

TEST(OpenAiStream, ErrorsAndDataThatIsNotAChunk) {
    // One chunk can carry an error and text. Both are reported, the error first.
    EXPECT_EQ(feed({R"({"error":{"message":"bad"},"choices":[{"delta":{"content":"hi"}}]})"}),
              (std::vector<ChatEvent>{ErrorEvent{"bad"}, TextEvent{"hi"}}));
    // The presence of the error member is what counts, so even null gives an event. Without an
    // object holding a message, the general text stands in.
    EXPECT_EQ(feed({R"({"error":"text only"})", R"({"error":null})"}),
              (std::vector<ChatEvent>{ErrorEvent{"provider error"}, ErrorEvent{"provider error"}}));
    // Data of the wrong shape is skipped silently, and the stream goes on.
    EXPECT_TRUE(feed({"not json", "[1,2]", "\"s\"", R"({"choices":[]})", R"({"choices":[5]})"}).empty());
    OpenAiStreamState state;
    EXPECT_EQ(openai_stream_chunk(state, FramedItem{"stream error: reset", true}),
              (std::vector<ChatEvent>{ErrorEvent{"stream error: reset"}}));
}

TEST(OpenAiStream, ToolCallsGatheredFromFragments) {
    // Fragments with the same index belong to one call. The argument text is joined before it is
    // parsed, since neither half is JSON by itself; the id and the name come from the first
    // fragment.
    auto events = feed({openai_tool_fragment(0, "call_1", "get_weather", R"({"ci)"),
                        openai_tool_fragment(0, "", "", R"(ty":"Oslo"})"), openai_finish("tool_calls"), "[DONE]"});
    EXPECT_EQ(events, (std::vector<ChatEvent>{ToolCallEvent{"call_1", "get_weather", json{{"city", "Oslo"}}}, DoneEvent{}}));

    // Index 1 arrives first; index 0 still comes out first. A fragment without index joins 0.
    events = feed({openai_tool_fragment(1, "c1", "b", "{}"), openai_tool_fragment(0, "c0", "a", ""),
                   R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"x","arguments":"[1]"}}]}}]})",
                   openai_finish("length")});
    // Names are appended just as arguments are, so a and x make ax, and the empty text plus [1]
    // makes an array. The finish reason length releases calls too. There is no done event because
    // the closing marker was not fed.
    EXPECT_EQ(events, (std::vector<ChatEvent>{ToolCallEvent{"c0", "ax", json::array({1})}, ToolCallEvent{"c1", "b", json::object()}}));

    // Arguments that are not JSON give an empty object.
    events = feed({openai_tool_fragment(0, "c", "n", "{broken"), openai_finish("stop")});
    EXPECT_EQ(events, (std::vector<ChatEvent>{ToolCallEvent{"c", "n", json::object()}}));
}

TEST(OpenAiStream, CallsWithoutIdAndOtherFinishReasons) {
    // A finish reason names a call that came without id.
    auto events = feed({openai_tool_fragment(0, "", "f", "{}"), openai_finish("tool_calls")});
    ASSERT_EQ(events.size(), 1u);
    // The id is made up when the call is released. An answer to a tool call has to name the call's
    // id, so an empty one could not be matched.
    EXPECT_TRUE(is_generated_call_id(std::get<ToolCallEvent>(events[0]).id)) << std::get<ToolCallEvent>(events[0]).id;

    // Other finish reasons leave the calls pending; "[DONE]" emits them with the id they have.
    events = feed({openai_tool_fragment(0, "", "f", "{}"), openai_finish("content_filter"), R"({"choices":[{"finish_reason":null}]})",
                   "[DONE]"});
    // A null finish reason releases nothing either. On this path the empty id is kept, and the
    // call still comes out ahead of the done event.
    EXPECT_EQ(events, (std::vector<ChatEvent>{ToolCallEvent{"", "f", json::object()}, DoneEvent{}}));
}

// ---- picture judgement ------------------------------------------------------------------------------

TEST(OpenAiProvider, JudgesPicturesByName) {
    auto caches = std::make_shared<ProviderCaches>();
    struct Case {
        const char* model;
        Ability ability;
    };
    // Letter case is ignored. The pairs to watch are o3 and o3-mini, and the llama3 name that
    // contains vision: a search for o3 or vision alone would answer yes for both of the models
    // that are expected to be no.
    for (auto [model, ability] : {Case{"GPT-4o-mini", Ability::yes}, Case{"o3-mini", Ability::no}, Case{"o3", Ability::yes},
                                  Case{"my-llama3-vision", Ability::no}, Case{"Qwen2.5-VL-7B", Ability::yes},
                                  Case{"text-embedding-3", Ability::no}, Case{"some-model", Ability::unknown}})
        EXPECT_EQ(sees_images_by_name(model), ability) << model;

    ProviderConfig cfg;
    cfg.base_url = "http://127.0.0.1:9/v1";
    auto p = new_openai_provider("x", cfg, std::nullopt, HttpClient::create(), caches);
    // An unknown model is treated as able to see, so its pictures are sent and a refusal can
    // settle the question. The second method keeps the doubt visible to callers that need to tell
    // a guess from knowledge.
    EXPECT_TRUE(p->sees_images("some-model"));
    EXPECT_EQ(p->sees_images_known("some-model"), Ability::unknown);
    EXPECT_FALSE(p->sees_images("o1-mini"));
    EXPECT_TRUE(p->uses_tools("anything"));
}

// ---- request bodies ---------------------------------------------------------------------------------

TEST(OpenAiProvider, BuildsTheChatBodyByteForByte) {
    ChatRequest req;
    req.model = "gpt-4o";
    req.system = "be brief";
    req.temperature = 0.7f;
    req.max_tokens = 8192;
    req.tools = {ToolDef{"get_time", "Tells the time", json{{"type", "object"}, {"properties", json::object()}}}};
    // The messages cover each role and the mixtures that change shape on the way out. A tool call
    // inside a user message has no place in the body and is dropped. A tool message with two
    // results and a picture becomes three messages, because a result names exactly one call and
    // the picture travels in a user message of its own.
    req.messages = {
        ModelMessage{Role::system, {TextPart{"rule "}, TextPart{"two"}}},
        ModelMessage{Role::user, {TextPart{"look"}, ImagePart{"image/png", "iVBO"}, DocumentPart{"application/pdf", "!!", "a.pdf"},
                                  ToolUsePart{"u", "n", json::object()}}},
        ModelMessage{Role::user, {TextPart{"read "}, TextPart{"this"}, DocumentPart{"application/pdf", "!!", "b.pdf"}}},
        ModelMessage{Role::assistant, {ToolUsePart{"call_1", "get_time", json{{"zone", "UTC"}, {"fmt", 24}}}}},
        ModelMessage{Role::tool, {ToolResultPart{"call_1", "12:00", false}, ToolResultPart{"call_2", "oops", true},
                                  ImagePart{"image/jpeg", "/9j/"}}},
        ModelMessage{Role::assistant, {TextPart{"It is noon."}}},
    };
    const std::string no_text_a = "[Attached PDF: a.pdf. It has no text to read (probably scanned pages).]";
    const std::string no_text_b = "[Attached PDF: b.pdf. It has no text to read (probably scanned pages).]";
    // A user message becomes an array of parts only when it holds a picture; otherwise its content
    // is one string, with the attachment's text after a blank line. An assistant message with
    // nothing but calls has null content. The arguments are a string containing JSON, not an
    // object. The failed result looks like the successful one, as its error flag is not sent.
    json expected = {
        {"max_tokens", 8192},
        {"messages",
         {
             {{"content", "be brief"}, {"role", "system"}},
             {{"content", "rule two"}, {"role", "system"}},
             {{"content",
               {{{"text", "look"}, {"type", "text"}},
                {{"image_url", {{"url", "data:image/png;base64,iVBO"}}}, {"type", "image_url"}},
                {{"text", no_text_a}, {"type", "text"}}}},
              {"role", "user"}},
             {{"content", "read this\n\n" + no_text_b}, {"role", "user"}},
             {{"content", nullptr},
              {"role", "assistant"},
              {"tool_calls",
               {{{"function", {{"arguments", R"({"fmt":24,"zone":"UTC"})"}, {"name", "get_time"}}},
                 {"id", "call_1"},
                 {"type", "function"}}}}},
             {{"content", "12:00"}, {"role", "tool"}, {"tool_call_id", "call_1"}},
             {{"content", "oops"}, {"role", "tool"}, {"tool_call_id", "call_2"}},
             {{"content",
               {{{"text", "The picture from the tool call above."}, {"type", "text"}},
                {{"image_url", {{"url", "data:image/jpeg;base64,/9j/"}}}, {"type", "image_url"}}}},
              {"role", "user"}},
             {{"content", "It is noon."}, {"role", "assistant"}},
         }},
        {"model", "gpt-4o"},
        {"stream", true},
        {"stream_options", {{"include_usage", true}}},
        {"temperature", 0.699999988079071},
        {"tools",
         {{{"function",
            {{"description", "Tells the time"},
             {"name", "get_time"},
             {"parameters", {{"properties", json::object()}, {"type", "object"}}}}},
           {"type", "function"}}}},
    };
    // The texts that stand for the two attachments, in the request's order.
    std::string body = openai_chat_body(req, {no_text_a, no_text_b}).dump();
    // Comparing dumps pins the bytes. The default json type sorts its members by name, so the
    // order in which they are listed above does not matter.
    EXPECT_EQ(body, expected.dump());
    EXPECT_NE(body.find(R"("temperature":0.699999988079071)"), std::string::npos);

    // No temperature: no member; one that is not a number: null. No tools: no member.
    req.tools.clear();
    req.temperature.reset();
    body = openai_chat_body(req, {}).dump();
    EXPECT_EQ(body.find("temperature"), std::string::npos);
    EXPECT_EQ(body.find("\"tools\""), std::string::npos);
    // JSON has no notation for NaN, and the library writes null for it.
    req.temperature = std::nanf("");
    EXPECT_NE(openai_chat_body(req, {}).dump().find(R"("temperature":null)"), std::string::npos);
}

// The body written from the kept pieces of earlier requests is the body made whole, whatever changed
// between two requests of a chat, and whatever other chat's requests came between.
TEST(OpenAiProvider, KeptPiecesWriteTheBodyMadeWhole) {
    // The reference body is built from nothing each time. The replace handler turns invalid UTF-8
    // into the replacement character; with the default handler dump would throw at the step that
    // adds such bytes.
    auto whole = [](const ChatRequest& request) {
        return openai_chat_body(request, {}).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // One round gives three messages: an assistant text with a call, a tool message with two
    // results, and a tool message without parts. The result text holds quotes, a newline and a
    // tab, so the escaping of kept text is compared too.
    auto tool_round = [](json input) {
        return std::vector<ModelMessage>{
            {Role::assistant, {TextPart{"Looking."}, ToolUsePart{"c1", "read", std::move(input)}}},
            {Role::tool, {ToolResultPart{"c1", "line \"one\"\n\ttwo", false}, ToolResultPart{"c2", "refused", true}}},
            {Role::tool, {}},
        };
    };
    ChatRequest chat;
    chat.model = "gpt-4o";
    chat.system = "Du bist Ann — kurz ☃.";
    chat.messages = {{Role::user, {TextPart{"hi ☃"}}}, {Role::assistant, {TextPart{"hello"}}}};
    ChatRequest other;
    other.model = "gpt-4o";
    other.messages = {{Role::user, {TextPart{"another chat"}}}};
    // The steps build on each other: each one changes the chat as the step before left it. Moving
    // or removing one shifts the message positions that later steps rely on.
    struct Step {
        const char* what;
        std::function<void(ChatRequest&)> change;
    } steps[] = {
        {"the first request", [](ChatRequest&) {}},
        {"the same again", [](ChatRequest&) {}},
        {"a send adds its message", [](ChatRequest& r) { r.messages.push_back({Role::user, {TextPart{"and then?"}}}); }},
        {"a round of tool calls", [&](ChatRequest& r) {
             // The chat has three messages at this point. The round takes positions 3 to 5 and the
             // new user message position 6, which is why the next step replaces position 3.
             for (auto& m : tool_round(json{{"path", "a"}, {"n", 1}})) r.messages.push_back(std::move(m));
             r.messages.push_back({Role::user, {TextPart{"next"}, TextPart{" part"}}});
         }},
        {"a tool input of the same value written otherwise", [&](ChatRequest& r) {
             // The json type finds 1 and 1.0 equal but writes them differently. Text kept on the
             // strength of an equal value would therefore still say 1 where the whole body says
             // 1.0.
             r.messages[3] = tool_round(json{{"path", "a"}, {"n", 1.0}})[0];
         }},
        {"an edit in the middle", [](ChatRequest& r) { r.messages[1] = {Role::assistant, {TextPart{"hello, edited"}}}; }},
        {"a deletion", [](ChatRequest& r) { r.messages.erase(r.messages.begin() + 2); }},
        {"invalid UTF-8 and an empty answer", [](ChatRequest& r) {
             // Neither of these may upset the writer: bytes that are not UTF-8 have to be replaced
             // exactly as in the reference body, and an empty answer still has to match its
             // message there.
             r.messages.push_back({Role::user, {TextPart{"bad \xff\xfe bytes"}}});
             r.messages.push_back({Role::assistant, {TextPart{""}}});
         }},
        {"a picture", [](ChatRequest& r) {
             r.messages.push_back({Role::user, {TextPart{"see"}, ImagePart{"image/png", "iVBO"}}});
         }},
        {"tools, a temperature and fewer tokens", [](ChatRequest& r) {
             // Three top-level members change at once while the messages stay the same. The next
             // two steps alter the tool's schema and then rebuild an equal one from its own json,
             // so both a changed schema and a fresh copy of the same one are covered.
             r.tools = {ToolDef{"read", "Reads a file", json{{"type", "object"}}}};
             r.temperature = 0.3f;
             r.max_tokens = 100;
         }},
        {"a tool's schema changed", [](ChatRequest& r) { r.tools[0].parameters = json{{"type", "object"}, {"x", 1}}; }},
        {"the same schema made anew", [](ChatRequest& r) { r.tools[0].parameters = json(r.tools[0].parameters.json()); }},
        {"no tools", [](ChatRequest& r) { r.tools.clear(); }},
        {"a summary: another prompt and only the newest messages", [](ChatRequest& r) {
             // Nine messages have built up by now, and the last two, the empty answer and the
             // picture, move to the front. Pieces kept for the old positions no longer fit. Taking
             // end() - 2 needs at least two messages, so this step must come before the one that
             // clears them.
             r.system = "Summary so far: a greeting.";
             r.messages.erase(r.messages.begin(), r.messages.end() - 2);
         }},
        {"no prompt", [](ChatRequest& r) { r.system.reset(); }},
        {"no messages", [](ChatRequest& r) { r.messages.clear(); }},
    };
    // A single object serves all steps and both chats. Creating it inside the loop would leave
    // nothing to reuse, and the test would prove little.
    OpenAiBodyPieces pieces;
    for (const Step& step : steps) {
        step.change(chat);
        // The writer gets a copy, so the expected text is built from a request it has not touched.
        ChatRequest sent = chat;
        EXPECT_EQ(pieces.body_text(sent), whole(chat)) << step.what;
        // Another chat's request between two of this one's.
        ChatRequest between = other;
        EXPECT_EQ(pieces.body_text(between), whole(other)) << step.what;
        // The second chat grows with each step, so its kept pieces also have to be extended and
        // not just repeated.
        other.messages.push_back({Role::assistant, {TextPart{step.what}}});
    }
}

// ---- against the fake service -----------------------------------------------------------------------

ProviderConfig openai_config(const std::string& base_url, std::vector<std::string> models = {}) {
    // An empty list of models makes the provider ask the service for them; given names are used as
    // the list instead.
    ProviderConfig c;
    c.kind = ProviderKind::openai_compat;
    c.base_url = base_url;
    c.locality = Locality::cloud;
    c.models = std::move(models);
    return c;
}

TEST(OpenAiProvider, ListsAndTestsModels) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    // Entries without an id and entries that are not objects are skipped. The rest is sorted by
    // name, and the repeated b stays twice.
    fake.models(FakeReply::json(200, R"({"data":[{"id":"b"},{"id":"a","owned_by":"x"},{"name":"no id"},7,{"id":"b"}]})"));
    auto client = HttpClient::create();

    // More than one trailing slash is removed from the address.
    auto p = new_openai_provider("x", openai_config(fake.base_url() + "//"), std::nullopt, client, caches);
    EXPECT_EQ(p->base_url(), fake.base_url());
    auto models = run_async(p->models());
    EXPECT_EQ(model_names(models), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(models[0], (ProviderModel{"x", "a", "x/a", Locality::cloud, std::nullopt, std::nullopt}));
    EXPECT_EQ(fake.server.last_request().path, "/v1/models");
    EXPECT_FALSE(fake.server.last_request().header("authorization").has_value());

    // Configured names are the list, without a request; the key test still asks the service.
    auto configured = new_openai_provider("x", openai_config(fake.base_url(), {"z", "m"}), "sk-1", client, caches);
    size_t before = fake.server.requests().size();
    // Configured names keep the order they were given in, z before m, unlike the list from the
    // service, which is sorted.
    EXPECT_EQ(model_names(run_async(configured->models())), (std::vector<std::string>{"z", "m"}));
    EXPECT_EQ(fake.server.requests().size(), before);
    EXPECT_EQ(model_names(run_async(configured->test())), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(fake.server.last_request().header("authorization"), "Bearer sk-1");

    // A 2xx answer without "data" is an empty list; one that is not JSON fails.
    fake.models(FakeReply::json(200, R"({"object":"list"})"));
    EXPECT_TRUE(run_async(p->models()).empty());
    fake.models(FakeReply::text(200, "<html>"));
    EXPECT_EQ(error_of(p->models()).rfind("error decoding response body: ", 0), 0u);
}

TEST(OpenAiProvider, ModelListFailures) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    // After the replacement the body has 500 bytes but 499 characters, as the first character
    // takes two bytes. The key test quotes 400 characters, which is 401 bytes here; a cut counted
    // in bytes would come out one letter short.
    std::string long_body(500, 'e');
    long_body.replace(0, 2, "\xC3\xA9");  // characters are counted, not bytes
    fake.models(FakeReply::text(401, long_body));
    auto p = new_openai_provider("x", openai_config(fake.base_url()), "bad", HttpClient::create(), caches);
    // Listing models reports just the status line, while the key test below also quotes the start
    // of the answer.
    EXPECT_EQ(error_of(p->models()), "x /models: 401 Unauthorized");
    std::string test_error = error_of(p->test());
    EXPECT_EQ(test_error, "401 " + long_body.substr(0, 401));

    // The port comes from a server that is gone once the inner block ends, so the address is well
    // formed but nothing should be listening there.
    int closed_port;
    {
        FakeHttpServer gone;
        closed_port = gone.port();
    }
    auto unreachable = new_openai_provider("x", openai_config("http://127.0.0.1:" + std::to_string(closed_port)), std::nullopt,
                                           HttpClient::create(), caches);
    EXPECT_NE(error_of(unreachable->models()).find("failed"), std::string::npos);
}

// The assistant message behind the picture lets the retry test show that messages without pictures
// go out unchanged the second time.
ChatRequest picture_request(const std::string& model) {
    ChatRequest req;
    req.model = model;
    req.messages = {ModelMessage{Role::user, {TextPart{"what is this?"}, ImagePart{"image/png", "AAAA"}}},
                    ModelMessage{Role::assistant, {TextPart{"earlier"}}}};
    return req;
}

TEST(OpenAiProvider, StreamsTextToolCallsAndUsage) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    // "\r\n" framing, written in pieces cut anywhere.
    std::string stream;
    for (const auto& data : {openai_text("Hel"), openai_text("lo"), openai_tool_fragment(0, "call_9", "get_time", R"({"zo)"),
                             openai_tool_fragment(0, "", "", R"(ne":"UTC"})"), openai_finish("tool_calls"), openai_usage(30, 7),
                             std::string("[DONE]")})
        stream += "data: " + data + "\r\n\r\n";
    std::vector<std::string> pieces;
    // Pieces of 17 bytes pay no heed to event borders, so a cut may fall inside a field name, the
    // JSON or the line ending. The reader has to join them before it splits the stream into
    // events.
    for (size_t i = 0; i < stream.size(); i += 17) pieces.push_back(stream.substr(i, 17));
    fake.chat(FakeReply::pieces(pieces));

    auto p = new_openai_provider("x", openai_config(fake.base_url()), "sk-2", HttpClient::create(), caches);
    ChatRequest req;
    req.model = "m";
    req.messages = {ModelMessage{Role::user, {TextPart{"time?"}}}};
    auto events = chat_events(*p, req);
    // The two texts stay separate events. The call comes out at the finish reason, and the usage
    // that follows it reaches the done event.
    EXPECT_EQ(events, (std::vector<ChatEvent>{TextEvent{"Hel"}, TextEvent{"lo"},
                                              ToolCallEvent{"call_9", "get_time", json{{"zone", "UTC"}}}, DoneEvent{30, 7}}));
    auto sent = fake.server.last_request();
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-2");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // The request sets no token limit, so 8192 is its default.
    EXPECT_EQ(sent.body,
              R"({"max_tokens":8192,"messages":[{"content":"time?","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(OpenAiProvider, AStreamCutInTheMiddleEndsWithAnErrorAndNoDone) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    fake.chat(FakeReply::sse({openai_text("partial")}).cut());
    auto p = new_openai_provider("x", openai_config(fake.base_url()), std::nullopt, HttpClient::create(), caches);
    auto events = chat_events(*p, picture_request("cut-model"));
    // Text that arrived before the break is kept. The failure comes as an event and not as an
    // exception, because the answer had already begun to stream.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], ChatEvent(TextEvent{"partial"}));
    ASSERT_TRUE(std::holds_alternative<ErrorEvent>(events[1]));
    EXPECT_EQ(std::get<ErrorEvent>(events[1]).message.rfind("stream error: ", 0), 0u);
}

// A refused request is logged once, at WARN, with the provider, the status and the start of the
// answer, on one line; the key never, even where the service repeats it.
TEST(OpenAiProvider, AFailingServiceIsLoggedWithoutItsKey) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    const std::string key = "sk-secret-123";
    std::string answer = "Incorrect API key provided: " + key + "\nCheck it." + std::string(400, 'x');
    fake.chat(FakeReply::text(401, answer));
    auto p = new_openai_provider("work-openai", openai_config(fake.base_url()), key, HttpClient::create(), caches);
    ChatRequest req;
    req.model = "m";
    req.messages = {ModelMessage{Role::user, {TextPart{"hi"}}}};
    CapturedLog log;
    EXPECT_NE(chat_error(*p, req).find("401"), std::string::npos);
    // The key is masked and the newline becomes a space before the text is cut to 300 characters.
    // The opening sentence then takes 41 characters, leaving 259 of the filler. Cutting first
    // would give a shorter line, since the 13 characters of the key shrink to 3.
    std::string shown = "Incorrect API key provided: *** Check it." + std::string(400, 'x');
    shown.resize(300);
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines())
        if (line.starts_with("warning ")) warnings.push_back(line);
    // Comparing the whole list, and not searching it for the line, makes a second warning fail the
    // test as well.
    EXPECT_EQ(warnings, (std::vector<std::string>{"warning model service work-openai answered 401: " + shown + "\n"}));
}

TEST(OpenAiProvider, RetriesOnceWithoutPicturesWhenAModelRefusesThem) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    // The replies are served in the order they are queued: the refusal goes to the first attempt
    // and the stream to the retry.
    fake.chat(FakeReply::json(400, R"({"error":{"message":"Image input is not supported"}})"));
    fake.chat(FakeReply::sse({openai_text("ok"), "[DONE]"}));
    auto p = new_openai_provider("x", openai_config(fake.base_url()), std::nullopt, HttpClient::create(), caches);
    // The name must not already be judged blind, or the picture would be left out at once and
    // nothing would be refused.
    ASSERT_TRUE(p->sees_images("refusing-model-1"));

    EXPECT_EQ(chat_events(*p, picture_request("refusing-model-1")), (std::vector<ChatEvent>{TextEvent{"ok"}, DoneEvent{}}));
    auto sent = fake.chat_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].body.find("image_url"), std::string::npos);
    json retried = json::parse(sent[1].body);
    // A note takes the picture's place, so the model can tell that something was there. With no
    // picture left, the content is a plain string again.
    EXPECT_EQ(retried["messages"][0]["content"],
              "what is this?\n(A picture was here; this model cannot see pictures, so it was left out.)");
    EXPECT_EQ(retried["messages"][1]["content"], "earlier");
    EXPECT_FALSE(p->sees_images("refusing-model-1"));
    EXPECT_EQ(p->sees_images_known("refusing-model-1"), Ability::no);
    // What a refusal teaches is kept under the exact name, so another spelling is still open,
    // although judging by name ignores case.
    EXPECT_TRUE(p->sees_images("Refusing-Model-1"));

    // A second refusal ends it: no third attempt.
    FakeOpenAi again;
    // The word vision in the first refusal is enough to start the retry. The model name is a new
    // one because the caches are shared with the first half. The error reported is that of the
    // last attempt.
    again.chat(FakeReply::json(400, "vision is not available"));
    again.chat(FakeReply::json(400, "still no"));
    auto q = new_openai_provider("y", openai_config(again.base_url()), std::nullopt, HttpClient::create(), caches);
    EXPECT_EQ(chat_error(*q, picture_request("refusing-model-2")), "y refused the request (400 Bad Request: still no).");
    EXPECT_EQ(again.chat_requests().size(), 2u);
}

TEST(OpenAiProvider, OtherRefusalsAreNotRetried) {
    auto caches = std::make_shared<ProviderCaches>();
    FakeOpenAi fake;
    auto p = new_openai_provider("x", openai_config(fake.base_url()), std::nullopt, HttpClient::create(), caches);

    // Pictures in the body, but the answer does not speak of them.
    fake.chat(FakeReply::json(400, "context too long"));
    EXPECT_EQ(chat_error(*p, picture_request("plain-refusal-model")), "x refused the request (400 Bad Request: context too long).");
    EXPECT_EQ(fake.chat_requests().size(), 1u);
    // A refusal for another reason must not mark the model as blind, or later pictures would be
    // dropped for nothing.
    EXPECT_TRUE(p->sees_images("plain-refusal-model"));

    // No pictures in the body: never retried, whatever the text.
    ChatRequest text_only;
    text_only.model = "m";
    text_only.messages = {ModelMessage{Role::user, {TextPart{"hi"}}}};
    // No new reply has been queued, so the fake gives its last one again.
    EXPECT_EQ(chat_error(*p, text_only), "x refused the request (400 Bad Request: context too long).");
    fake.chat(FakeReply::json(400, "image something"));
    EXPECT_EQ(chat_error(*p, text_only), "x refused the request (400 Bad Request: image something).");
    // One request with a picture and two with text only make three, so none of them was repeated.
    EXPECT_EQ(fake.chat_requests().size(), 3u);

    // A status without a known name gets a placeholder in the message, and the empty body adds no
    // detail after it. Any 5xx status is blamed on the service and not on the request.
    fake.chat(FakeReply::text(599, ""));
    EXPECT_EQ(chat_error(*p, text_only),
              "x failed on its side (599 <unknown status code>). Try again in a moment; if it keeps failing, check the "
              "service in Settings › Your models › x or pick another model.");
}

}  // namespace
}  // namespace corvane
