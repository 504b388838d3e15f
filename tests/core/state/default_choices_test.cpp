// This computer's default-model choices judged against the registry, and the model of a new chat.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/config/config_file.hpp"
#include "core/config/defaults.hpp"
#include "core/state/default_choices.hpp"
#include "support/edit_config.hpp"
#include "support/fake_model_services.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::run_async;

// An account folder and its engine state.
struct DefaultChoicesOf : ::testing::Test {
    // This member comes first because the initializer of paths calls dir.path(), and members are
    // initialized in the order they are declared.
    TempDir dir;
    AppPaths paths = resolve_data_folder(dir.path());
    BlockingPool pool{2};
};

TEST(DefaultChoices, EachChoiceIsJudged) {
    ProviderRegistry registry;
    // Null providers are enough: these cases depend only on which names are keys in the registry,
    // so "local" and "openai" count as set up and "anthropic" does not.
    registry["local"] = nullptr;
    registry["openai"] = nullptr;
    struct Case {
        std::string choice;
        std::optional<ModelRef> model;
        std::string why;
    };
    // The "@" prefix names a computer. "@me/local/small.gguf" matches the node id "me" passed
    // below, so the prefix is dropped and local/small.gguf remains. "@other-node/local/x" is
    // refused although "local" is registered, so the computer alone decides it. In each row either
    // a model is given or a reason, not both.
    const Case cases[] = {
        {"openai/gpt-5", ModelRef{"openai", "gpt-5"}, ""},
        {"@me/local/small.gguf", ModelRef{"local", "small.gguf"}, ""},
        {"no reference", std::nullopt, "the choice could not be read"},
        {"@other-node/local/x", std::nullopt, "its computer is not reachable from this device right now"},
        {"anthropic/claude", std::nullopt, "its service is not set up on this device"},
    };
    for (const auto& c : cases) {
        DefaultChoice judged = judge_default_choice(c.choice, "me", registry);
        EXPECT_EQ(judged.choice, c.choice);
        EXPECT_EQ(judged.model, c.model) << c.choice;
        EXPECT_EQ(judged.why, c.why) << c.choice;
    }
}

TEST_F(DefaultChoicesOf, DefaultChoicesComeFromThisComputersList) {
    auto engine = load_engine(paths);
    EXPECT_TRUE(run_async(load_default_choices(engine, pool)).empty());  // no defaults.json

    // The device list is looked up by node id, so the test must use the id this engine loaded; any
    // other key would leave the device without a list of its own.
    const std::string node_id = engine->config.read_blocking()->node.id;
    Defaults defaults;
    defaults.all = {"local/a"};
    // The device's own list replaces the common one instead of extending it: two choices come
    // back, and local/a is not among them.
    defaults.devices[node_id] = {"nowhere/b", "local/c"};
    save_defaults(defaults, paths.account_dir);
    // The engine is not reloaded after the save, so this call must read defaults.json itself.
    auto choices = run_async(load_default_choices(engine, pool));
    ASSERT_EQ(choices.size(), 2u);
    // An unusable choice keeps its place in the list with its reason, so the caller can show why
    // it was passed over.
    EXPECT_EQ(choices[0].why, "its service is not set up on this device");
    EXPECT_EQ(choices[1].model, (ModelRef{"local", "c"}));
}

TEST_F(DefaultChoicesOf, NewChatModelFallsBackFromChoicesToTheSettingToTheBuiltInDefault) {
    auto engine = load_engine(paths);
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));

    // Changes the setting the way a user's edit would arrive: copy the configuration in force,
    // save it to the file, then reload the engine from that file.
    const auto set_default_model = [&](std::optional<std::string> model) {
        AppConfig c = *engine->config.read_blocking();
        c.default_model = std::move(model);
        save_app_config(c, paths);
        run_async(reload_engine_settings(engine, pool));
    };
    // Without a slash the text names no provider, so the setting is passed over and the built-in
    // default answers.
    set_default_model("no-slash");
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));
    // Only the first slash separates provider from model: "openai/gpt-x/mini" gives "openai" and
    // "gpt-x/mini".
    set_default_model("openai/gpt-x/mini");
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"openai", "gpt-x/mini"}));

    Defaults defaults;
    // The setting still says openai/gpt-x/mini, yet the list wins. Its first entry has no service
    // here and is skipped, so local/c answers.
    defaults.all = {"nowhere/b", "local/c"};
    save_defaults(defaults, paths.account_dir);
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"local", "c"}));
}

