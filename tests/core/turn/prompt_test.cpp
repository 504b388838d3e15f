// The system prompt's sections and the tool list of a turn.
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/team/memory.hpp"
#include "core/team/projects.hpp"
#include "core/turn/prompt.hpp"
#include "core/turn/turn_fixture.hpp"

namespace corvane {
namespace {

// Builds tools with a name and an empty schema, which is enough here because the tested functions
// tell tools apart by name.
std::vector<ToolDef> named(std::vector<std::string> names) {
    std::vector<ToolDef> out;
    for (auto& n : names) out.push_back(ToolDef{std::move(n), "", nlohmann::json::object()});
    return out;
}

// The shared ending of the tools section. It starts with a full stop because it follows either the
// list of abilities or, when there are none to list, the opening sentence.
const std::string kActOnly =
    ". Act only through a tool call, then report what the tool returned. Never say you did something you did not do "
    "with a tool, and never say you lack a tool you have.";

TEST(SystemPrompt, SectionsFollowTheTurn) {
    const std::vector<TurnParticipant> one{{"a", "Ann", "Helper"}};
    const std::vector<TurnParticipant> two{{"a", "Ann", "Helper"}, {"b", "Bob", ""}};
    const auto files_and_web = named({"builtin__files__read_file", "builtin__browser__fetch", "builtin__shell__run"});
    // None of these three adds an ability to the tools section, so its opening sentence runs
    // straight into kActOnly.
    const auto quiet = named({"builtin__time__now", "builtin__memory__remember", "builtin__ask__choices"});

    // With no summary, one participant, both flags off and no tools, no section is added and the
    // base text comes back unchanged.
    EXPECT_EQ(turn_system_prompt("BASE", std::nullopt, one, "Ann", false, false, {}), "BASE");
    // Each of the three tools adds one clause, joined by "; ". An empty base still leaves the
    // blank lines that open the first section.
    EXPECT_EQ(turn_system_prompt("", std::nullopt, one, "Ann", false, false, files_and_web),
              "\n\n# Questions\nWhen you truly need the person to choose between a few options before you can go on, ask "
              "with builtin__ask__choices instead of writing the options out. Otherwise just answer."
              "\n\n# Your tools\nYou have working tools and should call them whenever a request needs them: you can read "
              "and write files in the folders you were given; read web pages; run commands on this computer" + kActOnly);
    EXPECT_TRUE(turn_system_prompt("", std::nullopt, one, "Ann", false, false, quiet)
                    .ends_with("# Your tools\nYou have working tools and should call them whenever a request needs them" + kActOnly));

    // The two flags are office first, then interview. Here only interview is on, there is a
    // summary and two agents take part, so the sections appear in the order base, summary, agents,
    // interview.
    const std::string both = turn_system_prompt("B", "The story.", two, "Bob", false, true, {});
    EXPECT_TRUE(both.starts_with("B\n\n# Earlier in this chat\nThe conversation before the messages below was summarised, "
                                 "and the summary stands for it:\n\nThe story.\n\n# Several agents in this chat\nThe "
                                 "person is talking with Ann (Helper), Bob in one chat. You are Bob. A message marked"));
    // Without tools the interview is closed in words; the next check has question tools on offer
    // and expects builtin__ask__done to be named instead.
    EXPECT_TRUE(both.ends_with("\n\n# Interview mode is on\nThe person switched on interview mode for this chat. Ask one "
                               "question at a time as a short numbered list of two to four choices, your recommended "
                               "choice first; they answer with a number or their own words. When you have what you "
                               "need, say the interview is done and carry on."));
    EXPECT_NE(turn_system_prompt("", std::nullopt, one, "Ann", false, true, quiet).find("call builtin__ask__done"), std::string::npos);

    // Both flags are on, and the office wins: its section appears and the interview one is left
    // out.
    const std::string office = turn_system_prompt("", std::nullopt, one, "Ann", true, true,
                                                  named({"builtin__files__read_file", "builtin__office__hand"}));
    EXPECT_TRUE(office.starts_with("\n\n# You are answering in the VR Office\n"));
    EXPECT_EQ(office.find("# Interview"), std::string::npos);
    EXPECT_NE(office.find(": you can read and write files in the folders you were given; hand the person documents, play "
                          "videos and put things on the screens in the VR Office. Act only"),
              std::string::npos);
}

// Filters the list in place and keeps the order of what stays. Reading files survives while
// writing them does not, and the shell and MCP tools go too.
TEST(ToolList, OfficeChatsKeepFiveBaseTools) {
    auto tools = named({"builtin__shell__run", "builtin__files__read_file", "mcp__s__t", "builtin__time__now",
                        "builtin__files__write_file", "builtin__skills__load"});
    retain_office_base_tools(tools);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"builtin__files__read_file", "builtin__time__now", "builtin__skills__load"}));
}

class PromptBase : public test::TurnFixture {};

TEST_F(PromptBase, InstructionsMemoryProjectSkillsAndNotes) {
    // Ann may not read the team memory, and the empty last argument gives her no instructions; Bob
    // has the default access and "Be Bob.".
    AgentEntry ann = add_agent("ann", "Ann", "", [](AgentSpec& s) { s.can_read_team_memory = false; }, "");
    AgentEntry bob = add_agent("bob", "Bob", "", {}, "Be Bob.");
    write_agent_memory(ann, "  likes tea \n");
    write_file(paths.account_dir / "team-memory.md", "team fact");
    ProjectSpec spec;
    spec.name = "Garden";
    // Each project belongs to one agent: Garden to Bob and Blank to Ann.
    create_project(bob, "Garden", spec, "Water daily.");
    spec.name = "Blank";
    create_project(ann, "Blank", spec, "   ");
    load();

    Session chat;
    // Her memory is inserted untrimmed, spaces and newline included. The team memory file exists,
    // yet no section for it appears because her spec forbids it.
    EXPECT_EQ(project_prompt_section(*engine, ann, chat, {}), "\n\n# Your memory (persists across chats)\n  likes tea \n");
    chat.project = "Garden";
    // The order is instructions, team memory, project, then one list line per note. Bob has no
    // memory of his own, so that heading is missing.
    EXPECT_EQ(project_prompt_section(*engine, bob, chat, {"MCP server 'x' is not reachable: down"}),
              "Be Bob.\n\n# Team memory (shared)\nteam fact\n\n# Project: Garden\nWater daily.\n\n# Tool notes\n- MCP server "
              "'x' is not reachable: down\n");
    EXPECT_EQ(project_prompt_section(*engine, ann, chat, {}).find("# Project"), std::string::npos);  // not Ann's project
    // This project is Ann's, but its instructions are only spaces, so even the heading is dropped.
    chat.project = "Blank";
    EXPECT_EQ(project_prompt_section(*engine, ann, chat, {}).find("# Project"), std::string::npos);
}

}  // namespace
}  // namespace corvane
