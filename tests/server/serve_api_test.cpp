/*
 * Checks the OpenAI-style endpoint under /api/serve/v1 at two levels: the plain functions that
 * rewrite a request and build the model list, then the routes of a running node. For the routes,
 * ServeRoutes puts a fake runner behind the node, with one model file and one variant on disk. A
 * chat goes from the HTTP call through model lookup and rewriting to that runner, and its answer
 * travels back. The fake records its starts and the bodies it received, so a case can show what
 * was forwarded as well as what the caller saw. The fake works on the node's own model state, so
 * it is created after the node starts and dropped before the node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "core/providers/local.hpp"
#include "core/providers/provider.hpp"
#include "server/api/records/serve_records.hpp"
#include "server/node_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_runner_host.hpp"
#include "support/gguf_builder.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::eventually;
using test::HttpTestClient;

// What the runner receives from a request, rewritten for a model.
json adapted(json body, const ResolvedLocalModel& model) {
    // The rewrite works in place; taking the body by value leaves the case's request as written.
    adapt_served_request(body, model);
    return body;
}

// Model settings fill gaps and do not overrule the caller: a system text is joined in front of the
// caller's own, and a temperature is used only when the request has none or null.
TEST(ServeRewrite, VariantSettingsMeetTheRequest) {
    ResolvedLocalModel brief;
    brief.file = "m.gguf";
    brief.system = "Be brief.";
    // The setting is a float and JSON holds doubles, so 0.7f arrives as 0.699999988079071. The
    // expected bodies spell out that value because they are compared exactly.
    brief.temperature = 0.7f;
    ResolvedLocalModel blank;
    blank.file = "m.gguf";
    // Without a system text of its own, this model gets an empty system message, but only when the
    // request brings none.
    blank.drop_builtin_prompt = true;
    ResolvedLocalModel plain;
    plain.file = "m.gguf";
    ResolvedLocalModel odd;
    odd.file = "m.gguf";
    // JSON has no infinity, so the expected member is null, not a missing one.
    odd.temperature = std::numeric_limits<float>::infinity();

    const json user = {{"role", "user"}, {"content", "Hi"}};
    const json french = {{"role", "system"}, {"content", "Answer in French."}};
    struct Case {
        const char* what;
        ResolvedLocalModel model;
        json request;
        json sent;
    };
    // Each expected body is the whole body, so a member that is lost or added fails the case too.
    // The model name is replaced by the file even where the request gave none.
    const std::vector<Case> cases = {
        {"joined with a first system message", brief,
         {{"model", "variant:brief"}, {"messages", {french, user}}},
         {{"model", "m.gguf"}, {"messages", {{{"role", "system"}, {"content", "Be brief.\n\nAnswer in French."}}, user}},
          {"temperature", 0.699999988079071}}},
        {"put before a user message", brief,
         {{"messages", {user}}, {"temperature", nullptr}},
         {{"model", "m.gguf"}, {"messages", {{{"role", "system"}, {"content", "Be brief."}}, user}},
          {"temperature", 0.699999988079071}}},
        {"a capital System is no system message", brief,
         {{"messages", {{{"role", "System"}, {"content", "x"}}}}, {"temperature", 0.2}},
         {{"model", "m.gguf"},
          {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "System"}, {"content", "x"}}}},
          {"temperature", 0.2}}},
        {"a system message without text content", brief,
         {{"messages", {{{"role", "system"}, {"content", json::array()}}}}, {"temperature", 1}},
         {{"model", "m.gguf"}, {"messages", {{{"role", "system"}, {"content", "Be brief.\n\n"}}}}, {"temperature", 1}}},
        {"the built-in prompt dropped", blank, {{"messages", {user}}},
         {{"model", "m.gguf"}, {"messages", {{{"role", "system"}, {"content", ""}}, user}}}},
        {"the built-in prompt dropped, own system kept", blank, {{"messages", {french}}},
         {{"model", "m.gguf"}, {"messages", {french}}}},
        {"messages that are no array, other members untouched", brief,
         {{"messages", "hi"}, {"stream", true}, {"tools", {1, 2}}},
         {{"model", "m.gguf"}, {"messages", "hi"}, {"stream", true}, {"tools", {1, 2}}, {"temperature", 0.699999988079071}}},
        {"a plain file changes only the model", plain, {{"messages", json::array()}},
         {{"model", "m.gguf"}, {"messages", json::array()}}},
        {"a temperature that is not finite", odd, json::object(), {{"model", "m.gguf"}, {"temperature", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(adapted(c.request, c.model), c.sent) << c.what;
}

TEST(ServeRewrite, ModelItem) {
    ProviderModel m;
    m.provider = "local";
    m.model = "variant:ana";
    m.key = "local/variant:ana";
    // Comparing dumped text fixes the member order as well; nlohmann::json sorts object keys,
    // which puts "data" before "object" in the list.
    EXPECT_EQ(served_model_item(m).dump(), R"({"id":"variant:ana","object":"model","owned_by":"this computer"})");
    EXPECT_EQ(served_model_list({m, m}).dump(),
              R"({"data":[{"id":"variant:ana","object":"model","owned_by":"this computer"},)"
              R"({"id":"variant:ana","object":"model","owned_by":"this computer"}],"object":"list"})");
    // An empty list must still be an array: a default json value would come out as null.
    EXPECT_EQ(served_model_list({}).dump(), R"({"data":[],"object":"list"})");
}

class ServeRoutes : public test::NodeFixture {
protected:
    void SetUp() override {
        NodeFixture::SetUp();
        start();
        // The state exists only once the node has started, so start() has to come before this
        // line.
        state = current()->local_runtime;
        runner = std::make_unique<test::FakeRunnerHost>(*state);
        // Model and variant are written while the node is already up, so the routes must find
        // files that appeared after the start.
        test::GgufBuilder().write(models_dir(paths) / "m.gguf");
        put_file(models_dir(paths) / "variants" / "brief.json",
                 R"({"name":"brief","base_file":"m.gguf","system":"Be brief.","temperature":0.7})");
    }
    // The fake runner's process talks through pipes on the node's runtime: it goes first.
    void TearDown() override {
        runner.reset();
        node.reset();
    }

    test::HttpReply chat(const json& body) { return call("POST", "/api/serve/v1/chat/completions", body.dump()); }
    // Counts the recorded program calls that carry --port, the mark of a start as a server; calls
    // without it are left out.
    std::size_t starts() const {
        std::size_t n = 0;
        for (const auto& args : runner->calls())
            if (std::find(args.begin(), args.end(), "--port") != args.end()) ++n;
        return n;
    }

    // Declared before the runner, which was built on a reference to this state: members are
    // destroyed in reverse order, so the state outlives it.
    std::shared_ptr<LocalModelState> state;
    std::unique_ptr<test::FakeRunnerHost> runner;
};

// Refusals answer as OpenAI's clients read them, and nothing reaches the runner.
TEST_F(ServeRoutes, RefusalsTouchNoRunner) {
    // A variant whose base file was removed: a model this computer had, now gone.
    put_file(models_dir(paths) / "variants" / "orphan.json", R"({"name":"orphan","base_file":"gone.gguf"})");
    const std::string gone = "The model file gone.gguf is not on this computer any more.";
    struct Case {
        std::string body;
        int status;
        std::string message;
        const char* code;  // null: none
    };
    // A null body counts as one without a model, while an array or a string is refused for its
    // type. gone.gguf gets the "not any more" answer because the orphan variant still names it;
    // missing.gguf is named by nothing and is a 404. The path ../m.gguf is a 404 as well.
    const std::vector<Case> cases = {
        {"[1]", 400, "the request body must be a JSON object", nullptr},
        {"\"text\"", 400, "the request body must be a JSON object", nullptr},
        {"null", 400, "The request names no model: give \"model\", one of GET /api/serve/v1/models.", nullptr},
        {R"({"model":"variant:nosuch"})", 404, "The model 'variant:nosuch' does not exist here.", "model_not_found"},
        {R"({"model":"missing.gguf"})", 404, "The model 'missing.gguf' does not exist here.", "model_not_found"},
        {R"({"model":"../m.gguf"})", 404, "The model '../m.gguf' does not exist here.", "model_not_found"},
        {R"({"model":"variant:orphan"})", 400, gone, nullptr},
        {R"({"model":"gone.gguf"})", 400, gone, nullptr},
    };
    for (const auto& c : cases) {
        auto reply = call("POST", "/api/serve/v1/chat/completions", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        using ordered = nlohmann::ordered_json;
        // ordered_json keeps the order written here, so the text comparison also fixes message,
        // type, param, code. A code that is absent is sent as null, not left out.
        const ordered error = {{"message", c.message}, {"type", "invalid_request_error"}, {"param", nullptr},
                               {"code", c.code ? ordered(c.code) : ordered()}};
        EXPECT_EQ(reply.body, ordered({{"error", error}}).dump()) << c.body;
    }
    auto unreadable = call("POST", "/api/serve/v1/chat/completions", "{");
    EXPECT_EQ(unreadable.status, 400);
    // The wording comes from the JSON parser, so only its presence is checked.
    EXPECT_FALSE(json_of(unreadable).at("error").at("message").get<std::string>().empty());
    EXPECT_EQ(json_of(unreadable).at("error").at("type"), "invalid_request_error");
    EXPECT_EQ(starts(), 0u);
    EXPECT_TRUE(runner->requests().empty());

    // The rest of the node's API keeps its own form.
    EXPECT_EQ(call("GET", "/api/no-such-route").body, R"({"error":"no such route"})");
}

// A caller the access guard refuses learns that its key is wrong in the endpoint's form; the rest of
// the API refuses it in the node's own.
TEST_F(ServeRoutes, TheGuardsRefusalNamesTheKey) {
    // Both lists carry a foreign Origin; they differ in having no key or a wrong one, and the
    // answer must be the same.
    const test::HeaderList keyless = {{"Origin", "http://script.example"}};
    const test::HeaderList wrong = {{"Origin", "http://script.example"}, {"Authorization", "Bearer wrong"}};
    for (const auto& headers : {keyless, wrong}) {
        for (const char* target : {"/api/serve/v1/models", "/api/serve/v1/chat/completions"}) {
            // GET is used for the chat route too, which otherwise takes POST: the key is checked
            // before the method matters.
            auto reply = call("GET", target, {}, headers);
            EXPECT_EQ(reply.status, 401) << target;
            EXPECT_EQ(reply.body, R"({"error":{"message":"access key required","type":"invalid_request_error",)"
                                  R"("param":null,"code":"invalid_api_key"}})")
                << target;
        }
        EXPECT_EQ(call("GET", "/api/agents", {}, headers).body, R"({"error":"access key required"})");
    }
}

TEST_F(ServeRoutes, ChatsReachTheRunnerRewrittenAndComeBackAsTheRunnerSent) {
    const json user = {{"role", "user"}, {"content", "Hi"}};
    auto first = chat({{"model", "variant:brief"}, {"messages", {user}}, {"max_tokens", 5}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("content-type"), "application/json");
    EXPECT_EQ(json_of(first).at("choices").at(0).at("message").at("content"), "Hello there");

    // Naming the file directly means no variant settings: this body must reach the runner
    // unchanged.
    auto streamed = chat({{"model", "m.gguf"}, {"messages", {user}}, {"stream", true}});
    ASSERT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
    EXPECT_TRUE(streamed.chunked);
    EXPECT_NE(streamed.body.find("\"Hello\""), std::string::npos);
    EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n"));

    // One model, one start; the rest goes straight through.
    EXPECT_EQ(starts(), 1u);
    // Requests are kept in order of arrival, so the variant's chat is first, with its name
    // replaced by the file and max_tokens untouched.
    auto sent = runner->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], json({{"model", "m.gguf"},
                             {"messages", {{{"role", "system"}, {"content", "Be brief."}}, user}},
                             {"max_tokens", 5},
                             {"temperature", 0.699999988079071}}));
    EXPECT_EQ(sent[1], json({{"model", "m.gguf"}, {"messages", {user}}, {"stream", true}}));

    // The runner's own refusal is its answer, not the endpoint's.
    runner->configure({{"context_error", true}});
    // The type exceed_context_size_error is the runner's; a refusal by the endpoint would say
    // invalid_request_error. The refusal must not cause another start either.
    auto refused = chat({{"model", "m.gguf"}, {"messages", {user}}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused).at("error").at("type"), "exceed_context_size_error");
    EXPECT_EQ(starts(), 1u);
}

TEST_F(ServeRoutes, ModelsListTheInstalledFilesAndVariants) {
    auto reply = call("GET", "/api/serve/v1/models");
    ASSERT_EQ(reply.status, 200);
    // The variant is listed under the same "variant:" name that a chat request uses.
    EXPECT_EQ(reply.body,
              R"({"data":[{"id":"m.gguf","object":"model","owned_by":"this computer"},)"
              R"({"id":"variant:brief","object":"model","owned_by":"this computer"}],"object":"list"})");
}

TEST_F(ServeRoutes, ACallerThatLeavesEndsTheForwardedRequest) {
    runner->configure({{"hold", true}});
    const fs::path closed = paths.data_dir / "runtime" / "llama" / "closed.jsonl";
    {
        HttpTestClient client(node->port());
        const std::string body = R"({"model":"m.gguf","messages":[]})";
        client.send_request("POST", "/api/serve/v1/chat/completions", {{"content-type", "application/json"}}, body);
        // The request must have reached the runner before the caller leaves, or there would be
        // nothing forwarded to end. The long wait covers the runner's start.
        ASSERT_TRUE(eventually([&] { return runner->requests().size() == 1; }, std::chrono::seconds(20)));
        // The file must be absent here, so that its later appearance can be put down to the close
        // that follows.
        EXPECT_FALSE(fs::exists(closed));
        client.close();
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(closed); }));
}

}  // namespace
}  // namespace corvane
