// The folders an agent's file and shell tools may use, and the placing of every path a tool is
// given inside them.
//
// The allowed folders are the shared folders of the settings, narrowed by the agent's own choice
// (`folders` of agent.toml: absent means all shared folders, a list means those of them, an empty
// list none), less every folder that meets the data folder (core/config/shared_folders.hpp); no
// path inside the data folder is ever placed. Containment is decided on real paths (links followed,
// a dangling link judged by its target, whole components), never on the text of a path. The data
// folder's files that hold settings, keys and chats are also told by (device, inode), so that one of
// them is refused under another name too (a hard link in a shared folder). Every call reads the file
// system and changes nothing; they are blocking work.
#pragma once
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/records.hpp"

namespace corvane {

struct BuiltinContext;

// The allowed folders, in order; the first is the agent's default folder. Never fails.
std::vector<std::string> agent_folders(const BuiltinContext& context, const AgentSpec& agent);

// The path a tool acts on: "~" expanded, a relative path joined to the first allowed folder. Throws
// Error with the text the model reads when the agent has no folders, the path lies inside the data
// folder or is one of DataFolderFiles under another name (kPathInDataFolder, whatever the folders
// say) or lies outside the allowed folders.
std::string resolve_agent_path(const BuiltinContext& context, const AgentSpec& agent, std::string_view path);

// The data folder's files that hold settings, keys and chats: config.toml, secrets.toml and the chat
// database with its "-wal" and "-shm" files, of the data folder itself and of each account folder
// under it, as (device, inode) from one look at each; a file missing then is not held.
class DataFolderFiles {
public:
    static DataFolderFiles of(const std::filesystem::path& data_dir);
    bool holds(uint64_t device, uint64_t inode) const { return files_.count({device, inode}) > 0; }
    // Whether the file at `path` (links followed) is one of them.
    bool holds(const std::filesystem::path& path) const;

private:
    std::set<std::pair<uint64_t, uint64_t>> files_;
};

// resolve_agent_path's rule applied once more to a file or folder after it is opened by name, on the
// open file itself, so that a link changed between the check and the open is caught: the open file
// is not one of DataFolderFiles, and the system's name for it (/proc/self/fd/<n>, every link
// followed) lies inside the agent's folders and outside the data folder. Where the system gives no
// such names (a sandbox that hides /proc), the name the file was opened by stands for it, but only
// while that name, its links followed, still leads to the very file opened (the same device and
// inode): a link changed in between leads to another file, which is refused.
class OpenedPlaces {
public:
    // `open_files` is the folder of the system's names of open files; it is for tests.
    static OpenedPlaces of(const BuiltinContext& context, const AgentSpec& agent,
                           std::filesystem::path open_files = "/proc/self/fd");
    // Throws Error with resolve_agent_path's text (kPathInDataFolder, or "<path> is outside the
    // folders this agent may use: ..." naming `shown`) unless `fd`, opened by the name `opened`, lies
    // where allowed.
    void check(int fd, const std::filesystem::path& opened, std::string_view shown) const;
    // Whether `fd`, opened by the name `opened`, lies where allowed; never throws.
    bool allows(int fd, const std::filesystem::path& opened) const;

private:
    std::filesystem::path data_dir_;
    DataFolderFiles data_files_;
    std::vector<std::string> folders_;
    std::filesystem::path open_files_;
};

}  // namespace corvane
