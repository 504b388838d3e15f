// Projects of an agent: <agent folder>/projects/<slug>/ holding project.toml (the ProjectSpec),
// instructions.md and a flat files/ folder. Read afresh on every call; plain blocking file work
// that throws corvane::Error on failure.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/team/agents.hpp"
#include "core/config/records.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct ProjectEntry {
    std::string slug;   // the project folder's name, invalid UTF-8 replaced by U+FFFD
    std::string agent;  // the slug of the agent holding it
    ProjectSpec spec;   // the parsed project.toml
    fs::path dir;       // the project folder
    uint64_t file_count = 0;
};

// One file of a project: its name (invalid UTF-8 replaced) and its size in bytes.
using ProjectFile = std::pair<std::string, uint64_t>;

// The project named `name` (slugified). Throws "no such project: <name as given>".
ProjectEntry load_project(const AgentEntry& agent, std::string_view name);

// The agent's projects in byte order of their folder names; ones that do not read are left out.
std::vector<ProjectEntry> list_projects(const AgentEntry& agent);

// Creates the project (or rewrites the settings of the one with the same slug, keeping its files):
// project.toml replaced, instructions.md replaced when given, else created empty when missing.
// The folder is the name's new_name_slug (name_slug cut to kMaxSlugLength); a name whose slug cannot
// stand for it (a name in another script, or "Звіт 2026") gives a new project in the first of
// "project", "project-2", ... that is free; a blank name throws "project name is empty".
// Every rewrite of project.toml keeps the top-level keys of the old one that ProjectSpec does not
// know (write_project_spec_file). Takes agent_files_mutex, so two projects made at once never take
// one free short name. Throws no_such_agent_error when the agent's folder is no longer there (the
// agent deleted after it was loaded), with nothing written.
ProjectEntry create_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec,
                            const std::optional<std::string>& instructions = std::nullopt);

// A new project, made as create_project makes one, but never over a project there: throws Error "A
// project with that short name already exists. Edit it instead." (409) when projects/<slug> exists.
// The look and the writing are one step under agent_files_mutex, so two projects made at once with
// one short name never share a folder.
ProjectEntry create_new_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec,
                                const std::optional<std::string>& instructions = std::nullopt);

// Replaces project.toml of an existing project; the folder keeps its slug even when the name changes.
ProjectEntry save_project(const AgentEntry& agent, std::string_view name, const ProjectSpec& spec);

// Replaces instructions.md of an existing project.
void project_instructions(const AgentEntry& agent, std::string_view name, std::string_view text);

// The regular files directly inside files/ (links and folders left out), sorted by name then
// size; empty when the folder is missing or unreadable.
std::vector<ProjectFile> list_project_files(const ProjectEntry& project);

// instructions.md of the project; empty when missing or unreadable.
std::string read_project_instructions(const ProjectEntry& project);

// JSON forms: {slug, agent, spec, dir, file_count} in this order; files as [name, size] arrays.
nlohmann::ordered_json project_entry_to_json(const ProjectEntry& project);
nlohmann::ordered_json project_files_to_json(const std::vector<ProjectFile>& files);

}  // namespace corvane
