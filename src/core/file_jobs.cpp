/*
 * Turns paths, backup entries, JSON members and header values into small results, where an entry
 * that does not qualify gives an empty optional or false. Both backup functions test the name
 * before reading metadata through one shared helper, and both build the account's prefix in the
 * same place, so they agree on which backups are its own. Nothing is remembered between calls.
 */
#include "core/file_jobs.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/common/text.hpp"
#include "core/common/trash.hpp"

namespace corvane {

// ---- the desktop trash -----------------------------------------------------------------------------

std::string trash_file_job(const std::string& path) {
    try {
        // Any standard exception from the move is turned into one Error that names the path.
        move_to_trash(fs::path(path));
    } catch (const std::exception& e) {
        throw Error(path + " could not be moved to the Trash (" + e.what() + ")");
    }
    return "moved " + path + " to the Trash";
}

// ---- the local backup folder -----------------------------------------------------------------------

namespace {

constexpr std::string_view kBackupSuffix = ".cvnbackup";

std::optional<struct stat> entry_metadata(const fs::path& entry) {
    struct stat st;
    // lstat describes the entry itself: a symbolic link gives its own size and time, and a
    // dangling link still has metadata.
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return st;
}

SysTime modification_time(const struct stat& st) {
    // The nanoseconds are kept so that files changed within the same second can still be told
    // apart.
    return SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string own_prefix(const AppPaths& paths) {
    // The closing dash matters: for the folder "a1" the prefix is "corvane-a1-", which does not
    // match a name that begins "corvane-a12-".
    return "corvane-" + current_account_folder(paths) + "-";
}

}  // namespace

std::optional<nlohmann::ordered_json> local_backup_entry(const fs::path& entry, const AppPaths& paths) {
    const std::string name = utf8_lossy(entry.filename().native());
    if (!name.ends_with(kBackupSuffix)) return std::nullopt;
    std::optional<struct stat> st = entry_metadata(entry);
    // A negative time must stop here, because the unsigned cast for `when` would turn -1 into
    // 18446744073709551615.
    if (!st || st->st_mtim.tv_sec < 0) return std::nullopt;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["file"] = utf8_lossy(entry.native());
    out["name"] = name;
    out["size"] = static_cast<uint64_t>(st->st_size);
    out["when"] = static_cast<uint64_t>(st->st_mtim.tv_sec);
    // Other accounts' backups stay in the list with false here, whereas own_backup_entry drops
    // them.
    out["mine"] = name.starts_with(own_prefix(paths));
    return out;
}

std::optional<std::pair<SysTime, fs::path>> own_backup_entry(const fs::path& entry, const AppPaths& paths) {
    const std::string name = utf8_lossy(entry.filename().native());
    if (!name.starts_with(own_prefix(paths)) || !name.ends_with(kBackupSuffix)) return std::nullopt;
    std::optional<struct stat> st = entry_metadata(entry);
    if (!st) return std::nullopt;
    // The time comes first, so comparing two pairs orders them by age and then by path.
    return std::pair{modification_time(*st), entry};
}

// ---- the account's computers -----------------------------------------------------------------------

bool has_wrapped_key_elsewhere(const nlohmann::json& computer, std::string_view node_id) {
    if (!computer.is_object()) return false;
    auto id = computer.find("node_id");
    // A missing or non-text `node_id` does not count as this computer, so such an entry goes on to
    // the key test.
    if (id != computer.end() && id->is_string() && id->get_ref<const std::string&>() == node_id) return false;
    auto key = computer.find("wrapped_key");
    return key != computer.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
}

std::optional<std::pair<std::string, std::string>> string_members(const std::string& name, const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return std::pair{name, value.get<std::string>()};
}

std::optional<std::pair<std::string, std::string>> printable_header_pairs(std::string_view name, std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        // "é" in UTF-8 is 0xC3 0xA9 and is refused at its first byte by the upper bound; a
        // carriage return (0x0D) or line feed (0x0A) is refused by the lower one. An empty value
        // passes.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    return std::pair{std::string(name), std::string(value)};
}

}  // namespace corvane
