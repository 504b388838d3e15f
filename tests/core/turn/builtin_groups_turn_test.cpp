// The memory, skills and time tools answered through a whole turn against the local model stand-in:
// offered by the grants, carried out by run_builtin_tool, their results given back to the model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/state/state.hpp"
#include "core/turn/turn.hpp"
#include "core/turn/turn_fixture.hpp"
#include "support/fake_model_services.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using test::FakeCall;
using test::openai_answer;
using test::read_all_events;

class BuiltinGroupsTurn : public test::TurnFixture {};

TEST_F(BuiltinGroupsTurn, MemorySkillsAndTimeAnswerThroughTheLoop) {
    test::FakeOpenAi openai;
    add_provider("fake", openai.base_url());
    const fs::path skill = paths.account_dir / "skills" / "notes";
    create_dirs(skill);
    write_file(skill / "SKILL.md", "---\nname: notes\ndescription: how to take notes\n---\nSteps of notes.\n");
    // The skill is granted by its own name, "skill:notes", yet it is reached through
    // builtin__skills__load. Writing team memory has its own flag beside the builtin:memory grant.
    AgentEntry ann = add_agent("ann", "Ann", "Helper", [](AgentSpec& s) {
        s.tools = {"builtin:memory", "builtin:time", "skill:notes"};
        s.can_write_team_memory = true;
    });
    // Provider, skill and agent are written before this call; engine is used only after it.
    load();
    const std::string chat = engine->chat_store.create_session("ann", std::nullopt, "New chat", {"fake", "gpt-test"}).id;

    openai.chat(openai_answer({}, {FakeCall{"m", "builtin__memory__remember", R"({"fact":"likes tea"})"},
                                   FakeCall{"t", "builtin__memory__remember_team", R"({"fact":"office closes at 6"})"},
                                   FakeCall{"n", "builtin__time__now"},
                                   FakeCall{"s", "builtin__skills__load", R"({"name":"notes"})"}}));
    openai.chat(openai_answer({"Noted."}));
    std::vector<std::string> none;
    // The inner run() starts the turn and yields its event source; the outer one reads that to the
    // end.
    const auto events = runtime.run(read_all_events(runtime.run(run_agent_on_chat(engine, runtime.blocking, chat, "remember", none))));

    // Keyed by call id, so the checks don't depend on the order of the results. A repeated id
    // would leave fewer than four entries.
    std::map<std::string, json> results;
    for (const auto& e : events)
        if (e["type"] == "tool_result") results[e["id"]] = e;
    ASSERT_EQ(results.size(), 4u);
    for (const auto& [id, result] : results) EXPECT_EQ(result["is_error"], false) << result;
    EXPECT_EQ(results["m"]["output"], "saved to your memory");
    EXPECT_EQ(results["t"]["output"], "saved to team memory");
    EXPECT_TRUE(results["n"]["output"].get<std::string>().starts_with("utc: "));
    EXPECT_NE(results["s"]["output"].get<std::string>().find("Steps of notes."), std::string::npos);
    EXPECT_EQ(read_file(ann.dir / "memory.md"), "- likes tea\n");
    // The team file is shared, so its line carries the agent's display name; the agent's own
    // memory.md holds the bare fact.
    EXPECT_EQ(read_file(paths.account_dir / "team-memory.md"), "- [Ann] office closes at 6\n");

    // The results go back to the model in the next request.
    const json second = json::parse(openai.chat_requests().at(1).body)["messages"];
    // Three messages come before this one, the first tool result; tool_call_id ties it to call
    // "m".
    EXPECT_EQ(second[3], (json{{"content", "saved to your memory"}, {"role", "tool"}, {"tool_call_id", "m"}}));
    EXPECT_EQ(events.back()["type"], "done");
}

}  // namespace
}  // namespace corvane