// Nothing is chosen, and the only way to a model is a service the person set up: its first model
// answers new chats, and once a chat took it, it stays their model when a service sorting first is
// added.
TEST_F(DefaultChoicesOf, TheFirstWorkingServiceAnswersNewChatsAndStaysTheirModel) {
    test::FakeOpenAi first, later;
    // Listed out of order on purpose: m-a is expected below, so the first model is the first by
    // name, not the first the service sent.
    first.models({"m-b", "m-a"});
    later.models({"x"});
    // The setting names a service that is not set up here: it answers nothing.
    test::edit_config(paths, [](AppConfig& c) {
        c.providers.clear();
        c.default_model = "anthropic/claude-sonnet-4-5";
    });
    test::add_keyed_provider(paths, "zeta", first.base_url());
    auto engine = load_engine(paths);

    auto picked = run_async(model_for_new_chats(engine, {}));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->model, (ModelRef{"zeta", "m-a"}));
    EXPECT_FALSE(picked->settled);
    // After this call the pick stands in the configuration file as "zeta/m-a", which is what keeps
    // it fixed from here on.
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"zeta", "m-a"}));
    EXPECT_EQ(load_app_config(paths).default_model, "zeta/m-a");

    // "alpha" sorts before "zeta", so picking afresh would now give alpha/x; the saved setting
    // must prevent that.
    test::add_keyed_provider(paths, "alpha", later.base_url());
    run_async(reload_engine_settings(engine, pool));
    picked = run_async(model_for_new_chats(engine, {}));
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->model, (ModelRef{"zeta", "m-a"}));
    // Settled now means that the setting itself names a working service, where the earlier answer
    // was only a pick.
    EXPECT_TRUE(picked->settled);
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"zeta", "m-a"}));
}

TEST_F(DefaultChoicesOf, WithoutAnyServiceNoModelAnswersNewChats) {
    // A service that lists nothing and one that fails leave nothing to answer; the setting stays.
    test::FakeOpenAi empty, failing;
    // The vector type is spelled out because models() also takes a FakeReply, as the next line
    // shows, and bare braces would not say which is meant.
    empty.models(std::vector<std::string>{});
    failing.models(test::FakeReply::json(500, "{}"));
    test::edit_config(paths, [](AppConfig& c) {
        c.providers.clear();
        c.default_model = "anthropic/claude-sonnet-4-5";
    });
    test::add_keyed_provider(paths, "empty", empty.base_url());
    test::add_keyed_provider(paths, "failing", failing.base_url());
    auto engine = load_engine(paths);
    // An empty result is the answer for "no model", not an error, even though one of the services
    // replied with status 500.
    EXPECT_FALSE(run_async(model_for_new_chats(engine, {})));
    // This function has a model to return even when no service works. The setting here equals the
    // built-in default, so the file check below is what shows that nothing was overwritten.
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));
    EXPECT_EQ(load_app_config(paths).default_model, "anthropic/claude-sonnet-4-5");
}

TEST(DefaultChoiceRules, ModelsInUseAsReferences) {
    // One "provider/model" text for each pair, in the order given.
    EXPECT_EQ(model_refs_in_use({{"local", "m.gguf"}, {"openai", "gpt-4o"}}),
              (std::vector<std::string>{"local/m.gguf", "openai/gpt-4o"}));
    EXPECT_TRUE(model_refs_in_use({}).empty());
}

}  // namespace
}  // namespace corvane
