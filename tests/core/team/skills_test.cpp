/*
 * Checks skills: folders holding a SKILL.md whose front matter gives a name and a description,
 * with the steps below it. Shared skills lie in the account's "skills" folder and an agent's own
 * in the agent's folder; the tests save, list, grant, load, import and copy them, then compare
 * returned entries and files. A skill is read and granted by its name, while its folder is derived
 * from a slug. Much of the file pins what happens where the two part: names whose slugs collide,
 * names without ASCII letters, long names, renames and imports.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "core/team/agents.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/team/skills.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// The account gets a sub-folder of tmp, which leaves room beside it for import sources that are
// not part of the account.
struct SkillsAccount {
    TempDir tmp;
    AppPaths paths{tmp / "account", tmp.path()};

    // May be called again within one account: the grants test does so for each row, and the agent
    // then has the tools of the latest call.
    AgentEntry agent(const Texts& tools) {
        AgentSpec spec;
        spec.name = "Ada";
        spec.tools = tools;
        return create_agent(paths, "ada", spec);
    }
    // Accepts a nested path as well, such as "report-kit/run.sh".
    fs::path shared(const std::string& folder) const { return paths.account_dir / "skills" / folder; }
    // Writes SKILL.md directly, past the checks of save_skill, so that tests can set up folders
    // and texts a save would not produce.
    void put(const fs::path& dir, const std::string& text) const {
        create_dirs(dir);
        write_file(dir / "SKILL.md", text);
    }
};

using test::error_of;

// Keeps the order of the entries, so comparing the result also checks the order of the listing.
std::vector<std::string> names_of(const std::vector<SkillEntry>& skills) {
    std::vector<std::string> names;
    for (const SkillEntry& s : skills) names.push_back(s.name);
    return names;
}

TEST(Skills, FrontMatterIsReadLineByLine) {
    struct Case {
        const char* text;
        const char* name;
        const char* description;
        const char* body;
    };
    // With no front matter, no closing marker or an empty name, the folder name "case" becomes the
    // name. A line is split at its first colon, so "Report: weekly" survives, and quotes are
    // stripped when they enclose the whole value but kept inside it. Keys count in lower case at
    // the start of a line; " name" and "Name" are skipped, and of two "name" lines the later one
    // wins.
    const Case cases[] = {
        {"Just the steps.\n", "case", "", "Just the steps.\n"},
        {"---\nname: Open\nno closing marker", "case", "", "---\nname: Open\nno closing marker"},
        {"---\nname: \"Report: weekly\"\ndescription: a \"b\" c\n---\n\nBody\n", "Report: weekly", "a \"b\" c", "Body\n"},
        {"---\r\nname: Crlf\r\n\r\ndescription:   d  \r\n---\r\nBody", "Crlf", "d", "\r\nBody"},
        {"---\nname: First\n name: Indented\nName: Upper\nname: Last\n---\nx", "Last", "", "x"},
        {"---\nname: \"\"\ndescription: only this\n---\n\n\nx", "case", "only this", "x"},
        {"---", "case", "", "---"},
    };
    for (const Case& c : cases) {
        SkillsAccount a;
        a.put(a.shared("case"), c.text);
        std::vector<SkillEntry> skills = list_shared_skills(a.paths);
        ASSERT_EQ(skills.size(), 1u) << c.text;
        EXPECT_EQ(skills[0].name, c.name) << c.text;
        EXPECT_EQ(skills[0].description, c.description) << c.text;
        EXPECT_EQ(skills[0].source, "shared");
        EXPECT_EQ(skills[0].dir, a.shared("case"));
        SkillText read = read_skill(a.paths, c.name);
        // The body starts right after the closing dashes and loses its leading line feeds, so
        // "\n\n\nx" becomes "x". In the CRLF row the first character is a carriage return, which
        // stops the stripping, and "\r\nBody" stays whole.
        EXPECT_EQ(read.body, c.body) << c.text;
    }
}

TEST(Skills, ListingsSkipWhatIsNotASkill) {
    SkillsAccount a;
    // An account without a "skills" folder lists as empty and does not fail.
    EXPECT_TRUE(list_shared_skills(a.paths).empty());
    a.put(a.shared("b-skill"), "---\nname: Beta\n---\n");
    a.put(a.shared("A-skill"), "---\nname: Alpha\n---\n");
    create_dirs(a.shared("no-file"));
    // A SKILL.md lying directly in "skills" belongs to no skill folder and is passed over, like
    // the folder without one.
    write_file(a.paths.account_dir / "skills/SKILL.md", "loose");
    // A skill whose SKILL.md cannot be opened stays in the list, but under its folder name,
    // because its front matter is unknown.
    a.put(a.shared("unreadable"), "---\nname: Hidden\n---\n");
    ::chmod((a.shared("unreadable") / "SKILL.md").c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads the file anyway
    EXPECT_EQ(names_of(list_shared_skills(a.paths)),
              (std::vector<std::string>{"Alpha", "Beta", root ? "Hidden" : "unreadable"}));
    EXPECT_EQ(error_of([&] { read_skill(a.paths, "Gamma"); }), "There is no shared skill named Gamma.");

    AgentEntry ada = a.agent({});
    // The agent's own skill has the same name as a shared one. Both are kept, the three shared
    // ones first, so the agent's skill is at index 3.
    a.put(ada.dir / "skills/mine", "---\nname: Alpha\n---\n");
    std::vector<SkillEntry> all = collect_skills(a.paths, ada);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].name, "Alpha");
    EXPECT_EQ(all[3].source, "agent");
    // Only shared skills are read by name.
    EXPECT_EQ(read_skill(a.paths, "Alpha").name, "Alpha");
}

TEST(Skills, QuotingForTheFrontMatter) {
    // In these cases a colon, a leading #, a double quote or a leading single quote brings the
    // enclosing quotes; an apostrophe within a word does not. Nothing is escaped: double quotes
    // inside become single ones, so that the value reads back unbroken between the outer pair.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"plain words", "plain words"},
        {"it's fine", "it's fine"},
        {"a: b", "\"a: b\""},
        {"#1 task", "\"#1 task\""},
        {"\"quoted\" start", "\"'quoted' start\""},
        {"'single", "\"'single\""},
        {"say \"hi\"", "\"say 'hi'\""},
        {"Time: \"now\"", "\"Time: 'now'\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_front_matter_value(in), out) << in;
}

TEST(Skills, SaveChecksInOrderAndReadsBack) {
    SkillsAccount a;
    // Name and description are trimmed, and the line end inside the description becomes a space,
    // since a front matter value has one line. The body loses white space at both ends and gets
    // one line end back.
    save_skill(a.paths, std::nullopt, "  Weekly report ", " Sums up\nthe week ", "\n  1. Collect.\n2. Send.  \n");
    EXPECT_EQ(read_file(a.shared("weekly-report") / "SKILL.md"),
              "---\nname: Weekly report\ndescription: Sums up the week\n---\n\n1. Collect.\n2. Send.\n");
    SkillText read = read_skill(a.paths, "Weekly report");
    EXPECT_EQ(read.name, "Weekly report");
    EXPECT_EQ(read.description, "Sums up the week");
    EXPECT_EQ(read.body, "1. Collect.\n2. Send.\n");

    // Values that need quotes read back as saved (a double quote inside becomes a single one), and
    // a line end in the name cannot end its line early.
    save_skill(a.paths, std::nullopt, "Triage: \"urgent\"", "Sort #mail", "Steps");
    save_skill(a.paths, std::nullopt, "Two\n---\nlines", "d", "Steps");
    EXPECT_EQ(names_of(list_shared_skills(a.paths)),
              (std::vector<std::string>{"Triage: 'urgent'", "Two --- lines", "Weekly report"}));
    EXPECT_EQ(read_skill(a.paths, "Triage: 'urgent'").description, "Sort #mail");

    const std::string before = read_file(a.shared("weekly-report") / "SKILL.md");
    // `original` holds the current name of the skill being edited and is empty for a new one.
    struct Case {
        std::optional<std::string> original;
        const char* name;
        const char* description;
        const char* body;
        const char* error;
    };
    // The checks run in the order name, description, steps, taken name. The second row has a blank
    // description and no steps and gets the message about the description. The last row shows that
    // an edit may not take the name of another skill either.
    const Case cases[] = {
        {std::nullopt, " \n", "d", "b", "Give the skill a name."},
        {std::nullopt, "X", "\t", "", "Say in one line what the skill is for; agents choose skills by this line."},
        {std::nullopt, "X", "d", " \n ", "Write the steps the agent should follow."},
        {std::nullopt, "Weekly report", "d", "b", "A skill named Weekly report already exists."},
        {std::string("Triage: 'urgent'"), "Weekly report", "d", "b", "A skill named Weekly report already exists."},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { save_skill(a.paths, c.original, c.name, c.description, c.body); }), c.error) << c.name;
    // A refused save leaves both sides as they were: the skill whose name was wanted and the one
    // that was to be renamed.
    EXPECT_EQ(read_file(a.shared("weekly-report") / "SKILL.md"), before);
    EXPECT_TRUE(fs::exists(a.shared("triage-urgent")));
}

TEST(Skills, NamesWhoseSlugsMeetGetFoldersOfTheirOwn) {
    // A name whose slug is taken, or would be its digits alone, or nothing at all, is saved under
    // its own name in a folder of its own; saving it again leaves it there.
    SkillsAccount a;
    const char* names[] = {"Weekly report", "Weekly Report", "Звіт 2026", "Бюджет 2026", "Переклад листів"};
    for (const char* name : names) save_skill(a.paths, std::nullopt, name, "d", name);
    // Saving again must not count the skill's own folder as taken, or these two would move on to
    // further numbers.
    save_skill(a.paths, std::string("Weekly Report"), "Weekly Report", "d", "again");
    save_skill(a.paths, std::string("Звіт 2026"), "Звіт 2026", "d", "again");
    // The listing follows the folder names and not the skill names: skill, skill-2, skill-3,
    // weekly-report, weekly-report-2.
    EXPECT_EQ(names_of(list_shared_skills(a.paths)),
              (std::vector<std::string>{"Звіт 2026", "Бюджет 2026", "Переклад листів", "Weekly report", "Weekly Report"}));
    // Runs parallel to `names`: the skill at an index is expected in the folder at the same index.
    // Indexes 1 and 2 are the two that were saved again, so their body is "again".
    const char* folders[] = {"weekly-report", "weekly-report-2", "skill", "skill-2", "skill-3"};
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(read_skill(a.paths, names[i]).body,
                  std::string(i == 1 || i == 2 ? "again" : names[i]) + "\n") << folders[i];
    for (const char* folder : folders) EXPECT_TRUE(fs::exists(a.shared(folder) / "SKILL.md")) << folder;
    EXPECT_FALSE(fs::exists(a.shared("2026")));
}

// A long name's folder is cut at a word within the bound, so the skill is saved, and saving it
// again leaves it there; a skill kept in a folder of its whole longer slug, made before the bound,
// stays in that folder through an edit.
TEST(Skills, ALongNameGetsAFolderWithinTheBound) {
    SkillsAccount a;
    // The name has sixty words, the expected folder thirteen: 13 times 4 letters plus 12 hyphens
    // make 64 characters, and a fourteenth word would make 69.
    std::string name = "Step", folder = "step";
    for (int i = 1; i < 60; ++i) name += " Step";
    for (int i = 1; i < 13; ++i) folder += "-step";
    save_skill(a.paths, std::nullopt, name, "d", "v1");
    save_skill(a.paths, name, name, "d", "v2");
    // The cut applies to the folder; the front matter keeps the name in full.
    EXPECT_EQ(read_file(a.shared(folder) / "SKILL.md"), "---\nname: " + name + "\ndescription: d\n---\n\nv2\n");
    EXPECT_EQ(list_dir_sorted(a.paths.account_dir / "skills"), std::vector<fs::path>{a.shared(folder)});

    // The slug has 96 characters, "older-" and ninety x's. An edit that worked out the folder
    // afresh would shorten it and move the skill.
    const std::string older = "Older " + std::string(90, 'x');
    a.put(a.shared(slugify(older)), "---\nname: " + older + "\ndescription: d\n---\nv1\n");
    save_skill(a.paths, older, older, "d", "v2");
    EXPECT_EQ(read_skill(a.paths, older).body, "v2\n");
    EXPECT_TRUE(fs::exists(a.shared(slugify(older)) / "SKILL.md"));
    // Two skills, two folders: neither edit left a second copy behind.
    EXPECT_EQ(list_dir_sorted(a.paths.account_dir / "skills").size(), 2u);
}

TEST(Skills, EditWritesInPlaceAndRenameMovesTheFolder) {
    SkillsAccount a;
    save_skill(a.paths, std::nullopt, "Weekly report", "d", "v1");
    // A companion file shows whether a save touches more than SKILL.md: it has to survive the edit
    // and travel along with the rename.
    write_file(a.shared("weekly-report") / "template.docx", "tpl");

    save_skill(a.paths, std::string("Weekly report"), "Weekly report", "d2", "v2");
    EXPECT_EQ(read_skill(a.paths, "Weekly report").body, "v2\n");
    EXPECT_EQ(read_file(a.shared("weekly-report") / "template.docx"), "tpl");

    save_skill(a.paths, std::string("Weekly report"), "Monthly report", "d3", "v3");
    // A rename moves the whole folder, so the old one is gone and the skill is not listed twice.
    EXPECT_FALSE(fs::exists(a.shared("weekly-report")));
    EXPECT_EQ(read_file(a.shared("monthly-report") / "template.docx"), "tpl");
    EXPECT_EQ(read_skill(a.paths, "Monthly report").description, "d3");
    EXPECT_EQ(names_of(list_shared_skills(a.paths)), (std::vector<std::string>{"Monthly report"}));

    // A name with no ASCII letter or digit gets the first free "skill-<n>" folder and keeps it
    // through an edit; a rename to a name with a slug moves it there.
    create_dirs(a.shared("skill"));
    // The bare folder "skill" holds no SKILL.md but still counts as taken, so the first free one
    // is "skill-2".
    save_skill(a.paths, std::nullopt, "«Отчёт»", "d", "v1");
    EXPECT_EQ(read_skill(a.paths, "«Отчёт»").body, "v1\n");
    EXPECT_TRUE(fs::exists(a.shared("skill-2") / "SKILL.md"));
    // Neither the old nor the new name has a slug, so the rename changes the front matter and the
    // folder stays.
    save_skill(a.paths, std::string("«Отчёт»"), "Отчёт", "d", "v2");
    EXPECT_EQ(read_file(a.shared("skill-2") / "SKILL.md"), "---\nname: Отчёт\ndescription: d\n---\n\nv2\n");
    save_skill(a.paths, std::string("Отчёт"), "Report 2", "d", "v3");
    EXPECT_FALSE(fs::exists(a.shared("skill-2")));
    EXPECT_EQ(read_skill(a.paths, "Report 2").body, "v3\n");

    // A folder whose name is not the slug of its skill's name moves to the slug on its next save.
    a.put(a.shared("odd-folder"), "---\nname: Odd one\ndescription: x\n---\nsteps\n");
    save_skill(a.paths, std::string("Odd one"), "Odd one", "x", "steps");
    EXPECT_TRUE(fs::exists(a.shared("odd-one") / "SKILL.md"));
    EXPECT_FALSE(fs::exists(a.shared("odd-folder")));
}

TEST(Skills, GrantsAndThePromptSection) {
    SkillsAccount a;
    save_skill(a.paths, std::nullopt, "Weekly report", "Sums up the week", "s");
    save_skill(a.paths, std::nullopt, "Invoice check", "Checks invoices", "s");
    struct Case {
        Texts tools;
        std::vector<std::string> skills;
    };
    // A grant has to match the name exactly: another case, a leading space or part of a name
    // grants nothing. "skill:*" and "*" open every shared skill, while "mcp:*" and an empty
    // "skill:" open none. The agent's own skill needs no grant and comes after the shared ones.
    const Case cases[] = {
        {{}, {"Own"}},
        {{"skill:Weekly report"}, {"Weekly report", "Own"}},
        {{"skill:weekly report"}, {"Own"}},
        {{" skill:Weekly report"}, {"Own"}},
        {{"Skill:Weekly report"}, {"Own"}},
        {{"skill:Weekly"}, {"Own"}},
        {{"builtin:files", "skill:*"}, {"Invoice check", "Weekly report", "Own"}},
        {{"*"}, {"Invoice check", "Weekly report", "Own"}},
        {{"skill:", "mcp:*"}, {"Own"}},
    };
    for (const Case& c : cases) {
        AgentEntry ada = a.agent(c.tools);
        a.put(ada.dir / "skills/own", "---\nname: Own\ndescription: Mine\n---\n");
        EXPECT_EQ(names_of(skills_for_agent(a.paths, ada)), c.skills) << (c.tools.empty() ? "" : c.tools[0]);
    }

    // Without skills there is no heading either, so the prompt is left as it was.
    EXPECT_EQ(skills_prompt_section({}), "");
    AgentEntry ada = a.agent({"skill:Weekly report"});
    EXPECT_EQ(skills_prompt_section(skills_for_agent(a.paths, ada)),
              "\n\n# Skills available\nCall builtin__skills__load with the skill name to read its full instructions "
              "before using it.\n- Weekly report: Sums up the week\n- Own: Mine\n");
}

TEST(Skills, LoadingToolNamesTheCompanions) {
    SkillsAccount a;
    save_skill(a.paths, std::nullopt, "Weekly report", "Sums up the week", "Steps.");
    save_skill(a.paths, std::nullopt, "Secret", "Not granted", "Steps.");
    const fs::path dir = a.shared("weekly-report");
    const std::string text = read_file(dir / "SKILL.md");
    AgentEntry ada = a.agent({"skill:Weekly report"});

    // With SKILL.md alone in the folder, the tool returns the file as it stands, front matter
    // included.
    EXPECT_EQ(load_skill_tool(a.paths, ada, "Weekly report"), text);
    write_file(dir / "template.docx", "t");
    create_dirs(dir / "examples");
    // The note gives the folder's path and lists files and sub-folders in sorted order, without
    // SKILL.md itself.
    EXPECT_EQ(load_skill_tool(a.paths, ada, "Weekly report"),
              text + "\n\n[Skill folder " + dir.string() + " also contains: examples, template.docx]");
    // A skill that is not granted, a name in the wrong case and a name that does not exist get the
    // same message, so the answer does not tell the agent that a hidden skill exists.
    for (const char* name : {"Secret", "weekly report", "Nothing"}) {
        EXPECT_EQ(error_of([&] { load_skill_tool(a.paths, ada, name); }),
                  std::string("no skill named '") + name + "' is available to this agent");
    }
}

TEST(Skills, ImportCopiesSkillFoldersAndStopsAtATakenSlug) {
    SkillsAccount a;
    const fs::path src = a.tmp / "incoming";
    // A missing path and a plain file give the same message; a real folder without skills gives
    // the longer one below.
    EXPECT_EQ(error_of([&] { import_skills(a.paths, src); }), "That is not a folder.");
    create_dirs(src);
    write_file(src / "file.txt", "x");
    EXPECT_EQ(error_of([&] { import_skills(a.paths, src / "file.txt"); }), "That is not a folder.");
    EXPECT_EQ(error_of([&] { import_skills(a.paths, src); }),
              "No skill was found there. A skill is a folder holding a SKILL.md file; pick that folder, or a folder "
              "of such folders.");

    // One skill folder picked itself: companions, sub-folders and permissions come along.
    a.put(src / "Report Kit", "---\nname: Report kit\n---\nsteps");
    create_dirs(src / "Report Kit/examples");
    write_file(src / "Report Kit/examples/one.md", "1");
    write_file(src / "Report Kit/run.sh", "#!/bin/sh\n");
    // The script's mode is set by hand because the copy has to carry it over; a file created
    // afresh would not be executable.
    fs::permissions(src / "Report Kit/run.sh", fs::perms(0750));
    // The slash at the end matters: std::filesystem gives an empty filename() for such a path. The
    // result lists skill names, while the folder is the slug.
    EXPECT_EQ(import_skills(a.paths, src / "Report Kit/"), (std::vector<std::string>{"Report kit"}));
    EXPECT_EQ(read_file(a.shared("report-kit/examples/one.md")), "1");
    EXPECT_EQ(fs::status(a.shared("report-kit/run.sh")).permissions(), fs::perms(0750));

    // A folder of skill folders, in listing order; the one whose slug is taken stops the import.
    const fs::path many = a.tmp / "many";
    a.put(many / "alpha", "no front matter");
    a.put(many / "report kit", "---\nname: Clash\n---\n");
    a.put(many / "gamma", "---\nname: Gamma skill\n---\n");
    create_dirs(many / "not-a-skill");
    std::vector<std::string> order;
    // The order of directory_iterator is unspecified, so the test walks the folder itself to learn
    // which skills come before the clash.
    for (const auto& e : fs::directory_iterator(many)) order.push_back(e.path().filename());
    std::vector<std::string> expected_copied;
    bool stopped = false;
    for (const std::string& name : order) {
        // Skills listed before the clash are copied and stay; those after it are not reached.
        // There is no roll-back.
        if (name == "report kit") stopped = true;
        if (!stopped && (name == "alpha" || name == "gamma")) expected_copied.push_back(name);
    }
    EXPECT_EQ(error_of([&] { import_skills(a.paths, many); }),
              "A skill folder named report-kit is already here. Rename one of them first.");
    for (const char* name : {"alpha", "gamma"}) {
        bool copied = std::find(expected_copied.begin(), expected_copied.end(), name) != expected_copied.end();
        EXPECT_EQ(fs::exists(a.shared(name)), copied) << name;
    }
    // The skill that was here first keeps its content.
    EXPECT_EQ(read_file(a.shared("report-kit/SKILL.md")), "---\nname: Report kit\n---\nsteps");

    // With the clash and the earlier copies out of the way, the same import runs through. "alpha"
    // has no front matter and is reported by its folder name, while "gamma" goes by the name in
    // its file.
    fs::remove_all(many / "report kit");
    fs::remove_all(a.shared("alpha"));
    fs::remove_all(a.shared("gamma"));
    std::vector<std::string> names = import_skills(a.paths, many);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Gamma skill", "alpha"}));

    // Folders named in another script come in: by the slug of the name their SKILL.md gives (cut
    // at a word within the bound), else under their own folder name (which is then their name),
    // else in the first free "skill".
    const fs::path other = a.tmp / "other";
    std::string long_name = "Step", long_slug = "step";
    for (int i = 1; i < 60; ++i) long_name += " Step";
    for (int i = 1; i < 13; ++i) long_slug += "-step";
    // One folder for each route. The first has a name with a slug; the second has no front matter
    // and keeps its folder name; the slug of the third's name would be the digits 2026 alone, so
    // it goes to "skill"; the fourth has a long name that is cut to thirteen words.
    a.put(other / "Звіт", "---\nname: Weekly digest\n---\n");
    a.put(other / "Переклад листів", "steps");
    a.put(other / "Бюджет", "---\nname: Бюджет 2026\n---\n");
    a.put(other / "Довгий", "---\nname: " + long_name + "\n---\n");
    names = import_skills(a.paths, other);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{long_name, "Weekly digest", "Бюджет 2026", "Переклад листів"}));
    for (const std::string& folder : {std::string("weekly-digest"), std::string("Переклад листів"), std::string("skill"), long_slug})
        EXPECT_TRUE(fs::exists(a.shared(folder) / "SKILL.md")) << folder;
    // A folder kept under its own non-ASCII name counts as taken on a second import, just like a
    // slug.
    EXPECT_EQ(error_of([&] { import_skills(a.paths, other / "Переклад листів"); }),
              "A skill folder named Переклад листів is already here. Rename one of them first.");
}

TEST(Skills, CopyEndsOnLinksBackAndOnATargetInsideTheSource) {
    TempDir tmp;
    const fs::path src = tmp / "src";
    create_dirs(src / "deep");
    write_file(src / "deep/file.txt", "x");
    // Points back at a folder above itself; a copy that kept following it would not end.
    fs::create_symlink(src, src / "deep/loop");
    fs::create_symlink(src / "deep/file.txt", src / "linked.txt");
    fs::create_symlink(tmp / "missing", src / "broken");

    // The target lies inside the source, so the walk could meet its own output. The check on
    // "copy/copy" shows that it is passed over.
    copy_folder_tree(src, src / "copy");
    EXPECT_EQ(read_file(src / "copy/deep/file.txt"), "x");
    EXPECT_EQ(read_file(src / "copy/linked.txt"), "x");
    // A link to a file arrives as a regular file with the content, so the copy does not depend on
    // the source staying in place.
    EXPECT_FALSE(fs::is_symlink(src / "copy/linked.txt"));
    EXPECT_FALSE(fs::exists(src / "copy/deep/loop"));
    EXPECT_FALSE(fs::exists(src / "copy/copy"));
    // fs::exists on the path follows links and would report false even for a dangling link that
    // had been copied; symlink_status looks at the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(src / "copy/broken")));

    // A missing source is an error, unlike a broken link inside the source, which is skipped.
    EXPECT_THROW(copy_folder_tree(tmp / "missing", tmp / "out"), Error);
}

}  // namespace
}  // namespace corvane
