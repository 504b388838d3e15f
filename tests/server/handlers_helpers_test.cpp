// The small helpers handlers share: agent-name check, key-test wording, lossy decoding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/team/agents.hpp"
#include "core/engine/engine.hpp"
#include "core/providers/provider.hpp"
#include "server/api/handlers/helpers.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Calls the handler helpers directly, with no node running, and checks the replies they build. The
// name check gives a reply when it refuses and no value when the name may be used, so the tests
// assert the optional before reading it. The provider helper turns an error text or a list of
// models into a 200 reply whose ok member tells the outcome. Bodies parsed here are compared as
// JSON, so member order plays no part.
json body_of(const http::Response& r) { return json::parse(r.body); }

TEST(HandlerHelpers, AgentNames) {
    TempDir dir;
    auto engine = load_engine(resolve_data_folder(dir.path()));

    AgentSpec spec;
    // The name has spaces around it, yet the refusal below quotes it as “scout” without them.
    spec.name = " scout ";
    create_agent(engine->app_paths, "scout", spec);

    // U+00A0 counts as blank just like plain spaces, so nothing is left of this name and the
    // answer is 400.
    auto blank = check_agent_name(*engine, " \u00a0 ", std::nullopt);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 400);
    EXPECT_EQ(blank->body, R"({"error":"Give the agent a name."})");

    auto taken = check_agent_name(*engine, "  SCOUT\t", std::nullopt);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 409);
    EXPECT_EQ(body_of(*taken),
              (json{{"error",
                     "You already have an agent named \u201cscout\u201d. Choose a different name, or edit scout instead."},
                    {"slug", "scout"}}));
    // The agent itself may take its own name in other letters; others are free.
    EXPECT_EQ(check_agent_name(*engine, "Scout", std::string("scout")), std::nullopt);
    EXPECT_EQ(check_agent_name(*engine, "Ranger", std::nullopt), std::nullopt);
    // Full Unicode lower-casing: "ÉCLAIR" meets "éclair".
    spec.name = "éclair";
    create_agent(engine->app_paths, "eclair", spec);
    EXPECT_TRUE(check_agent_name(*engine, "\u00c9CLAIR", std::nullopt));
}

TEST(HandlerHelpers, KeyTestWording) {
    struct Case {
        std::string error;
        std::string sentence;
    };
    // The 403 row finds "WorkSpace" in any letter case, but the same word after 500 gets the
    // general refusal. Texts with no status at all can still mean an unreachable service, and "40"
    // is too short to match a status.
    const Case cases[] = {
        {"403 Forbidden {\"error\":\"WorkSpace required\"}",
         "This key is for a whole organization. Add the workspace ID under Advanced, or make a key for one workspace "
         "(Default is fine)."},
        {"401 Unauthorized bad key", "The key was refused. Check the API key."},
        {"404 Not Found", "Nothing answers at that address. Check the address under Advanced."},
        {"429 Too Many Requests", "The service says too many requests or no credit left on this key."},
        {"error sending request: DNS lookup failed", "The service could not be reached. Check the internet connection."},
        {"operation timed out", "The service could not be reached. Check the internet connection."},
        {"500 workspace broken", "The service refused the test."},
        {"40", "The service refused the test."},
    };
    for (const auto& c : cases) {
        auto r = friendly_provider_error(c.error);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body_of(r), (json{{"detail", c.error}, {"error", c.sentence}, {"ok", false}})) << c.error;
    }
    // A model is listed by its label when it has one, else by its model name, here "m-2".
    ProviderModel named = make_provider_model("p", "m-1", Locality::cloud);
    named.label = "Model One";
    ProviderModel plain = make_provider_model("p", "m-2", Locality::cloud);
    EXPECT_EQ(body_of(friendly_provider_error(std::vector<ProviderModel>{named, plain})),
              (json{{"models", {"Model One", "m-2"}}, {"ok", true}}));
    // An answer with no models counts as a failed test, although the service was reached.
    EXPECT_EQ(body_of(friendly_provider_error(std::vector<ProviderModel>{})),
              (json{{"error", "The service answered but offered no models to this key."}, {"ok", false}}));
}

}  // namespace
}  // namespace corvane
