// The desktop trash of the freedesktop.org specification: items go to <trash>/files, and each gets
// <trash>/info/<name>.trashinfo telling where it came from and when it was deleted.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

namespace fs = std::filesystem;

// The user's home trash: "Trash" in $XDG_DATA_HOME when that is absolute, else in
// ~/.local/share; nothing when there is no home folder to fall back on.
std::optional<fs::path> home_trash_dir();

// Moves a file, folder or link (never its target) into the home trash and gives its new path.
// A name already in the trash gets a number added. Across devices the item is copied and the
// original removed. Throws Error on failure, leaving the item where it was.
fs::path move_to_trash(const fs::path& item);

// The same with the trash folder given (made when missing).
fs::path move_to_trash(const fs::path& item, const fs::path& trash_dir);

// The same for the entry `name` (one path component) of the open folder `folder`: the entry is moved,
// and across devices copied, from that folder whatever has become of the folder's path since it was
// opened. `original` is the item's path as its info file records it.
fs::path move_to_trash_at(int folder, const std::string& name, const fs::path& original);
fs::path move_to_trash_at(int folder, const std::string& name, const fs::path& original, const fs::path& trash_dir);

}  // namespace corvane
