// Team folders: an ordinary folder whose sub-folders named "NAME - Role" are agents (each with an
// instructions file, and optionally a memories file, an "Inbox" folder and a picture) and whose other
// sub-folders are shared working space. Here: writing the ready-made starter folder "My Team",
// scanning a team folder, explaining the sub-folders it passes over, and importing its agents.
//
// Every `root` is the folder as the person typed it; a leading "~" is expanded first.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct AppPaths;

// Writes "My Team" inside `root`: the agent folder "WREN - Assistant" with instructions.md,
// Wren_Memories.md and an empty Inbox, an empty Shared folder and "READ ME FIRST.txt". Gives the new
// folder's path. Throws Error("<root> is not a folder."), Error("There is already a folder named My
// Team in <root>. Rename it or pick another place.") or the file system's text (what was written
// before a failure stays).
fs::path make_starter_team(std::string_view root);

// One agent sub-folder of a team folder. Paths are texts (bytes that are not UTF-8 become U+FFFD).
struct FoundAgent {
    std::string folder;  // the sub-folder
    std::string name;    // the part before the first " - ", capitalised: "WREN" gives "Wren"
    std::string role;    // the part after it
    std::string slug;
    std::string sysp;  // the instructions file
    std::optional<std::string> memories;
    std::optional<std::string> inbox;
    std::optional<std::string> avatar;
    bool exists = false;  // the account has an agent with this slug already
    bool operator==(const FoundAgent&) const = default;
};

// A sub-folder passed over (not an agent, or an agent left as it is): its own name and why (no
// final stop).
struct SkippedFolder {
    std::string folder;
    std::string why;
    bool operator==(const SkippedFolder&) const = default;
};

// What an import did.
struct TeamImportResult {
    Texts created;      // slugs of new agents
    Texts updated;      // slugs of agents that existed
    Texts triggers;     // ids of the inbox watchers added
    Texts roots_added;  // team folders added to tools.roots
    Texts notes;
    std::vector<SkippedFolder> skipped;  // agent sub-folders not imported, with the reason
    bool operator==(const TeamImportResult&) const = default;
};

// The agents of a team folder in byte order of the sub-folder names. Throws Error("<root> is not a
// folder") or the file system's text when `root` cannot be listed.
std::vector<FoundAgent> scan_team_folder(const AppPaths& paths, std::string_view root);

// The sub-folders that are not agents, with the reason; hidden ones (".name") are left out. Never
// fails: a root that cannot be listed gives an empty list.
std::vector<SkippedFolder> classify_team_folder(std::string_view root);

// The instructions file of an agent sub-folder: "instructions.md" (any letter case) first, then a
// name starting with "sysp", then any other instructions name; the first in byte order within each.
std::optional<fs::path> find_instructions_file(const fs::path& folder);

// A ".md" name (any letter case) that is not "readme.md" and does not contain "memories".
bool is_instructions_name(std::string_view name);

// Imports the agents of a team folder chosen by `slugs` (all of them when `slugs` is empty): each
// agent's name, role and prompt are written (other settings, memories and picture choice kept), its
// memories file is copied into an agent whose memory.md is missing or blank, its picture is copied,
// and with `triggers` an inbox watcher "<slug>-inbox" is added. Instructions that cannot be read or
// are not UTF-8 leave the agent's prompt.md as it is; a memory.md that cannot be read is not
// replaced. An agent here whose agent.toml is there but does not load is passed over (in `skipped`,
// left as it is). The team folder joins tools.roots. A team folder that
// meets the data folder is refused first (kDataFolderNotShared, 400), before anything is written.
//
// Contract with the engine state: the caller holds the write side of the engine state's lock for
// the whole call, file writes included, and passes the configuration held there as `config`. The
// import changes a copy; `save` must write it to config.toml (save_app_config) and throw on failure,
// or do nothing when the caller saves `config` itself afterwards (change_engine_config does).
// Only after `save` returns is `config` replaced by the copy, so a failed import leaves the
// configuration in memory as it was. `reload` (may be empty) then reloads the engine settings; its
// error is the import's error. Agents written before a failure stay.
TeamImportResult import_team_folder(const AppPaths& paths, AppConfig& config,
                                    const std::function<void(const AppConfig&)>& save,
                                    const std::function<void()>& reload, std::string_view root,
                                    const Texts& slugs, bool triggers, const OptText& default_model);

// JSON forms, members in the order of the records.
nlohmann::ordered_json found_agent_to_json(const FoundAgent& agent);
nlohmann::ordered_json skipped_folder_to_json(const SkippedFolder& skipped);
nlohmann::ordered_json team_import_result_to_json(const TeamImportResult& result);

}  // namespace corvane
