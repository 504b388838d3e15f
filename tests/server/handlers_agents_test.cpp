// The agent-name check the agents API applies when an agent is made or renamed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/assembly/state_assembly.hpp"
#include "core/common/error.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "server/api/handlers/agents.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

json body_of(const http::Response& r) { return json::parse(r.body); }

TEST(HandlerAgents, NameCheck) {
    TempDir dir;
    auto engine = load_engine(resolve_data_folder(dir.path()));

    AgentSpec spec;
    spec.name = " scout ";
    create_agent(engine->app_paths, "scout", spec);

    try {
        check_agent_name(*engine, " \u00a0 ", std::nullopt);
        ADD_FAILURE() << "a blank name was let through";
    } catch (const Error& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_STREQ(e.what(), "Give the agent a name.");
    }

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

}  // namespace
}  // namespace corvane
