/*
 * Drives the built-in memory, skills and time tools through route_tool_call and checks both the
 * answer and the files left behind. SetUp creates an agent on disk and fills the context, then
 * collects the tools on offer, which the router consults before it runs anything. Permissions are
 * read from the agent entry handed over with each call, so a test can change that entry between
 * two calls. Time zones are set through the environment for the length of a test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/connectors/builtin_tools.hpp"
#include "core/team/agents.hpp"
#include "core/tools/builtin_defs.hpp"
#include "core/tools/routing.hpp"
#include "core/tools/time_tools.hpp"
#include "core/tools/mcp_fixture.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The memory, skills and time groups through the router, as an agent's turn calls them.
class MemoryTimeTools : public test::ToolsTest {
protected:
    std::shared_ptr<AppPaths> paths = std::make_shared<AppPaths>(AppPaths{tmp / "account", tmp / "data"});
    AgentEntry agent;
    std::vector<ToolDef> offered;

    void SetUp() override {
        create_dirs(paths->account_dir / "agents");
        ctx->app_paths = paths;
        ctx->account_dir = paths->account_dir;
        // The context is completed before builtin_tool_group reads it below for the groups to
        // offer.
        ctx->more_tools = connector_tool_sets();
        AgentSpec spec;
        spec.name = "Ada Lovelace";
        // Grants the one skill that the loading test may read. The time group is not granted here
        // and its calls still run, because the router goes by the offered list.
        spec.tools = {"skill:notes"};
        agent = create_agent(*paths, "ada", spec);
        offered = builtin_tool_group(*ctx, "memory");
        for (auto& t : builtin_tool_group(*ctx, "time")) offered.push_back(t);
        offered.push_back(skills_load_tool());
    }

    ToolResult call(const std::string& name, json args = json::object()) {
        return io.run(route_tool_call(name, std::move(args), offered, hub, ctx, agent, pool));
    }
    std::string memory() { return read_file(agent.dir / "memory.md"); }
    // Optional, so that a file that was never written can be told from an empty one.
    std::optional<std::string> team_memory() { return read_file_if_exists(paths->account_dir / "team-memory.md"); }
};

TEST_F(MemoryTimeTools, RememberAppendsOneLinePerFact) {
    EXPECT_EQ(call("builtin__memory__remember", {{"fact", "likes tea"}}), (ToolResult{"saved to your memory", false}));
    EXPECT_EQ(call("builtin__memory__remember", {{"fact", 42}}), (ToolResult{"saved to your memory", false}));
    // An ill-typed fact reads as the empty text; the memory module drops trailing blanks of a line.
    EXPECT_EQ(memory(), "- likes tea\n-\n");
}

TEST_F(MemoryTimeTools, TeamMemoryOnlyForAgentsAllowedToWriteIt) {
    // The tool is on offer but refused when called, and the refusal leaves no file behind. It
    // names the agent by its id, ada, while the saved line further down carries the display name.
    EXPECT_EQ(call("builtin__memory__remember_team", {{"fact", "office closes at 6"}}),
              (ToolResult{"agent ada may not write team memory", true}));
    EXPECT_EQ(team_memory(), std::nullopt);

    // Changed in the entry only, not on disk: the next call already obeys it.
    agent.spec.can_write_team_memory = true;
    EXPECT_EQ(call("builtin__memory__remember_team", {{"fact", "office closes at 6"}}),
              (ToolResult{"saved to team memory", false}));
    EXPECT_EQ(team_memory(), "- [Ada Lovelace] office closes at 6\n");
}

TEST_F(MemoryTimeTools, MemoryThatCannotBeWrittenIsTheError) {
    // With its folder gone the agent's memory file cannot be created. The wording of the error is
    // left open; it only must not be empty.
    fs::remove_all(agent.dir);
    ToolResult r = call("builtin__memory__remember", {{"fact", "x"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_FALSE(r.text.empty());
}

TEST_F(MemoryTimeTools, SkillsLoadGivesOnlyGrantedSkills) {
    // Both skills exist on disk, so the refusal of "secret" comes from the missing grant. Its
    // wording is the same as for a name that does not exist.
    for (const char* name : {"notes", "secret"}) {
        fs::path dir = paths->account_dir / "skills" / name;
        create_dirs(dir);
        write_file(dir / "SKILL.md", std::string("---\nname: ") + name + "\ndescription: d\n---\nsteps of " + name + "\n");
    }
    ToolResult granted = call("builtin__skills__load", {{"name", "notes"}});
    EXPECT_FALSE(granted.is_error);
    EXPECT_NE(granted.text.find("steps of notes"), std::string::npos);
    EXPECT_EQ(call("builtin__skills__load", {{"name", "secret"}}),
              (ToolResult{"no skill named 'secret' is available to this agent", true}));
    EXPECT_EQ(call("builtin__skills__load"), (ToolResult{"no skill named '' is available to this agent", true}));
}

TEST_F(MemoryTimeTools, NowTellsUtcAndLocalTime) {
    // A fixed offset lets the test check the local line without knowing the current time.
    test::ScopedEnv zone("TZ", "America/Sao_Paulo");  // UTC-3 all year
    ToolResult r = call("builtin__time__now", {{"ignored", true}});
    ASSERT_FALSE(r.is_error);
    auto nl = r.text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(r.text.starts_with("utc: "));
    EXPECT_TRUE(r.text.substr(0, nl).ends_with("+00:00"));
    EXPECT_TRUE(r.text.substr(nl + 1).starts_with("local: "));
    EXPECT_TRUE(r.text.ends_with("-03:00"));

    // One moment, written both ways with the fewest fraction digits.
    SysTime t = *parse_rfc3339("2026-11-21T02:30:00.120+00:00");
    // Three hours back from 02:30 crosses midnight, so the local date is the day before. The
    // fraction keeps three digits in both lines, and the whole second below has none.
    EXPECT_EQ(time_now_text(t), "utc: 2026-11-21T02:30:00.120+00:00\nlocal: 2026-11-20T23:30:00.120-03:00");
    // The zone is looked up at each call, so the new value counts at once: 02:30 plus 5:30 is
    // 08:00 on the same day.
    test::ScopedEnv east("TZ", "Asia/Kolkata");
    EXPECT_EQ(time_now_text(*parse_rfc3339("2026-11-21T02:30:00+00:00")),
              "utc: 2026-11-21T02:30:00+00:00\nlocal: 2026-11-21T08:00:00+05:30");
}

TEST_F(MemoryTimeTools, CalendarToolsAnswerWithoutAnyCalendar) {
    const json span{{"from", "2026-11-21"}, {"to", "2026-11-21"}};
    EXPECT_EQ(call("builtin__time__calendar_events", span),
              (ToolResult{"No calendar is connected yet. Connect one under Settings › Calendar.", true}));
    EXPECT_EQ(call("builtin__time__calendar_add", {{"title", "x"}, {"start", "2026-11-21"}}),
              (ToolResult{"No calendar is connected yet. Connect one under Settings › Calendar.", true}));
    // The title is checked before the calendars, so an empty request hears about the title even
    // though nothing is connected.
    EXPECT_EQ(call("builtin__time__calendar_add", json::object()), (ToolResult{"The entry needs a title.", true}));
}

}  // namespace
}  // namespace corvane
