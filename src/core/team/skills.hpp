// Skills: folders holding a SKILL.md (front matter with name and description, then the steps),
// optionally with companion files. Shared skills live in <account>/skills/, an agent's own ones in
// <agent folder>/skills/. The skills folders' listings and the SKILL.md files are read through the
// account's KeptFiles (core/team/kept_files.hpp): afresh whenever a folder or file changed, from
// memory otherwise. Plain blocking file work that throws corvane::Error on failure.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/team/agents.hpp"
#include "core/config/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct SkillEntry {
    std::string name;         // from the front matter, else the folder's name
    std::string description;  // from the front matter, else empty
    fs::path dir;             // the skill folder
    std::string source;       // "shared" or "agent"
};

// What read_skill gives.
struct SkillText {
    std::string name;
    std::string description;
    std::string body;
};

// <account>/skills as "shared" skills.
std::vector<SkillEntry> list_shared_skills(const AppPaths& paths);

// The shared skills followed by the agent's own ("agent"); nothing is merged.
std::vector<SkillEntry> collect_skills(const AppPaths& paths, const AgentEntry& agent);

// The skills the agent may use: its own ones always; shared ones when its tools list holds "*",
// "skill:*" or "skill:<name>" (exact).
std::vector<SkillEntry> skills_for_agent(const AppPaths& paths, const AgentEntry& agent);

// Gives the agent `slug` the skill `name` as its settings stand now: agent.toml is read again, so an
// edit made meanwhile stays, and unless its tools allow the skill already ("*", "skill:*" or
// "skill:<name>") it is saved with "skill:<name>" added, as an edit of the agent is saved
// (create_agent). An agent that is gone is not made again. Gives whether the agent's tools allow the
// skill afterwards; why they do not is logged as a warning, never thrown.
bool give_agent_skill(const AppPaths& paths, std::string_view slug, const std::string& name);

// A shared skill's text by exact name. Throws "There is no shared skill named <name>."
SkillText read_skill(const AppPaths& paths, std::string_view name);

// Saves a shared skill. `original` is the skill's former name when an existing skill is edited;
// a rename that changes the folder's slug moves the folder with its companions. The folder is the
// name's new_name_slug, or "<slug>-2", ... when another skill's folder has it; a name without one (in
// another script) keeps the folder of the skill edited, and a new skill so named takes the first
// free folder of "skill", "skill-2", ... Saving a skill again never moves it. Throws the sentences
// people see when a check fails.
void save_skill(const AppPaths& paths, const std::optional<std::string>& original, std::string_view name,
                std::string_view description, std::string_view body);

// A front-matter value as written: wrapped in double quotes (inner ones turned into single quotes)
// when it would not read back as it stands, else unchanged.
std::string quote_front_matter_value(std::string_view value);

// Copies one skill folder, or every skill folder directly inside `path`, into <account>/skills.
// Gives the names of the imported skills in import order. A folder lands on the new_name_slug of its
// name, else of its SKILL.md's name, else on the first free "skill", "skill-2", ... Stops at the
// first folder whose slug is taken; the ones copied before stay.
std::vector<std::string> import_skills(const AppPaths& paths, const fs::path& path);

// Copies a folder with its files (content and permissions) and sub-folders. Links are followed,
// but a folder is never copied into itself and a link back to a folder being copied is skipped.
void copy_folder_tree(const fs::path& from, const fs::path& to);

// The "# Skills available" section of the system prompt; empty when there are no skills.
std::string skills_prompt_section(const std::vector<SkillEntry>& skills);

// What the skill-loading tool answers: the whole SKILL.md, plus a line naming the folder's other
// entries. Throws "no skill named '<name>' is available to this agent".
std::string load_skill_tool(const AppPaths& paths, const AgentEntry& agent, std::string_view name);

}  // namespace corvane
