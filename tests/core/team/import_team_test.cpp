/*
 * Tests the code that builds, scans and imports a folder of agents, by writing real files into a
 * temporary directory and comparing results, messages and stored files exactly. The fixture holds
 * the team folder, the application paths and one configuration, which its import helper passes by
 * reference, so repeated imports within a test build on each other. The tests go from creating the
 * starter team, through reading names and choosing files, to importing and importing again. The
 * last ones make files unreadable or callbacks throw, to fix what is kept, skipped, logged or left
 * unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/team/agents.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/team/import_team.hpp"
#include "core/config/paths.hpp"
#include "support/captured_log.hpp"
#include "support/error_of.hpp"
#include "support/plain_file_rights.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// The expected starter instructions, byte for byte. The single newline at the end matters: the
// file on disk keeps it, while the imported prompt.md is checked without it.
const char* const kInstructions =
    "# Wren\n\nYou are Wren, the assistant. You keep track of what the person is working on, answer plainly, and "
    "write anything that will be needed again into your working folder.\n\nWhen a file lands in your Inbox folder, "
    "read it and do what it asks; put your answer in the Shared folder.\n";

const char* const kMemories =
    "# Memories\n\nWhat Wren has learned, one line each. The app copies this file in on the first import only; after "
    "that Wren keeps her own memory in the app.\n";

const char* const kReadMe = R"(This folder is a team the app can import (Settings > Agents > Import from a folder, then pick this folder and press Scan).

Each agent is a sub-folder named NAME - Role, for example "WREN - Assistant".
Inside it:
  SYSP - Wren.md      the agent's instructions (any file whose name starts with SYSP and ends with .md)
  Wren_Memories.md    what the agent remembers (any .md file with "memories" in its name; optional)
  Inbox/               a folder the agent watches: a file dropped here starts the agent (optional)
  avatar.png           a picture for the agent (optional; any image with avatar, portrait or headshot in its name)

Folders without " - " in their name, such as Shared, are not agents; every agent may read and write in the whole team folder.

Add an agent by copying the WREN folder, renaming it, and changing the files inside. Then import again: new agents are added, and changed instructions are refreshed.
)";

// These reasons are compared whole with SkippedFolder::why, so a change of wording in the scanner
// has to be made here too.
const char* const kNoSeparator = "its name has no \" - \" between a name and a role, so it counts as a shared folder";
const char* const kNothingBefore = "nothing stands before the \" - \" in its name";
const char* const kNotAName = "the part before \" - \" does not look like a name";
const char* const kNoInstructions =
    "it has no instructions file (any .md file; one named instructions.md or starting with SYSP is taken first)";
const char* const kNoShortName =
    "no short name can be made of the part before \" - \" (it needs a letter or a digit)";
// Expected as the one note of a successful import, whether agents were created or only updated.
const char* const kNote =
    "Instructions were copied from each agent's instructions file; edit that file and import again to refresh. "
    "Memories were copied only into agents that had none yet.";

using test::error_of;

// Gives bare file names in the order list_dir_sorted returns them, so a comparison with a list
// checks the order and the absence of extra entries as well as the names.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::path& p : list_dir_sorted(dir)) names.push_back(p.filename().string());
    return names;
}

// GoogleTest builds a new fixture object for each test, so the folders, the configuration and the
// saved list start fresh and tests can't influence one another.
class TeamFolder : public ::testing::Test {
protected:
    TempDir tmp;
    AppPaths paths;
    fs::path team;
    AppConfig config;
    // A copy of the configuration from each call of the save callback, in call order. Empty means
    // the import never reached its save.
    std::vector<AppConfig> saved;

    void SetUp() override {
        paths.data_dir = tmp / "data";
        paths.account_dir = tmp / "data/accounts/acc";
        create_dirs(paths.account_dir / "agents");
        team = tmp / "team";
        create_dirs(team);
        config.node = {"node-1", "Desk"};
    }

    // An agent sub-folder with the given files (name, content); a name ending in "/" is a folder.
    fs::path agent_folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path dir = team / name;
        create_dirs(dir);
        for (const auto& [file, content] : files) {
            // The slash decides the kind of entry: "Inbox/" makes a folder and its content string
            // is ignored, while "inbox" makes a plain file holding the content.
            if (file.ends_with("/"))
                create_dirs(dir / file);
            else
                write_file(dir / file, content);
        }
        return dir;
    }

    // Reads the team member at the time of the call, so a test may point it at another folder
    // first. The config is changed in place, and no reload callback is given; tests that need a
    // failing callback call import_team_folder directly.
    TeamImportResult import(const Texts& slugs = {}, bool triggers = true, const OptText& model = std::nullopt) {
        return import_team_folder(
            paths, config, [&](const AppConfig& c) { saved.push_back(c); }, nullptr, team.string(), slugs, triggers,
            model);
    }
};

// ---- the starter team ------------------------------------------------------------------------------

TEST_F(TeamFolder, StarterTeamFilesAreExact) {
    const fs::path made = make_starter_team(tmp.str());
    EXPECT_EQ(made, tmp / "My Team");
    // The order is by byte value, where capitals come before small letters; that is why
    // instructions.md stands after Wren_Memories.md in the next check.
    EXPECT_EQ(names_in(made), (std::vector<std::string>{"READ ME FIRST.txt", "Shared", "WREN - Assistant"}));
    EXPECT_EQ(names_in(made / "WREN - Assistant"),
              (std::vector<std::string>{"Inbox", "Wren_Memories.md", "instructions.md"}));
    EXPECT_TRUE(names_in(made / "WREN - Assistant/Inbox").empty());
    EXPECT_TRUE(names_in(made / "Shared").empty());

    EXPECT_EQ(read_file(made / "WREN - Assistant/instructions.md"), kInstructions);
    EXPECT_EQ(read_file(made / "WREN - Assistant/Wren_Memories.md"), kMemories);
    EXPECT_EQ(read_file(made / "READ ME FIRST.txt"), kReadMe);
    // The byte counts are a second check beside the text: if a constant above and the produced
    // file were both edited in the same way, the comparisons would still pass but these would
    // fail.
    EXPECT_EQ(read_file(made / "WREN - Assistant/instructions.md").size(), 281u);
    EXPECT_EQ(read_file(made / "WREN - Assistant/Wren_Memories.md").size(), 153u);
    EXPECT_EQ(read_file(made / "READ ME FIRST.txt").size(), 925u);
}

TEST_F(TeamFolder, StarterTeamRefusals) {
    write_file(tmp / "plain.txt", "x");
    // The message is the given path followed by fixed text, so an empty path leaves it starting
    // with a space.
    EXPECT_EQ(error_of([&] { make_starter_team(""); }), " is not a folder.");
    EXPECT_EQ(error_of([&] { make_starter_team((tmp / "plain.txt").string()); }),
              (tmp / "plain.txt").string() + " is not a folder.");
    EXPECT_EQ(error_of([&] { make_starter_team((tmp / "missing").string()); }),
              (tmp / "missing").string() + " is not a folder.");

    make_starter_team(tmp.str());
    // The edit is a marker: if the refused second call wrote anything over the existing team, the
    // original text would be back.
    write_file(tmp / "My Team/READ ME FIRST.txt", "edited");
    const std::string taken =
        "There is already a folder named My Team in " + tmp.str() + ". Rename it or pick another place.";
    EXPECT_EQ(error_of([&] { make_starter_team(tmp.str()); }), taken);
    EXPECT_EQ(read_file(tmp / "My Team/READ ME FIRST.txt"), "edited");

    // A plain file with the name My Team blocks the place just as a folder does, and the message
    // is the same.
    create_dirs(tmp / "other");
    write_file(tmp / "other/My Team", "a file");
    EXPECT_EQ(error_of([&] { make_starter_team((tmp / "other").string()); }),
              "There is already a folder named My Team in " + (tmp / "other").string() +
                  ". Rename it or pick another place.");
}

TEST_F(TeamFolder, StarterTeamExpandsTheHomeFolder) {
    create_dirs(tmp / "home");
    // Points HOME into the temporary directory, so that "~" resolves there and the test writes
    // nothing to the real home folder.
    ScopedEnv home("HOME", (tmp / "home").string());
    EXPECT_EQ(make_starter_team("~"), tmp / "home/My Team");
    // The error shows the expanded path, not the "~/x" that was passed in.
    EXPECT_EQ(error_of([&] { make_starter_team("~/x"); }), (tmp / "home/x").string() + " is not a folder.");
}

TEST_F(TeamFolder, StarterTeamScansAsOneAgentAndOneSharedFolder) {
    const fs::path made = make_starter_team(tmp.str());
    std::vector<FoundAgent> found = scan_team_folder(paths, made.string());
    ASSERT_EQ(found.size(), 1u);
    const fs::path wren = made / "WREN - Assistant";
    // The positional values are folder, name, role, slug, instructions, memories, inbox, avatar
    // and exists. The name "Wren" comes from "WREN" in the folder name, and exists is false
    // because nothing has been imported yet.
    FoundAgent expected{wren.string(), "Wren", "Assistant", "wren", (wren / "instructions.md").string(),
                        (wren / "Wren_Memories.md").string(), (wren / "Inbox").string(), std::nullopt, false};
    EXPECT_EQ(found[0], expected);
    const std::string json = found_agent_to_json(found[0]).dump();
    // Everything before the first comma is the first key with its value. With keys sorted by name
    // "avatar" would come before "folder", so this holds the output to the order in which the
    // fields are written.
    EXPECT_EQ(json.substr(0, json.find(',')), "{\"folder\":\"" + wren.string() + "\"");
    EXPECT_NE(json.find(R"("avatar":null,"exists":false})"), std::string::npos);

    // READ ME FIRST.txt is missing from the list because only sub-folders are classified, not
    // loose files.
    EXPECT_EQ(classify_team_folder(made.string()), (std::vector<SkippedFolder>{{"Shared", kNoSeparator}}));
    EXPECT_EQ(skipped_folder_to_json({"Shared", "why"}).dump(), R"({"folder":"Shared","why":"why"})");
}

// ---- reading a team folder -------------------------------------------------------------------------

TEST_F(TeamFolder, FolderNameRules) {
    struct Case {
        const char* folder;
        const char* name;  // the agent's name, or nothing when it is passed over
        // Holds the expected role when name is set, and otherwise the reason why the folder is
        // passed over.
        const char* role_or_why;
    };
    // The split is at the first " - ", so "Ops - Team - Lead" gives the name "Ops" and the role
    // "Team - Lead". The number of words alone doesn't decide what looks like a name: three words
    // in capitals pass, three with small letters don't, and two in small letters do. "R2 - " shows
    // that an empty role is accepted, and "Projects-2024" that a hyphen without spaces is no
    // separator.
    const Case cases[] = {
        {"WREN - Assistant", "Wren", "Assistant"},
        {"Dr. Jane Ann Smith - Doctor", nullptr, kNotAName},
        {"JANE ANN SMITH - Doctor", "Jane ann smith", "Doctor"},
        {"Ops - Team - Lead", "Ops", "Team - Lead"},
        {"JEAN-LUC - Captain", "Jean-luc", "Captain"},
        {"mary ann - Cook", "Mary ann", "Cook"},
        {"\xC3\x89MILE - Chef", "\xC3\x89mile", "Chef"},       // ÉMILE
        {"\xC3\x9F" "ig - X", "SSig", "X"},                     // ß upper-cases to two letters
        {"\xC3\xA9mile zola dupont - X", nullptr, kNotAName},   // lower-case letters outside ASCII
        {"R2 - ", "R2", ""},
        {" - Helper", nullptr, kNothingBefore},
        {"\xE6\x97\xA5\xE6\x9C\xAC - Helper", "\xE6\x97\xA5\xE6\x9C\xAC", "Helper"},  // 日本
        {"-- - Dashes", nullptr, kNoShortName},
        {"Shared", nullptr, kNoSeparator},
        {"Projects-2024", nullptr, kNoSeparator},
        {"NOTES - Empty", nullptr, kNoInstructions},
    };
    // NOTES - Empty gets just a README.md, which doesn't count as instructions; the other cases
    // get a valid file, so that their name alone decides the outcome.
    for (const Case& c : cases)
        agent_folder(c.folder, std::string(c.folder) == "NOTES - Empty"
                                   ? std::vector<std::pair<std::string, std::string>>{{"README.md", "x"}}
                                   : std::vector<std::pair<std::string, std::string>>{{"instructions.md", "x"}});
    // This one has a separator and instructions, so the scan returns it, while .hidden has
    // neither. Both stay out of the skipped list.
    agent_folder(".git - Hidden", {{"instructions.md", "x"}});
    agent_folder(".hidden", {});
    write_file(team / "LOOSE - File.md", "a file is not a sub-folder");

    std::vector<FoundAgent> found = scan_team_folder(paths, team.string());
    std::vector<SkippedFolder> skipped = classify_team_folder(team.string());
    for (const Case& c : cases) {
        // A found agent is looked up by its full path, a skipped folder by its bare name, because
        // that is how the two types store the folder.
        auto agent = std::find_if(found.begin(), found.end(), [&](const FoundAgent& f) { return f.folder == (team / c.folder).string(); });
        auto skip = std::find_if(skipped.begin(), skipped.end(), [&](const SkippedFolder& s) { return s.folder == c.folder; });
        if (c.name) {
            // Has to be an ASSERT: going on after a failed lookup would dereference the end
            // iterator.
            ASSERT_NE(agent, found.end()) << c.folder;
            EXPECT_EQ(agent->name, c.name) << c.folder;
            EXPECT_EQ(agent->role, c.role_or_why) << c.folder;
            EXPECT_EQ(skip, skipped.end()) << c.folder;
        } else {
            EXPECT_EQ(agent, found.end()) << c.folder;
            ASSERT_NE(skip, skipped.end()) << c.folder;
            EXPECT_EQ(skip->why, c.role_or_why) << c.folder;
        }
    }
    // Hidden folders are an agent for the scan but never listed as skipped.
    EXPECT_EQ(found.size(), 9u + 1u);
    // Seven cases have no name. With the per-case checks above, the two totals prove that no
    // folder beyond the expected ones turned up in either list.
    EXPECT_EQ(skipped.size(), 7u);
    // The strict comparison checks both that the agents are sorted by path and that no folder is
    // returned twice.
    for (size_t i = 1; i < found.size(); ++i) EXPECT_LT(found[i - 1].folder, found[i].folder);

    // For a missing folder the scan throws, while classify_team_folder below returns an empty
    // list. This message has no full stop at the end, unlike the one from make_starter_team.
    EXPECT_EQ(error_of([&] { scan_team_folder(paths, (team / "nope").string()); }),
              (team / "nope").string() + " is not a folder");
    EXPECT_TRUE(classify_team_folder((team / "nope").string()).empty());
}

TEST_F(TeamFolder, InstructionsFileChoice) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        const char* chosen;
    };
    // The cases give the order of choice: instructions.md first, then a name starting with SYSP,
    // then the first other .md file by name. Case is ignored, so sysp-b.md wins over Notes.MD
    // although N sorts earlier. README.md, memories files, folders such as a.md/ and names that
    // aren't valid UTF-8 are never taken.
    const Case cases[] = {
        {{{"SYSP - X.md", ""}, {"instructions.md", ""}}, "instructions.md"},
        {{{"b.md", ""}, {"a.md", ""}}, "a.md"},
        {{{"README.md", ""}, {"x_memories.md", ""}, {"notes.txt", ""}}, nullptr},
        {{{"Notes.MD", ""}, {"sysp-b.md", ""}}, "sysp-b.md"},
        {{{"a.md", ""}, {"INSTRUCTIONS.MD", ""}}, "INSTRUCTIONS.MD"},
        {{{"a.md/", ""}, {"prompt.md", ""}}, "prompt.md"},
        {{{"bad\xFF.md", ""}}, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The names case0, case1 and so on have no " - ", which does no harm here because
        // find_instructions_file is given the folder directly and doesn't judge its name.
        const fs::path dir = agent_folder("case" + std::to_string(n++), c.files);
        std::optional<fs::path> chosen = find_instructions_file(dir);
        if (c.chosen)
            EXPECT_EQ(chosen, dir / c.chosen) << dir;
        else
            EXPECT_EQ(chosen, std::nullopt) << dir;
    }
    // This check sees the name only, so it can't tell a file from a folder. The bare "md" fails
    // because it has no dot and so no extension.
    for (const char* yes : {"SYSP - Wren.md", "Notes.MD", "prompt.md"}) EXPECT_TRUE(is_instructions_name(yes)) << yes;
    for (const char* no : {"Wren_Memories.md", "README.md", "a.txt", "md"}) EXPECT_FALSE(is_instructions_name(no)) << no;
}

TEST_F(TeamFolder, MemoriesInboxAndPicturePicks) {
    // Where several files match, the expected one is first in byte order: "MY MEMORIES.md"
    // precedes "Memories.MD" because Y is below e, and "Portrait.JPEG" precedes "avatar.gif"
    // because capitals come first.
    agent_folder("A - One", {{"instructions.md", ""}, {"Memories.MD", ""}, {"MY MEMORIES.md", ""}, {"INBOX/", ""},
                             {"avatar.gif", ""}, {"Portrait.JPEG", ""}, {"z_headshot.png", ""}});
    // The names match but each entry is of the wrong kind: folders where files are needed and a
    // file where the inbox folder is needed. All three must come out as nothing.
    agent_folder("B - Two", {{"instructions.md", ""}, {"memories.md/", ""}, {"avatar.png/", ""}, {"inbox", "file"}});
    std::vector<FoundAgent> found = scan_team_folder(paths, team.string());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].memories, (team / "A - One/MY MEMORIES.md").string());
    EXPECT_EQ(found[0].inbox, (team / "A - One/INBOX").string());
    EXPECT_EQ(found[0].avatar, (team / "A - One/Portrait.JPEG").string());
    EXPECT_EQ(found[1].memories, std::nullopt);
    EXPECT_EQ(found[1].inbox, std::nullopt);
    EXPECT_EQ(found[1].avatar, std::nullopt);
}

// ---- importing -------------------------------------------------------------------------------------

TEST_F(TeamFolder, ImportingTheStarterTeamAndImportingAgain) {
    team = make_starter_team(tmp.str());
    const fs::path wren = team / "WREN - Assistant";

    TeamImportResult first = import({}, true, std::string("anthropic/claude"));
    // The positional lists are created, updated, triggers, roots_added, notes and skipped, the
    // same order as the keys in the JSON checked next.
    EXPECT_EQ(first, (TeamImportResult{{"wren"}, {}, {"wren-inbox"}, {team.string()}, {kNote}, {}}));
    EXPECT_EQ(team_import_result_to_json(first).dump(),
              R"({"created":["wren"],"updated":[],"triggers":["wren-inbox"],"roots_added":[")" + team.string() +
                  R"("],"notes":[")" + kNote + R"("],"skipped":[]})");

    AgentEntry agent = load_agent(paths, "wren");
    EXPECT_EQ(agent.spec.name, "Wren");
    EXPECT_EQ(agent.spec.role, "Assistant");
    EXPECT_EQ(agent.spec.default_model, "anthropic/claude");
    EXPECT_EQ(agent.spec.tools, (Texts{"builtin:files", "builtin:memory", "builtin:time", "builtin:browser"}));
    EXPECT_TRUE(agent.spec.can_write_team_memory);
    EXPECT_TRUE(agent.spec.can_read_team_memory);
    // The import appends this to the instructions to tell the agent where its folder is. It is
    // reused after the second import, where it must appear once and not pile up.
    const std::string prompt_tail =
        "\n\n---\nWorking folder on this machine: " + wren.string() +
        "\nYour files, inbox and memories live there; read them with the file tools. The master copy of these "
        "instructions is the SYSP file in that folder.\n";
    // The import trims the instructions before adding the tail, so the newline that ends the
    // constant has to go from the expected text.
    std::string trimmed_instructions = kInstructions;
    trimmed_instructions.pop_back();
    EXPECT_EQ(read_file(agent.dir / "prompt.md"), trimmed_instructions + prompt_tail);
    // The memories, unlike the instructions, are copied untrimmed under a line that names the
    // source file.
    EXPECT_EQ(read_file(agent.dir / "memory.md"),
              "# Imported from " + (wren / "Wren_Memories.md").string() + "\n\n" + kMemories);

    // One save for the whole import, made with the same configuration that is then in memory.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], config);
    EXPECT_EQ(config.tools.roots, (Texts{team.string()}));
    ASSERT_EQ(config.triggers.size(), 1u);
    // Fields not set here keep their defaults, and the whole struct is compared, so the import
    // must leave those at their defaults too.
    TriggerConfig watch;
    watch.id = "wren-inbox";
    watch.kind = TriggerKind::watch;
    watch.agent = "wren";
    watch.path = (wren / "Inbox").string();
    watch.prompt =
        "A new file arrived in your inbox: {{file}}. Read it, do what it asks, and write your reply where your "
        "instructions say.";
    watch.description = "Wren inbox watcher";
    EXPECT_EQ(config.triggers[0], watch);

    // The person changes the agent in the app and the instructions on disk, then imports again.
    AgentSpec changed = agent.spec;
    changed.tools = {"*"};
    changed.default_model = "openai/gpt";
    // Calling create_agent for a slug that exists replaces its settings, which stands in for an
    // edit in the app.
    create_agent(paths, "wren", changed);
    write_agent_memory(agent, "learned things\n");
    // Spaces in front and blank lines at the end show that trimming works on both sides: the
    // prompt must begin with "New instructions." and go straight into the tail.
    write_file(wren / "instructions.md", "  New instructions.\n\n");
    write_file(wren / "avatar.webp", "picture");

    // The model argument is for new agents only, so "ignored/model" must not replace "openai/gpt".
    // The trigger and root lists are empty because both are already in the configuration.
    TeamImportResult second = import({}, true, std::string("ignored/model"));
    EXPECT_EQ(second, (TeamImportResult{{}, {"wren"}, {}, {}, {kNote}, {}}));
    agent = load_agent(paths, "wren");
    EXPECT_EQ(agent.spec.tools, (Texts{"*"}));
    EXPECT_EQ(agent.spec.default_model, "openai/gpt");
    EXPECT_EQ(read_file(agent.dir / "memory.md"), "learned things\n");
    EXPECT_EQ(read_file(agent.dir / "prompt.md"), "New instructions." + prompt_tail);
    EXPECT_EQ(read_file(agent.dir / "avatar.webp"), "picture");
    EXPECT_EQ(config.triggers.size(), 1u);
    EXPECT_EQ(config.tools.roots.size(), 1u);
}

TEST_F(TeamFolder, ARootAlreadySharedInAnotherSpellingIsNotAddedAgain) {
    create_dirs(tmp / "home");
    // HOME is the parent of the team folder here, which makes "~/team" another spelling of it.
    ScopedEnv home("HOME", tmp.str());
    agent_folder("A - One", {{"instructions.md", "x"}});
    for (const std::string& spelled : {std::string("~/team"), team.string() + "/", tmp.str() + "//./team"}) {
        // The roots are set anew for each spelling, so a root added in one round can't hide a
        // failure in the next. The unrelated first entry shows that the match is also found
        // further down the list.
        config.tools.roots = {"/elsewhere", spelled};
        EXPECT_TRUE(import().roots_added.empty()) << spelled;
        EXPECT_EQ(config.tools.roots.size(), 2u);
    }
    // The path team2 begins with the text of the team path but is another folder, so comparing by
    // prefix would wrongly treat the team as already shared.
    config.tools.roots = {tmp.str() + "/team2"};
    EXPECT_EQ(import().roots_added, (Texts{team.string()}));
}

TEST_F(TeamFolder, PictureIsStoredWithALowerCaseExtensionReplacingTheOldOne) {
    agent_folder("A - One", {{"instructions.md", "x"}, {"Portrait.JPEG", "jpeg bytes"}});
    AgentSpec spec;
    // The folder "A - One" gives the slug "a", so the import meets this existing agent and updates
    // it.
    spec.name = "A";
    AgentEntry existing = create_agent(paths, "a", spec);
    write_agent_avatar(existing, "png", "old png");
    import();
    const fs::path dir = agent_dir(paths, "a");
    EXPECT_EQ(read_file(dir / "avatar.jpeg"), "jpeg bytes");
    // The old picture has another extension and so isn't overwritten by the new one; it must be
    // removed, or the agent would have two pictures.
    EXPECT_FALSE(fs::exists(dir / "avatar.png"));
    EXPECT_FALSE(fs::exists(dir / "avatar.JPEG"));
    EXPECT_EQ(find_agent_avatar(load_agent(paths, "a")), dir / "avatar.jpeg");
}

TEST_F(TeamFolder, TwoFoldersWithOneSlugImportIntoOneAgent) {
    agent_folder("WREN - Assistant", {{"instructions.md", "first"}, {"wren_memories.md", "from the first"}, {"Inbox/", ""}});
    agent_folder("Wren - Helper", {{"instructions.md", "second"}, {"more_memories.md", "from the second"}, {"inbox/", ""}});
    TeamImportResult result = import();
    // The slug is reported once for each folder, both times as created, although the second folder
    // writes to the agent the first has just made.
    EXPECT_EQ(result.created, (Texts{"wren", "wren"}));
    EXPECT_EQ(result.triggers, (Texts{"wren-inbox"}));
    AgentEntry agent = load_agent(paths, "wren");
    // "WREN" sorts before "Wren", so the Helper folder comes last and its role and instructions
    // win. Memories go the other way: they fill an empty memory only, so those of the first folder
    // stay.
    EXPECT_EQ(agent.spec.role, "Helper");
    EXPECT_TRUE(read_file(agent.dir / "prompt.md").starts_with("second\n\n---\n"));
    EXPECT_TRUE(read_file(agent.dir / "memory.md").ends_with("\n\nfrom the first"));
    EXPECT_EQ(config.triggers.size(), 1u);
}

// A folder no short name can be made of is passed over before anything is written, so the other
// agents, the folder's place among the shared folders and the watchers are all made.
TEST_F(TeamFolder, AFolderWithoutAShortNameIsPassedOverAndTheRestImported) {
    agent_folder("WREN - Assistant", {{"instructions.md", "x"}, {"Inbox/", ""}});
    agent_folder("-- - Helper", {{"instructions.md", "x"}, {"Inbox/", ""}});
    // The folder passed over isn't in the skipped list of the result; its reason is given by
    // classify_team_folder.
    EXPECT_EQ(import(), (TeamImportResult{{"wren"}, {}, {"wren-inbox"}, {team.string()}, {kNote}, {}}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(config.tools.roots, (Texts{team.string()}));
    EXPECT_EQ(config.triggers.size(), 1u);
}

// A long name (the folder name itself may hold up to 255 bytes) gives a short name cut at a word
// within the bound, so the agent is made; importing again finds it.
TEST_F(TeamFolder, ALongNameTakesAShortNameWithinTheBound) {
    // The name has 45 words, 45 * 4 + 44 = 224 bytes, and " - Helper" brings the folder name to
    // 233, under the 255 limit. The expected slug has 13 words, 13 * 4 + 12 = 64 characters; one
    // more would make 69.
    std::string name = "STEP", slug = "step";
    for (int i = 1; i < 45; ++i) name += " STEP";
    for (int i = 1; i < 13; ++i) slug += "-step";
    agent_folder(name + " - Helper", {{"instructions.md", "x"}});
    TeamImportResult result = import();
    EXPECT_EQ(result.created, Texts{slug});
    EXPECT_EQ(load_agent(paths, slug).spec.role, "Helper");
    EXPECT_EQ(import().updated, Texts{slug});
}

// A name in another script gives the agent the first free "agent", "agent-2", ... as a new agent
// so named gets; importing again finds each by its name.
TEST_F(TeamFolder, NamesInAnotherScriptTakeTheFallbackShortName) {
    agent_folder("Марія - Асистент", {{"instructions.md", "x"}, {"Inbox/", ""}});
    agent_folder("ОЛЕГ - Бухгалтер", {{"instructions.md", "y"}});
    agent_folder("WREN - Helper", {{"instructions.md", "z"}});
    std::vector<std::string> slugs;
    // The scan hands out the fallback slugs before any agent exists, and the import must then
    // create the same ones. WREN comes first because ASCII sorts before Cyrillic in UTF-8.
    for (const FoundAgent& card : scan_team_folder(paths, team.string())) slugs.push_back(card.slug);
    EXPECT_EQ(slugs, (Texts{"wren", "agent", "agent-2"}));
    TeamImportResult result = import();
    EXPECT_EQ(result.created, (Texts{"wren", "agent", "agent-2"}));
    EXPECT_EQ(result.triggers, (Texts{"agent-inbox"}));
    EXPECT_EQ(load_agent(paths, "agent").spec.name, "Марія");
    EXPECT_EQ(load_agent(paths, "agent").spec.role, "Асистент");
    EXPECT_EQ(load_agent(paths, "agent-2").spec.name, "Олег");
    // If agents were matched by slug alone, "agent" and "agent-2" would look taken and the names
    // would get new slugs. The last check of this test makes sure that no agent-3 appears.
    result = import();
    EXPECT_TRUE(result.created.empty());
    EXPECT_EQ(result.updated, (Texts{"wren", "agent", "agent-2"}));
    EXPECT_FALSE(fs::exists(agent_dir(paths, "agent-3")));
}

TEST_F(TeamFolder, ChosenSlugsAndNoTriggers) {
    agent_folder("ANNA - One", {{"instructions.md", "x"}, {"Inbox/", ""}});
    agent_folder("BOB - Two", {{"instructions.md", "x"}, {"Inbox/", ""}});
    // A chosen slug that matches no folder, such as "nobody", is passed over without an error.
    TeamImportResult result = import({"bob", "nobody"}, false);
    EXPECT_EQ(result.created, (Texts{"bob"}));
    EXPECT_TRUE(result.triggers.empty());
    EXPECT_TRUE(config.triggers.empty());
    EXPECT_FALSE(fs::exists(agent_dir(paths, "anna")));
    // ANNA sorts before BOB, so index 1 is the agent just imported and index 0 the one left out.
    EXPECT_TRUE(scan_team_folder(paths, team.string())[1].exists);
    EXPECT_FALSE(scan_team_folder(paths, team.string())[0].exists);
}

TEST_F(TeamFolder, AMemoryOrPictureThatCannotBeCopiedIsLoggedAndTheImportGoesOn) {
    agent_folder("ANNA - One", {{"instructions.md", "x"}, {"anna_memories.md", "kept"}, {"avatar.png", "png bytes"}});
    agent_folder("BOB - Two", {{"instructions.md", "x"}, {"bob_memories.md", "bad \xFF byte"}});
    AgentSpec spec;
    spec.name = "ANNA";
    AgentEntry anna = create_agent(paths, "anna", spec);
    fs::remove(anna.dir / "memory.md");
    create_dirs(anna.dir / "memory.md");      // memory.md cannot be read or replaced
    // The inner folder keeps avatar.png from being empty, so it can't be removed as a single
    // entry, nor can a file be renamed over it.
    create_dirs(anna.dir / "avatar.png/keep");  // nor can the picture

    test::CapturedLog log;
    TeamImportResult result = import();
    EXPECT_EQ(result.created, (Texts{"bob"}));
    EXPECT_EQ(result.updated, (Texts{"anna"}));
    EXPECT_TRUE(fs::is_directory(anna.dir / "avatar.png"));
    // The byte FF never occurs in valid UTF-8, so the memories are refused whole; the agent is
    // still created, with an empty memory.
    EXPECT_EQ(read_file(agent_dir(paths, "bob") / "memory.md"), "");

    const std::vector<std::string> lines = log.lines();
    // Looks for one line that both starts with the given text and names the source file, so two
    // separate lines can't satisfy it together.
    auto logged = [&](const std::string& start, const std::string& file) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("warning importing agent " + start) && line.find(file) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged("anna: cannot read memory.md, so its memories ", (team / "ANNA - One/anna_memories.md").string()));
    EXPECT_TRUE(logged("anna: cannot copy its picture ", (team / "ANNA - One/avatar.png").string()));
    EXPECT_TRUE(logged("bob: its memories ", (team / "BOB - Two/bob_memories.md").string()));
}

// An agent here whose files cannot be read keeps them: a memory.md that does not read is not
// replaced by the imported memories, instructions that do not read (or are not UTF-8) leave
// prompt.md alone, and an agent.toml that does not load passes the agent over with the reason.
TEST_F(TeamFolder, AnAgentsFilesThatDoNotReadAreLeftAsTheyAre) {
    agent_folder("ANNA - One", {{"instructions.md", "x"}, {"anna_memories.md", "imported"}});
    agent_folder("BOB - Two", {{"instructions.md", "new instructions"}});
    agent_folder("CARL - Three", {{"instructions.md", "bad \xFF byte"}});
    agent_folder("DORA - Four", {{"instructions.md", "x"}});
    agent_folder("EVE - Five", {{"instructions.md", "x"}});
    AgentSpec spec;
    spec.tools = {"*"};
    for (const char* slug : {"anna", "bob", "carl", "dora", "eve"}) {
        // The stored names are in small letters, so the capitalised ones checked at the end can
        // only come from the import.
        spec.name = slug;
        const AgentEntry made = create_agent(paths, slug, spec, std::string("own prompt"));
        write_agent_memory(made, "own memory\n");
    }
    const fs::path anna_memory = agent_dir(paths, "anna") / "memory.md";
    const fs::path bob_instructions = team / "BOB - Two/instructions.md";
    const fs::path dora_spec = agent_dir(paths, "dora") / "agent.toml";
    // An array that is never closed. The text is 8 characters long, so the parser fails at column
    // 9, the position named in the expected reason.
    write_file(agent_dir(paths, "eve") / "agent.toml", "name = [");
    // Has to be read before the permissions are taken away below; it is the text the file is
    // compared with afterwards.
    const std::string dora_text = read_file(dora_spec);
    const std::string eve_text = read_file(agent_dir(paths, "eve") / "agent.toml");
    for (const fs::path& file : {anna_memory, bob_instructions, dora_spec}) fs::permissions(file, fs::perms::none);

    // Declared outside the block so that it outlives the PlainFileRights object, which lasts for
    // the import alone and is gone before the permissions are restored.
    TeamImportResult result;
    {
        test::PlainFileRights plain;
        result = import();
    }
    for (const fs::path& file : {anna_memory, bob_instructions, dora_spec})
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(read_file(dora_spec), dora_text);
    EXPECT_EQ(read_file(agent_dir(paths, "eve") / "agent.toml"), eve_text);
    for (const char* slug : {"anna", "dora", "eve"})
        EXPECT_EQ(read_file(agent_dir(paths, slug) / "memory.md"), "own memory\n") << slug;
    // Anna is left out because her instructions do read: her prompt is replaced, and only her
    // memory is protected.
    for (const char* slug : {"bob", "carl", "dora", "eve"})
        EXPECT_EQ(read_file(agent_dir(paths, slug) / "prompt.md"), "own prompt") << slug;
    EXPECT_TRUE(read_file(agent_dir(paths, "anna") / "prompt.md").starts_with("x\n\n---\n"));
    // Bob and Carl count as updated although their prompts stay, because their settings are still
    // rewritten, as the new names below show.
    EXPECT_EQ(result.updated, (Texts{"anna", "bob", "carl"}));
    ASSERT_EQ(result.skipped.size(), 2u);
    EXPECT_EQ(result.skipped[0],
              (SkippedFolder{"DORA - Four",
                             "the agent dora here has an agent.toml that does not load (Permission denied), so it is "
                             "left as it is"}));
    EXPECT_EQ(result.skipped[1].folder, "EVE - Five");
    EXPECT_EQ(result.skipped[1].why,
              "the agent eve here has an agent.toml that does not load (TOML parse error at line 1, column 9), so it "
              "is left as it is");
    const std::pair<const char*, const char*> renamed[] = {{"anna", "Anna"}, {"bob", "Bob"}, {"carl", "Carl"}};
    for (const auto& [slug, name] : renamed) {
        const AgentEntry agent = load_agent(paths, slug);
        EXPECT_EQ(agent.spec.tools, (Texts{"*"})) << slug;  // the settings here are kept
        EXPECT_EQ(agent.spec.name, name);
    }
}

TEST_F(TeamFolder, AFailedImportLeavesTheConfigurationInMemoryAlone) {
    agent_folder("ANNA - One", {{"instructions.md", "x"}, {"Inbox/", ""}});
    agent_folder("BOB - Two", {{"instructions.md", "x"}});
    // Bob's prompt.md cannot be written: a folder stands in its place.
    create_dirs(agent_dir(paths, "bob") / "prompt.md" / "x");
    // Anna sorts before Bob, so by the time Bob fails she is on disk and her inbox trigger would
    // be due. The copy shows that none of this reaches the configuration in memory.
    const AppConfig before = config;
    EXPECT_EQ(error_of([&] { import(); }), "Is a directory");
    // The save comes after the agents are written, so a failure among them means it is never
    // called.
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(config, before);
    EXPECT_TRUE(fs::exists(agent_dir(paths, "anna") / "agent.toml"));  // written before the failure

    // Clears the blocked prompt.md, so that the next import gets past the agents and the save is
    // what fails.
    fs::remove_all(agent_dir(paths, "bob"));
    auto failing_save = [](const AppConfig&) { throw Error("disk full"); };
    EXPECT_EQ(error_of([&] { import_team_folder(paths, config, failing_save, nullptr, team.string(), {}, true, {}); }),
              "disk full");
    EXPECT_EQ(config, before);

    // The reload runs after the save. Its error still reaches the caller, but the new
    // configuration has been taken over by then, unlike when the save itself throws.
    auto failing_reload = [] { throw Error("config.toml does not read"); };
    auto ok_save = [](const AppConfig&) {};
    EXPECT_EQ(error_of([&] { import_team_folder(paths, config, ok_save, failing_reload, team.string(), {}, true, {}); }),
              "config.toml does not read");
    EXPECT_EQ(config.triggers.size(), 1u);  // saved, so it is the configuration now
}

}  // namespace
}  // namespace corvane
