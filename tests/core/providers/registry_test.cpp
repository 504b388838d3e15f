/*
 * Builds provider registries from hand-made settings and secrets, with fake OpenAI-style servers
 * behind them, and checks what comes out. The settings decide which providers exist and of which
 * class, the secrets decide what key goes out, and the captured log shows what was left out.
 * Listing is checked across several providers at once, where one failure must not spoil the rest.
 * Draft providers are built one at a time, outside a registry, with a key handed in directly.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/providers/anthropic.hpp"
#include "support/run_async.hpp"
#include "core/providers/ollama.hpp"
#include "core/providers/openai.hpp"
#include "core/providers/registry.hpp"
#include "support/captured_log.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using namespace corvane::test;

using test::CapturedLog;

// Takes the lines by value so it can cut their ends in place. Line breaks at the end go, whatever
// the platform's form, while trailing spaces stay and would still show up in a comparison.
std::vector<std::string> trimmed(std::vector<std::string> lines) {
    for (auto& l : lines)
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return lines;
}

// The secret is the name under which a key is looked up in Secrets, not the key itself. Locality
// is cloud for each setting made here, even the one called "local", so a local provider in the
// result cannot come from the setting.
ProviderConfig setting(ProviderKind kind, const std::string& base_url, std::optional<std::string> secret = std::nullopt,
                       bool enabled = true) {
    ProviderConfig c;
    c.kind = kind;
    c.base_url = base_url;
    c.locality = Locality::cloud;
    c.secret = std::move(secret);
    c.enabled = enabled;
    return c;
}

// Both application paths are the same temporary directory, so a model that a test writes below
// "models" there is one the local provider finds.
std::shared_ptr<LocalModelState> local_handle(const TempDir& data) {
    return new_model_runner_state(AppPaths{data.path(), data.path()}, nullptr);
}

// Keeps the registry's own order, which the first test expects to be sorted by id and not the
// order of the settings.
std::vector<std::string> ids(const ProviderRegistry& r) {
    std::vector<std::string> out;
    for (const auto& [id, p] : r) out.push_back(id);
    return out;
}

TEST(ProviderRegistry, BuildsOneProviderPerEnabledSettingWithItsKey) {
    FakeOpenAi fake;
    fake.models({"m"});
    AppConfig config;
    const std::string url = fake.base_url();
    config.providers = {
        {"anth", setting(ProviderKind::anthropic, url, "anth_key")},
        {"disabled", setting(ProviderKind::openai_compat, url, "nope", false)},
        {"missing", setting(ProviderKind::openai_compat, url, "nope")},
        {"nokey", setting(ProviderKind::openai_compat, url)},
        {"emptykey", setting(ProviderKind::openai_compat, url, "empty")},
        {"ollama-missing", setting(ProviderKind::ollama, url, "gone")},
        {"ol", setting(ProviderKind::ollama, url, "anth_key")},
        {"local", setting(ProviderKind::openai_compat, url)},
    };
    // "nope" is not among these names: "Nope" differs in case, and the lookup counts case. So the
    // settings "missing" and "ollama-missing" name keys that are not stored.
    Secrets secrets = {{"anth_key", "sk-ant"}, {"empty", ""}, {"Nope", "case counts"}};

    TempDir data;
    // Has to exist before the build, because the lines checked below are written while the
    // providers are built.
    CapturedLog log;
    ProviderRegistry registry = build_providers(config, secrets, local_handle(data), std::make_shared<ProviderCaches>(),
                                                HttpClient::create(registry_http_options()));
    // Eight settings give five providers: one is disabled and two name a key that is not stored.
    // The disabled one names the missing "nope" too, but leaves no log line.
    EXPECT_EQ(ids(registry), (std::vector<std::string>{"anth", "emptykey", "local", "nokey", "ol"}));
    EXPECT_EQ(trimmed(log.lines()),
              (std::vector<std::string>{
                  "info provider missing: no key stored yet; its models stay out of the picker until one is added",
                  "info provider ollama-missing: no key stored yet; its models stay out of the picker until one is added"}));

    EXPECT_NE(dynamic_cast<const AnthropicProvider*>(registry["anth"].get()), nullptr);
    EXPECT_NE(dynamic_cast<const OllamaProvider*>(registry["ol"].get()), nullptr);
    // The configured "local" is replaced by the built-in one.
    EXPECT_EQ(dynamic_cast<const OpenAiProvider*>(registry["local"].get()), nullptr);
    EXPECT_EQ(registry["local"]->id(), "local");
    EXPECT_EQ(registry["local"]->locality(), Locality::local);

    // No secret: no key at all; an empty secret: an empty key.
    run_async(registry["nokey"]->test());
    // Both providers talk to the same fake server, so the last request has to be read before the
    // next provider sends its own.
    EXPECT_FALSE(fake.server.last_request().header("authorization").has_value());
    run_async(registry["emptykey"]->test());
    EXPECT_TRUE(fake.server.last_request().header("authorization").has_value());

    // The lookup hands out the registry's own shared provider, counts case in ids and gives null
    // for an id that was left out.
    EXPECT_EQ(find_provider(registry, "nokey"), registry["nokey"]);
    EXPECT_EQ(find_provider(registry, "NoKey"), nullptr);
    EXPECT_EQ(find_provider(registry, "missing"), nullptr);
}

TEST(ProviderRegistry, ListsTheModelsOfEveryProviderSkippingFailures) {
    FakeOpenAi good, bad;
    good.models({"y", "x"});
    // The same failing server stands behind two settings. Without a model list of its own, "b-bad"
    // drops out of the result with a debug line.
    bad.models(FakeReply::text(500, "down"));
    AppConfig config;
    config.providers = {
        {"a-good", setting(ProviderKind::openai_compat, good.base_url())},
        {"b-bad", setting(ProviderKind::openai_compat, bad.base_url())},
        {"c-configured", setting(ProviderKind::openai_compat, bad.base_url())},
    };
    // Models named in the settings are taken as they stand: no failure is logged for this
    // provider, and "n2" stays ahead of "n1". Fetched models come out sorted, so "y", "x" turns
    // into "x", "y".
    config.providers["c-configured"].models = {"n2", "n1"};
    TempDir data;
    auto handle = local_handle(data);
    // A model whose template has no tool words, with a picture part.
    GgufBuilder().text("tokenizer.chat_template", "{{ messages[0].content }}").write(data / "models" / "model.gguf");
    // Has the same file name as the model above, which is how the two belong together. It does not
    // appear in the list as a model of its own.
    GgufBuilder().write(data / "models" / "image-parts" / "model.gguf");
    ProviderRegistry registry = build_providers(config, {}, handle, std::make_shared<ProviderCaches>(),
                                                HttpClient::create(registry_http_options()));

    // Starts after the build, so the log holds just what listing the models wrote.
    CapturedLog log;
    auto models = run_async(list_all_models(registry));
    std::vector<std::string> keys;
    for (const auto& m : models) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a-good/x", "a-good/y", "c-configured/n2", "c-configured/n1", "local/model.gguf"}));
    EXPECT_EQ(trimmed(log.lines()), std::vector<std::string>{"debug provider b-bad list_models: b-bad /models: 500 Internal Server Error"});

    EXPECT_TRUE(registry["local"]->sees_images("model.gguf"));
    EXPECT_FALSE(registry["local"]->uses_tools("model.gguf"));
    EXPECT_FALSE(registry["local"]->sees_images("other.gguf"));
}

TEST(ProviderRegistry, DraftProvidersUseOnlyTheGivenKeyAndGiveUp) {
    // The registry's client limits the time to connect but not the whole exchange, while a draft's
    // client ends the whole exchange after 30 seconds.
    EXPECT_EQ(registry_http_options().connect_timeout, std::chrono::seconds(15));
    EXPECT_FALSE(registry_http_options().total_timeout.has_value());
    EXPECT_EQ(draft_http_options().total_timeout, std::chrono::seconds(30));

    FakeOpenAi fake;
    fake.models({"m"});
    // The setting names a stored key, but no secrets are passed to the draft test. The header
    // below shows that the key given with the call is what goes out.
    ProviderConfig draft = setting(ProviderKind::openai_compat, fake.base_url(), "stored_key_name");
    auto models = run_async(test_draft_provider("draft", draft, "sent-with-request", std::make_shared<ProviderCaches>(),
                                                HttpClient::create(draft_http_options())));
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].key, "draft/m");
    EXPECT_EQ(fake.server.last_request().header("authorization"), "Bearer sent-with-request");

    // A service that accepts and never answers: the draft's overall limit ends the test.
    fake.models(FakeReply::hang());
    HttpClientOptions quick = draft_http_options();
    // Shortens the 30 seconds so the test ends quickly; the limit works the same way.
    quick.total_timeout = std::chrono::milliseconds(300);
    auto p = build_draft_provider("draft", draft, std::nullopt, std::make_shared<ProviderCaches>(), HttpClient::create(quick));
    EXPECT_THROW(run_async(p->test()), Error);
}

}  // namespace
}  // namespace corvane
