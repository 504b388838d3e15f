// This computer's default-model choices judged against the registry, and the model of a new chat.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/common/blocking.hpp"
#include "core/config/config_file.hpp"
#include "core/config/defaults.hpp"
#include "core/engine/default_choices.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::run_async;

// An account folder and its engine state.
struct DefaultChoicesOf : ::testing::Test {
    TempDir dir;
    // Members are initialised in the order they are declared, so dir has to stay above paths,
    // which reads it.
    AppPaths paths = resolve_data_folder(dir.path());
    BlockingPool pool{2};
};

TEST(DefaultChoices, EachChoiceIsJudged) {
    ProviderRegistry registry;
    // Null providers are enough, because judging looks for the name before the slash and needs no
    // working service.
    registry["local"] = nullptr;
    registry["openai"] = nullptr;
    struct Case {
        std::string choice;
        std::optional<ModelRef> model;
        std::string why;
    };
    // "@me/" names the asking computer and is dropped, leaving "local" and "small.gguf". The model
    // name itself is not looked up anywhere.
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

    const std::string node_id = engine->config.read_blocking()->node.id;
    Defaults defaults;
    defaults.all = {"local/a"};
    // A list under this computer's own id takes the place of the general one: "local/a" does not
    // appear and two choices remain.
    defaults.devices[node_id] = {"nowhere/b", "local/c"};
    save_defaults(defaults, paths.account_dir);
    auto choices = run_async(load_default_choices(engine, pool));
    ASSERT_EQ(choices.size(), 2u);
    // An unusable choice stays in the result with its reason instead of being dropped.
    EXPECT_EQ(choices[0].why, "its service is not set up on this device");
    EXPECT_EQ(choices[1].model, (ModelRef{"local", "c"}));
}

TEST_F(DefaultChoicesOf, NewChatModelFallsBackFromChoicesToTheSettingToTheBuiltInDefault) {
    auto engine = load_engine(paths);
    // Nothing has been chosen or set yet, so the built-in model is the answer.
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));

    const auto set_default_model = [&](std::optional<std::string> model) {
        AppConfig c = *engine->config.read_blocking();
        c.default_model = std::move(model);
        // The change goes to disk first and reaches the engine through the reload; the copy taken
        // above leaves the live settings alone.
        save_app_config(c, paths);
        run_async(reload_engine_settings(engine, pool));
    };
    set_default_model("no-slash");
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"anthropic", "claude-sonnet-4-5"}));
    // The split is at the first slash, so the model name may contain more of them.
    set_default_model("openai/gpt-x/mini");
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"openai", "gpt-x/mini"}));

    Defaults defaults;
    // "nowhere/b" has no service here and is skipped; "local/c" then wins over the setting made
    // above. No reload is needed, as the list is read when the question is asked.
    defaults.all = {"nowhere/b", "local/c"};
    save_defaults(defaults, paths.account_dir);
    EXPECT_EQ(run_async(default_model_for_new_chat(engine, pool)), (ModelRef{"local", "c"}));
}

TEST(DefaultChoiceRules, ModelsInUseAsReferences) {
    // Provider and model are joined with a slash, the same form that the choices use.
    EXPECT_EQ(model_refs_in_use({{"local", "m.gguf"}, {"openai", "gpt-4o"}}),
              (std::vector<std::string>{"local/m.gguf", "openai/gpt-4o"}));
    EXPECT_TRUE(model_refs_in_use({}).empty());
}

}  // namespace
}  // namespace corvane
