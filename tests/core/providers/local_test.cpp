/*
 * Checks how names of local models and their variants are turned into files and settings, how they
 * are listed, and how chats run through a fake model runner. Both fixtures work in a temporary
 * folder: tests write small model files, variant files and template overrides there and then ask
 * the code by name. The first fixture sets up the shared state and made-up hardware figures; the
 * second builds on it with a runner host, an event loop and a provider.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/template_override.hpp"
#include "core/local/variants.hpp"
#include "support/run_async.hpp"
#include "core/providers/local.hpp"
#include "core/common/http_client.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/fake_runner_host.hpp"
#include "async_test_util.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::GgufBuilder;
using test::run_async;

struct LocalProviderTest : ::testing::Test {
    TempDir data;
    // The order of these members matters: the state takes its paths from the temporary folder, and
    // the models folder below takes its path from the state.
    std::shared_ptr<LocalModelState> state = new_model_runner_state(AppPaths{data.path(), data.path()}, nullptr);
    fs::path dir = models_dir(state->paths);

    void SetUp() override {
        // The hardware figures come from this folder and not from the real machine, so results
        // that depend on memory are the same everywhere. 1048576 kB is 1 GiB. Commands asked for
        // through `run` give no answer.
        put_file(data / "proc/meminfo", "MemTotal: 1048576 kB\n");
        HardwareSources sources;
        sources.proc_root = data / "proc";
        sources.sys_root = data / "sys";
        sources.run = [](const auto&, const auto&, auto) { return std::nullopt; };
        state->hardware.set_sources(sources);
    }
    // An empty template leaves the key out of the file altogether. That is a case of its own: a
    // model without a template counts as able to use tools, one whose template has no word of them
    // does not.
    void model(const std::string& file, const std::string& chat_template = "") {
        GgufBuilder g;
        if (!chat_template.empty()) g.text("tokenizer.chat_template", chat_template);
        g.write(dir / file);
    }
    // The file's name and the name inside the body may differ: the variant with the empty name is
    // stored as empty.json and is still found as "variant:".
    void variant(const std::string& body, const std::string& name) { put_file(dir / "variants" / (name + ".json"), body); }
};

TEST_F(LocalProviderTest, ResolvesFilesAndVariants) {
    model("m.gguf");
    put_file(template_path(state->paths, "m.gguf"), "override");
    variant(R"({"name":"ana","base_file":"m.gguf","system":"  You are Ana. ","temperature":0.7,"ctx":16384,"remove_builtin":true})", "ana");
    variant(R"({"name":"quiet","base_file":"m.gguf","system":"   ","remove_builtin":true})", "quiet");
    variant(R"({"name":"","base_file":"m.gguf"})", "empty");
    variant(R"({"name":"away","base_file":"../../etc/passwd.gguf"})", "away");

    ResolvedLocalModel r = resolve_local_model(*state, "variant:ana");
    EXPECT_EQ(r.file, "m.gguf");
    EXPECT_EQ(r.template_override, template_path(state->paths, "m.gguf"));
    EXPECT_EQ(r.system, "You are Ana.");
    EXPECT_EQ(r.temperature, 0.7f);
    EXPECT_EQ(r.context, 16384u);
    // "ana" asks for the built-in prompt to be removed, but her own system prompt takes its place,
    // so the flag stays off. "quiet" has a blank prompt, which counts as none, so there the flag
    // is on.
    EXPECT_FALSE(r.drop_builtin_prompt);

    r = resolve_local_model(*state, "variant:quiet");
    EXPECT_FALSE(r.system);
    EXPECT_TRUE(r.drop_builtin_prompt);
    EXPECT_EQ(r.context, 8192u);  // no header figures: the model's own rule

    EXPECT_EQ(resolve_local_model(*state, "variant:").file, "m.gguf");  // the variant with the empty name
    EXPECT_EQ(error_of([&] { resolve_local_model(*state, "variant:nope"); }), "version nope not found");
    // A variant's base file goes through the same check as a name given directly, so a path that
    // leads out of the models folder is answered like a missing file.
    EXPECT_EQ(error_of([&] { resolve_local_model(*state, "variant:away"); }),
              "The model file ../../etc/passwd.gguf is not on this computer any more.");
    // "variant" without the colon is taken as a file name. Path parts, a wrong ending and an
    // absent file all give the same text.
    for (const char* bad : {"variant", "missing.gguf", "../m.gguf", "sub/m.gguf", "m.txt"})
        EXPECT_EQ(error_of([&] { resolve_local_model(*state, bad); }),
                  std::string("The model file ") + bad + " is not on this computer any more.");
    EXPECT_EQ(resolve_local_model(*state, "m.gguf").context, 8192u);
}

TEST_F(LocalProviderTest, ToolsAndPictures) {
    model("none.gguf");
    model("plain.gguf", "{{ messages[0].content }}");
    model("upper.gguf", "{% if Tools %}x{% endif %}");
    model("call.gguf", "<tool_call>");
    // Pictures need a second file beside the model; its being there is enough, whatever it holds.
    put_file(image_part_path(state->paths, "plain.gguf"), "x");
    variant(R"({"name":"v","base_file":"plain.gguf"})", "v");

    EXPECT_TRUE(local_model_uses_tools(*state, "none.gguf"));
    EXPECT_FALSE(local_model_uses_tools(*state, "plain.gguf"));
    // The two checks treat letter case differently: "Tools" is enough for this one but not for
    // template_mentions_tools below.
    EXPECT_TRUE(local_model_uses_tools(*state, "upper.gguf"));
    EXPECT_TRUE(local_model_uses_tools(*state, "call.gguf"));
    EXPECT_FALSE(local_model_uses_tools(*state, "absent.gguf"));
    EXPECT_FALSE(template_mentions_tools(state->paths, "upper.gguf", std::nullopt));  // exact case "tool"
    EXPECT_TRUE(template_mentions_tools(state->paths, "call.gguf", std::nullopt));
    EXPECT_TRUE(template_mentions_tools(state->paths, "none.gguf", std::nullopt));

    EXPECT_TRUE(local_model_sees_images(state->paths, "plain.gguf"));
    // The variant's base file has a picture part, yet the variant's own name gives false, as the
    // name is not resolved to the file here.
    EXPECT_FALSE(local_model_sees_images(state->paths, "variant:v"));
    EXPECT_FALSE(local_model_sees_images(state->paths, "none.gguf"));

    EXPECT_TRUE(template_error_kind("Jinja Exception: x"));
    EXPECT_TRUE(template_error_kind("Conversation roles must alternate user/assistant"));
    // Too long a request is a different failure and must not be taken for a template that refuses
    // the conversation.
    EXPECT_FALSE(template_error_kind("the request exceeds the available context size"));
}

TEST_F(LocalProviderTest, ModelListHoldsFilesThenVariants) {
    model("Llama-3.2-3B-Instruct-Q4_K_M.gguf");
    model("my-model-Q4_K_M.gguf");
    variant(R"({"name":"b","label":"Bee","base_file":"my-model-Q4_K_M.gguf"})", "b");
    variant(R"({"name":"a","base_file":"gone.gguf"})", "a");
    auto provider = local_provider(state, nullptr, std::make_shared<ProviderCaches>());
    auto models = run_async(provider->models());
    ASSERT_EQ(models.size(), 4u);
    EXPECT_EQ(models[0].key, "local/Llama-3.2-3B-Instruct-Q4_K_M.gguf");
    EXPECT_EQ(models[0].label, "Llama 3.2 3B");
    EXPECT_EQ(models[1].label, "My Model");
    EXPECT_EQ(models[1].size_bytes, fs::file_size(dir / "my-model-Q4_K_M.gguf"));
    // Variants come sorted by name, not in the order written. "a" stays in the list although its
    // base file is gone; it just has no size, and without a label of its own it gets none.
    EXPECT_EQ(models[2].key, "local/variant:a");
    EXPECT_FALSE(models[2].size_bytes);
    EXPECT_FALSE(models[2].label);
    EXPECT_EQ(models[3].model, "variant:b");
    EXPECT_EQ(models[3].label, "Bee");
    EXPECT_EQ(run_async(provider->test()), models);
    // The first listing has every model's sidecar written in the background, catalogue files included.
    EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "Llama-3.2-3B-Instruct-Q4_K_M.gguf.meta.json"); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(provider->locality(), Locality::local);
}

// Chats through the model runner: the fake llama-server started for real on a free loopback port.
struct LocalChatTest : LocalProviderTest {
    // Declared before the host and the provider, so it is destroyed after them. It uses the state
    // of the base fixture, which is built earlier still.
    test::IoLoop io{*state->blocking};
    std::unique_ptr<test::FakeRunnerHost> host;
    ProviderPtr provider;

    void SetUp() override {
        // This override hides the base one, so it has to be called by hand. It comes first so that
        // the hardware sources are in place before the host is given the state.
        LocalProviderTest::SetUp();
        host = std::make_unique<test::FakeRunnerHost>(*state);
        provider = local_provider(state, HttpClient::create(), std::make_shared<ProviderCaches>());
        model("m.gguf");
    }
    std::string reply_text(ChatRequest request) {
        std::string text;
        // The coroutine uses the request and the fixture through the lambda's captures. That holds
        // because the loop runs it to its end within this statement, while the lambda still
        // exists.
        auto events = io.run([&]() -> boost::asio::awaitable<std::vector<ChatEvent>> {
            auto stream = co_await provider->chat(std::move(request));
            co_return co_await test::drain(std::move(stream));
        }());
        // Joins the text events and drops the others, so an error event in the reply would show
        // just as missing text.
        for (const auto& e : events)
            if (auto t = std::get_if<TextEvent>(&e)) text += t->text;
        return text;
    }
    static ChatRequest hello(const std::string& model, bool with_tool = false) {
        ChatRequest r;
        r.model = model;
        r.messages.push_back(ModelMessage{Role::user, {TextPart{"Hi"}}});
        if (with_tool) r.tools.push_back(ToolDef{"read_file", "Reads a file.", {{"type", "object"}}});
        return r;
    }
};

TEST_F(LocalChatTest, StreamsTheRunnersReplyAndReusesIt) {
    host->configure({{"reply", "Hello there"}, {"health_503", 1}});
    EXPECT_EQ(reply_text(hello("m.gguf")), "Hello there");
    EXPECT_EQ(reply_text(hello("m.gguf")), "Hello there");
    EXPECT_EQ(host->calls().size(), 1u);  // one start, reused

    variant(R"({"name":"ana","base_file":"m.gguf","system":"You are Ana.","temperature":0.25})", "ana");
    reply_text(hello("variant:ana"));
    const auto body = host->requests().back();
    // 0.25 is exact as a float and as a double, so a plain comparison works; 0.7 would come back
    // slightly off.
    EXPECT_EQ(body["temperature"], 0.25);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], "You are Ana.");
}

TEST_F(LocalChatTest, ATemplateThatRefusesToolsIsAnsweredWithoutThem) {
    host->configure({{"reply", "Done"}, {"template_error_with_tools", true}});
    EXPECT_EQ(reply_text(hello("m.gguf", true)), "(This model cannot use tools, so it answered without them.)\n\nDone");
    const auto requests = host->requests();
    // The first request carries the tools and is refused by the template; the second repeats it
    // without them. The refusal is then remembered under the file's name, and the user is told in
    // a line ahead of the reply.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].contains("tools"));
    EXPECT_FALSE(requests[1].contains("tools"));
    EXPECT_TRUE(state->in_no_tools_set("m.gguf"));
}

}  // namespace
}  // namespace corvane
