/*
 * Checks projects, which are folders below an agent's "projects" directory with a project.toml, an
 * instructions.md and a "files" folder. The fixture makes one agent; the tests then create, save,
 * load and list projects and compare the returned entries with what is on disk. Lookups go by the
 * slug of the given name, so several spellings reach one folder. Some tests write project.toml by
 * hand to get settings or defects that the functions under test would not produce.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/team/agents.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/team/projects.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// The agent is filled in the constructor body because create_agent needs paths, which in turn
// needs tmp.
struct ProjectsAccount {
    TempDir tmp;
    AppPaths paths{tmp.path(), tmp.path()};
    AgentEntry agent;

    ProjectsAccount() {
        AgentSpec spec;
        spec.name = "Ada";
        agent = create_agent(paths, "ada", spec);
    }
};

ProjectSpec project_spec(const std::string& name) {
    ProjectSpec spec;
    spec.name = name;
    return spec;
}

using test::error_of;

TEST(Projects, CreateLoadSaveAndInstructions) {
    ProjectsAccount a;
    EXPECT_TRUE(list_projects(a.agent).empty());
    // The name is checked before anything is made on disk, so a refused create does not even leave
    // the "projects" folder behind.
    EXPECT_EQ(error_of([&] { create_project(a.agent, " \t", project_spec(" \t")); }), "project name is empty");
    EXPECT_FALSE(fs::exists(a.agent.dir / "projects"));

    ProjectEntry made = create_project(a.agent, "Launch Plan", project_spec("Launch Plan"));
    EXPECT_EQ(made.slug, "launch-plan");
    EXPECT_EQ(made.agent, "ada");
    EXPECT_EQ(made.dir, a.agent.dir / "projects/launch-plan");
    EXPECT_EQ(made.file_count, 0u);
    EXPECT_TRUE(fs::is_directory(made.dir / "files"));
    EXPECT_EQ(read_file(made.dir / "instructions.md"), "");

    // "Launch Plan", "launch plan" and "launch-plan" lead to the same folder. Error messages
    // repeat the name as it was given, not its slug.
    EXPECT_EQ(load_project(a.agent, "Launch Plan").spec, made.spec);
    EXPECT_EQ(error_of([&] { load_project(a.agent, "Other Plan"); }), "no such project: Other Plan");
    // Saving settings or instructions does not create a missing project.
    EXPECT_EQ(error_of([&] { save_project(a.agent, "Other Plan", project_spec("x")); }), "no such project: Other Plan");
    EXPECT_EQ(error_of([&] { project_instructions(a.agent, "Other Plan", "x"); }), "no such project: Other Plan");

    // Renaming keeps the folder; instructions are replaced whole.
    ProjectSpec renamed = project_spec("Launch Plan v2");
    renamed.default_model = "openai/gpt-4o";
    renamed.archived = true;
    ProjectEntry saved = save_project(a.agent, "launch-plan", renamed);
    EXPECT_EQ(saved.slug, "launch-plan");
    EXPECT_EQ(saved.spec, renamed);
    project_instructions(a.agent, "Launch Plan", "Ship by May.");
    EXPECT_EQ(read_project_instructions(load_project(a.agent, "launch plan")), "Ship by May.");

    // Creating over the same slug rewrites the settings and keeps instructions and files.
    write_file(made.dir / "files/notes.txt", "12345");
    ProjectEntry again = create_project(a.agent, "launch plan", project_spec("Fresh"));
    EXPECT_EQ(again.spec.name, "Fresh");
    EXPECT_EQ(again.file_count, 1u);
    EXPECT_EQ(read_project_instructions(again), "Ship by May.");
    // Leaving out the last argument keeps the stored instructions; passing a string replaces them.
    // The older entry "again" sees the new text because instructions are read from disk through
    // the entry's folder.
    create_project(a.agent, "launch plan", project_spec("Fresh"), std::string("New steps."));
    EXPECT_EQ(read_project_instructions(again), "New steps.");
}

// project.toml written by a newer copy of the program keeps the settings this copy does not know
// through a rewrite here; the ones it knows come from the project alone.
TEST(Projects, RewritesKeepTheSettingsOfANewerCopy) {
    ProjectsAccount a;
    create_project(a.agent, "Plan", project_spec("Plan"));
    const fs::path file = a.agent.dir / "projects/plan/project.toml";
    // One setting is unknown here and one is known. The specs saved below have no default model,
    // so default_model disappears from the file, while "future" is carried over after the known
    // settings.
    write_file(file, "name = \"Plan\"\nfuture = \"x\"\ndefault_model = \"openai/gpt-4o\"\n");
    save_project(a.agent, "plan", project_spec("Plan B"));
    EXPECT_EQ(read_file(file), "name = \"Plan B\"\ndescription = \"\"\narchived = false\nfuture = \"x\"\n");
    create_project(a.agent, "plan", project_spec("Plan C"));
    EXPECT_EQ(read_file(file), "name = \"Plan C\"\ndescription = \"\"\narchived = false\nfuture = \"x\"\n");
}

TEST(Projects, ListingSkipsBrokenProjectsAndCountsOnlyRegularFiles) {
    ProjectsAccount a;
    ProjectEntry p = create_project(a.agent, "Beta", project_spec("Beta"));
    create_project(a.agent, "Alpha", project_spec("Alpha"));
    create_dirs(a.agent.dir / "projects/Zed");
    // A folder with nothing but a valid project.toml is a project. Its slug is the folder name as
    // it stands, and byte order puts "Zed" before "alpha".
    write_file(a.agent.dir / "projects/Zed/project.toml", "name = \"Zed\"\n");
    create_dirs(a.agent.dir / "projects/broken");
    // Three things the listing has to pass over: settings without a name, a folder without
    // settings, and a file lying directly in "projects".
    write_file(a.agent.dir / "projects/broken/project.toml", "description = \"no name\"\n");
    create_dirs(a.agent.dir / "projects/empty");
    write_file(a.agent.dir / "projects/loose.toml", "name = \"x\"\n");

    std::vector<std::string> slugs;
    for (const ProjectEntry& e : list_projects(a.agent)) slugs.push_back(e.slug);
    EXPECT_EQ(slugs, (std::vector<std::string>{"Zed", "alpha", "beta"}));
    // Loading a broken project directly reports the error that the listing swallows.
    EXPECT_NE(error_of([&] { load_project(a.agent, "broken"); }).find("name"), std::string::npos);

    write_file(p.dir / "files/b.txt", "bb");
    write_file(p.dir / "files/a.txt", "a");
    write_file(p.dir / "files/Z.txt", "zzz");
    // Five entries lie in the folder now, but the sub-folder and the link do not count, which
    // leaves three files, listed in byte order with their sizes.
    create_dirs(p.dir / "files/sub");
    fs::create_symlink(p.dir / "files/a.txt", p.dir / "files/link.txt");
    ProjectEntry loaded = load_project(a.agent, "Beta");
    EXPECT_EQ(loaded.file_count, 3u);
    EXPECT_EQ(list_project_files(loaded),
              (std::vector<ProjectFile>{{"Z.txt", 3}, {"a.txt", 1}, {"b.txt", 2}}));

    // Comparing the first 38 characters pins the member order slug, agent, spec. A plain
    // nlohmann::json object would sort "agent" first, so the entry has to be built with a type
    // that keeps insertion order.
    EXPECT_EQ(project_entry_to_json(loaded).dump().substr(0, 38), R"({"slug":"beta","agent":"ada","spec":{")");
    EXPECT_EQ(project_files_to_json({{"a.txt", 1}}).dump(), R"([["a.txt",1]])");

    // A missing "files" folder lists as empty instead of failing.
    fs::remove_all(p.dir / "files");
    EXPECT_TRUE(list_project_files(loaded).empty());
    EXPECT_EQ(read_project_instructions(ProjectEntry{}), "");
}

}  // namespace
}  // namespace corvane
