// The folders the person gives agents (the shared folders of the settings, an agent's own folders,
// a team folder that joins the shared folders) never meet the data folder: the data folder holds the
// settings, secrets.toml, the chats, every agent's agent.toml and the page's override folder
// web-live, and an agent that reached any of it could read the keys, widen its own rights or change
// the page the node serves with the page's full API rights.
//
// "Meets" is decided on real paths by path_is_within (links followed, whole components, never the
// text of a path): a folder meets the data folder when it is the data folder, lies inside it or holds
// it. A folder that meets it is refused when someone sets it and left out, with a WARN line, when it
// is found in settings that were written before. No agent reaches into the data folder through a
// folder: an agent's own folder under accounts/<account>/agents/ holds its settings, instructions and
// memory, which agents change through the memory tools and the API, never by a path they name.
//
// All calls read the file system (blocking work) and change nothing.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

// The refusal of a folder that meets the data folder (HTTP 400).
inline constexpr std::string_view kDataFolderNotShared = "the data folder cannot be shared with agents";

// The refusal of a path a tool was given that lies inside the data folder.
inline constexpr std::string_view kPathInDataFolder =
    "that path is inside Corvane's data folder, which agents cannot reach";

// Whether `folder` ("~" expanded) is the data folder, lies inside it or holds it. False when
// `data_dir` is empty (no data folder known).
bool meets_data_folder(const fs::path& data_dir, std::string_view folder);

// Throws Error(kDataFolderNotShared, 400) when one of the folders meets the data folder.
void refuse_data_folder_shares(const fs::path& data_dir, const std::vector<std::string>& folders);

// The folders, in order, without those that meet the data folder; each one left out is logged at
// WARN with `where` saying which setting holds it.
std::vector<std::string> without_data_folder_shares(const fs::path& data_dir, const std::vector<std::string>& folders,
                                                    std::string_view where);

}  // namespace corvane
