#include "core/tools/agent_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/config/shared_folders.hpp"
#include "core/store/store.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

std::vector<std::string> agent_folders(const BuiltinContext& context, const AgentSpec& agent) {
    // The settings may predate the rule (or have been edited by hand): a shared folder that meets
    // the data folder is left out here, where every tool gets its folders.
    const std::vector<std::string> roots = without_data_folder_shares(context.data_dir, context.roots, "[tools] roots");
    if (!agent.folders) return roots;
    // An agent's folder lies inside a kept shared folder, so it cannot meet the data folder either.
    std::vector<std::string> kept;
    for (const std::string& entry : *agent.folders) {
        std::string expanded = expand_home(entry).string();
        for (const std::string& root : roots) {
            if (path_is_within(root, expanded)) {
                kept.push_back(std::move(expanded));
                break;
            }
        }
    }
    return kept;
}

std::string resolve_agent_path(const BuiltinContext& context, const AgentSpec& agent, std::string_view path) {
    std::vector<std::string> folders = agent_folders(context, agent);
    if (folders.empty()) {
        if (context.roots.empty())
            throw Error("No folders are shared with Corvane yet. The owner shares them in Settings › Folders.");
        throw Error("This agent has no folders it may use. Choose some in the agent's settings, under Folders.");
    }
    if (path.find('\0') != std::string_view::npos) throw Error("A path cannot hold a NUL character.");
    std::string candidate = expand_home(path).string();
    if (candidate.empty() || candidate.front() != '/') {
        std::string joined = folders.front();
        if (!joined.ends_with('/')) joined += '/';
        joined += candidate;
        candidate = std::move(joined);
    }
    // Whatever the folders say, nothing inside the data folder is handed to a tool, nor one of its
    // files under another name.
    if (!context.data_dir.empty() &&
        (path_is_within(context.data_dir, candidate) || DataFolderFiles::of(context.data_dir).holds(candidate)))
        throw Error(std::string(kPathInDataFolder));
    // The candidate itself is tested, existing or not: its real path follows every link on the way,
    // a dangling one included, so a new file is placed where it would really be written.
    for (const std::string& folder : folders)
        if (path_is_within(folder, candidate)) return candidate;
    throw Error(fmt::format("{} is outside the folders this agent may use: {}", candidate, fmt::join(folders, ", ")));
}

DataFolderFiles DataFolderFiles::of(const fs::path& data_dir) {
    DataFolderFiles found;
    if (data_dir.empty()) return found;
    std::vector<fs::path> folders{data_dir};
    try {
        for (fs::path& account : list_dir_sorted(data_dir / "accounts")) folders.push_back(std::move(account));
    } catch (const Error&) {
        // No accounts folder (an old layout, or none made yet): the data folder's own files remain.
    }
    const std::string db = kChatDbName;
    for (const fs::path& folder : folders) {
        for (const std::string& name : {std::string("config.toml"), std::string("secrets.toml"), db, db + "-wal", db + "-shm"}) {
            struct stat st {};
            if (::stat((folder / name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found.files_.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
        }
    }
    return found;
}

bool DataFolderFiles::holds(const fs::path& path) const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && holds(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

OpenedPlaces OpenedPlaces::of(const BuiltinContext& context, const AgentSpec& agent, fs::path open_files) {
    OpenedPlaces places;
    places.data_dir_ = context.data_dir;
    places.data_files_ = DataFolderFiles::of(context.data_dir);
    places.folders_ = agent_folders(context, agent);
    places.open_files_ = std::move(open_files);
    return places;
}

namespace {

enum class Placing { allowed, in_data_folder, outside };

// The system's own name of the open file: its real path, links followed; "" when it is no file of a
// folder ("pipe:[…]") or its name is too long to take. Nothing when the system gives no names at all.
std::optional<std::string> system_name(const fs::path& open_files, int fd) {
    const std::string link = (open_files / std::to_string(fd)).string();
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (n == 0 || static_cast<size_t>(n) >= target.size()) return std::string();
    target.resize(static_cast<size_t>(n));
    if (target.front() != '/') return std::string();
    return target;
}

// The real path of the name the file was opened by, when that path leads to the very file opened
// (`st`); "" when it leads to another (a link changed since the open) or cannot be followed. The
// real path itself is looked at, so the file compared is the one whose place is judged.
std::string real_path_if_same_file(const struct stat& st, const fs::path& opened) {
    fs::path real;
    try {
        real = resolve_real_path(opened);
    } catch (const Error&) {
        return {};  // a name that cannot be followed vouches for nothing
    }
    struct stat named {};
    if (::stat(real.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) return {};
    return real.string();
}

Placing place_of(int fd, const fs::path& opened, const fs::path& open_files, const fs::path& data_dir,
                 const DataFolderFiles& data_files, const std::vector<std::string>& folders) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Placing::outside;
    if (data_files.holds(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)))
        return Placing::in_data_folder;
    std::optional<std::string> real = system_name(open_files, fd);
    if (!real) real = real_path_if_same_file(st, opened);  // /proc is hidden
    if (real->empty()) return Placing::outside;
    if (!data_dir.empty() && path_is_within(data_dir, *real)) return Placing::in_data_folder;
    for (const std::string& folder : folders)
        if (path_is_within(folder, *real)) return Placing::allowed;
    return Placing::outside;
}

}  // namespace

void OpenedPlaces::check(int fd, const fs::path& opened, std::string_view shown) const {
    switch (place_of(fd, opened, open_files_, data_dir_, data_files_, folders_)) {
        case Placing::allowed:
            return;
        case Placing::in_data_folder:
            throw Error(std::string(kPathInDataFolder));
        case Placing::outside:
            throw Error(
                fmt::format("{} is outside the folders this agent may use: {}", shown, fmt::join(folders_, ", ")));
    }
}

bool OpenedPlaces::allows(int fd, const fs::path& opened) const {
    return place_of(fd, opened, open_files_, data_dir_, data_files_, folders_) == Placing::allowed;
}

}  // namespace corvane
