// The node API's blocking file jobs that carry rules of their own: moving a file to the desktop
// trash, the entries of the local backup folder,
// and the small filters used when the account's computers are listed or reached. Every function is
// plain blocking work for the runtime's pool of blocking workers.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/common/times.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct AppPaths;

// Moves the file to the desktop trash (never deletes it) and gives "moved <path> to the Trash".
// Throws Error("<path> could not be moved to the Trash (<error>)"). `path` is used as given.
std::string trash_file_job(const std::string& path);

// One entry of the local backup folder as the backup list shows it: {file, name, size, when, mine};
// nothing for a name not ending in ".cvnbackup", unreadable metadata or a time before 1970.
// `mine` is true when the name begins with "corvane-<current account folder>-".
std::optional<nlohmann::ordered_json> local_backup_entry(const fs::path& entry, const AppPaths& paths);

// (modification time, path) of one of this account's own backups in the backup folder: names
// "corvane-<account folder>-...cvnbackup"; nothing for any other entry or unreadable metadata.
std::optional<std::pair<SysTime, fs::path>> own_backup_entry(const fs::path& entry, const AppPaths& paths);

// Whether a computer of the account's listing holds a wrapped key and is not this one (`node_id`).
bool has_wrapped_key_elsewhere(const nlohmann::json& computer, std::string_view node_id);

// (name, value) of a member whose value is a string; nothing for any other value.
std::optional<std::pair<std::string, std::string>> string_members(const std::string& name, const nlohmann::json& value);

// (name, value) of a header whose value holds only tabs and bytes 0x20-0x7E; nothing otherwise.
std::optional<std::pair<std::string, std::string>> printable_header_pairs(std::string_view name, std::string_view value);

}  // namespace corvane
