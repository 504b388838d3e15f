// The model of a new chat, whether an agent may use a model, display names and unreachable errors.
#include <gtest/gtest.h>

#include "core/common/error.hpp"
#include "core/config/defaults.hpp"
#include "core/team/projects.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using test::error_of;

TEST(ModelChoice, UnreachableMarkers) {
    // Markers are found anywhere in the text: "code 15020" matches through the "502" inside it.
    for (const char* text : {"503", "Service Unavailable", "error sending request for url", "disconnected", "DNS failure",
                             "code 15020", "provider 'x' is not enabled"})
        EXPECT_TRUE(is_unreachable_error(text)) << text;
    // The same wording as the last marker above, so a disabled provider is treated as an
    // unreachable one.
    EXPECT_STREQ(provider_disabled_error("openai").what(), "provider 'openai' is not enabled");
    for (const char* text : {"401 Unauthorized: invalid key", "model not found"}) EXPECT_FALSE(is_unreachable_error(text)) << text;
}

class NewChats : public test::TurnFixture {
protected:
    void SetUp() override {
        TurnFixture::SetUp();
        add_provider("fake", openai.base_url());
        add_provider("near", openai.base_url(), Locality::local);
        load();
    }
    Session open(const std::string& agent, std::optional<std::string> project = {}, std::optional<std::string> title = {},
                 std::optional<ModelRef> model = {}) {
        return runtime.run(open_new_chat(engine, *runtime.blocking, agent, project, title, model));
    }
    // Gives the text of the refusal, or "(no error)" when the agent may use the model.
    std::string refusal(const std::string& agent, ModelRef model) {
        return error_of([&] { runtime.run(agent_may_use_model(engine, *runtime.blocking, agent, model)); });
    }
    // SetUp() runs after construction, so this server exists by the time its address is read
    // there.
    test::FakeOpenAi openai;
};

// The order is the caller's model, the project's default or, outside a project, the agent's, then
// the list in the settings, then the built-in model. Agents are added after load() and are still
// found.
TEST_F(NewChats, ModelFromCallerProjectAgentChoicesSettingOrBuiltIn) {
    AgentEntry ann = add_agent("ann", "Ann", "", [](AgentSpec& s) { s.default_model = "fake/agent-model"; });
    add_agent("bob", "Bob");
    ProjectSpec spec;
    spec.name = "P";
    // Without a "/" this can't be split into provider and model.
    spec.default_model = "no-slash";
    create_project(ann, "P", spec);

    EXPECT_EQ(open("ann", {}, {}, ModelRef{"fake", "given"}).model, (ModelRef{"fake", "given"}));
    EXPECT_EQ(open("ann").model, (ModelRef{"fake", "agent-model"}));
    const Session bob = open("bob");
    // Bob has no default and no settings are saved yet, so the built-in model is left, though this
    // fixture adds no such provider.
    EXPECT_EQ(bob.model, (ModelRef{"anthropic", "claude-sonnet-4-5"}));
    EXPECT_EQ(bob.title, "New chat");
    // An empty title is kept as given; "New chat" stands in only when there is no title.
    EXPECT_EQ(open("bob", {}, std::string()).title, "");

    Defaults defaults;
    // The first entry names a provider that doesn't exist and is passed over, so near/first is
    // taken; fake/second isn't reached.
    defaults.all = {"nowhere/x", "near/first", "fake/second"};
    save_defaults(defaults, paths.account_dir);
    // A project default without "/" counts as none, and the agent's own default is then not tried.
    const Session in_project = open("ann", std::string("P"));
    EXPECT_EQ(in_project.model, (ModelRef{"near", "first"}));
    // The chat stores the project's id, "p", not the name "P" it was opened with.
    EXPECT_EQ(in_project.project, "p");
    EXPECT_EQ(error_of([&] { open("ann", std::string("nothing")); }), "no such project: nothing");
    EXPECT_EQ(error_of([&] { open("nobody"); }), "no such agent: nobody");
}

TEST_F(NewChats, AllowedModelsAndLocality) {
    add_agent("pro", "Pro", "", [](AgentSpec& s) { s.allowed_models = {"fake/*"}; });
    add_agent("home", "Home", "", [](AgentSpec& s) { s.locality = Locality::local; });
    EXPECT_EQ(refusal("pro", {"fake", "any"}), "(no error)");
    EXPECT_EQ(refusal("pro", {"fakeish", "m"}), "agent 'Pro' is not allowed to use model fakeish/m");
    EXPECT_EQ(refusal("home", {"near", "m"}), "(no error)");
    EXPECT_EQ(refusal("home", {"fake", "m"}), "agent 'Home' is marked local-only; fake/m runs in the cloud");
    // A provider that isn't known can't be shown to be local, so it counts as cloud.
    EXPECT_EQ(refusal("home", {"unknown", "m"}), "agent 'Home' is marked local-only; unknown/m runs in the cloud");
    // The check also covers a model nobody chose: the built-in one runs in the cloud, so this
    // agent can't open a chat without naming a local model.
    EXPECT_EQ(error_of([&] { open("home"); }),
              "agent 'Home' is marked local-only; anthropic/claude-sonnet-4-5 runs in the cloud");
}

// The display name is the part after the slash, so "ends/" gives an empty name.
TEST_F(NewChats, DisplayNamesFromTheModelListOrTheName) {
    openai.models({"maker/model-x"});
    EXPECT_EQ(runtime.run(describe_model(engine, {"fake", "maker/model-x"})), "model-x");
    EXPECT_EQ(runtime.run(describe_model(engine, {"fake", "ends/"})), "");
    // A list that never comes is not waited for.
    openai.models(test::FakeReply::hang());
    EXPECT_EQ(runtime.run(describe_model(engine, {"fake", "maker/plain"})), "plain");
}

TEST_F(NewChats, AListSlowerThanTheWaitRunsOnByItself) {
    // The listing goes on after the 2 s wait has given up, and must still own what it touches when
    // its answer comes (an address sanitizer build catches it otherwise).
    test::FakeReply slow = test::FakeReply::json(200, test::openai_model_list({"maker/plain"}));
    // Half a second longer than the wait, so the answer arrives when describe_model() has already
    // returned.
    slow.first_delay = std::chrono::milliseconds(2500);
    openai.models(slow);
    EXPECT_EQ(runtime.run(describe_model(engine, {"fake", "maker/plain"})), "plain");
    // Holds the test open until the late answer has begun; ending sooner would skip the moment
    // this test is about.
    EXPECT_TRUE(test::eventually([&] { return openai.server.last_first_byte().has_value(); }, std::chrono::seconds(10)));
    openai.models({"maker/plain"});
    // A further call still works after the late answer has come in.
    EXPECT_EQ(runtime.run(describe_model(engine, {"fake", "maker/plain"})), "plain");
}

}  // namespace
}  // namespace corvane
