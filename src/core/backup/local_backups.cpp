/*
 * Writes sealed backups of the account folder into a folder on this computer, lists and prunes
 * them, and opens one for a restore. The settings decide whether a run is due and where it goes. A
 * run copies them, then creates the folder, writes the sealed file and prunes older ones on the
 * blocking pool, and records the time last. File names carry the link between these steps: the
 * pattern that names a new backup is the one pruning recognises, so the two must change together.
 */
#include "core/backup/local_backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/backup/sealed_file.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/trash.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace {

constexpr std::string_view kNameStart = "corvane-";
constexpr std::string_view kNameEnd = ".cvnbackup";
constexpr std::string_view kStampForm = "0000-00-00_00-00";  // "0" stands for a digit

bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The file's modification time to the nanosecond; nothing when it cannot be read.
std::optional<timespec> modified_at(const fs::path& path) {
    // stat follows symbolic links, so a link in the backup folder is dated by the file it points
    // to.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

// The archive's bytes inside a sealed file of `sealed` bytes: the header of `header` bytes, then per
// started piece of the archive its 4-byte length, 12-byte nonce and 16-byte tag besides the piece.
uint64_t archive_size_of_sealed(uint64_t sealed, uint64_t header) {
    // The division rounds up because the last piece may be short. With a piece size of P, an
    // archive of P + 1 bytes takes two pieces and P + 65 bytes after the header; rounding gives 2
    // again, and taking off 64 leaves P + 1. A size no larger than the header returns 0, which
    // keeps the unsigned subtraction from wrapping.
    if (sealed <= header) return 0;
    const uint64_t per_piece = kBackupPieceSize + 32;
    const uint64_t pieces = (sealed - header + per_piece - 1) / per_piece;
    return sealed - header - 32 * pieces;
}

// The account folder's name as backup names carry it.
std::string account_folder_of(const EngineState& engine) { return current_account_folder(engine.app_paths); }

// Returns a copy, so that what read() hands out is released here and not held through the long
// build that follows.
boost::asio::awaitable<LocalBackup> copy_settings(const std::shared_ptr<EngineState>& engine) {
    auto config = co_await engine->config.read();
    co_return config->account.local_backup;
}

}  // namespace

// For the folder "ab" this gives, say, "corvane-ab-2024-03-05_14-07.cvnbackup". The stamp is local
// time without seconds, so two calls within one minute give the same name.
std::string local_backup_name(std::string_view account_folder, SysTime when) {
    return std::string(kNameStart) + std::string(account_folder) + "-" + local_time_text(when, "%Y-%m-%d_%H-%M") +
           std::string(kNameEnd);
}

bool is_local_backup_of(std::string_view name, std::string_view account_folder) {
    // The 1 is the dash between folder and stamp. For the folder "a" the head is 10 characters and
    // the whole name 36. Comparing the exact length first keeps the indexing below in range, and
    // stops the folder "a" from claiming a backup of "a-b".
    const size_t head = kNameStart.size() + account_folder.size() + 1;
    if (name.size() != head + kStampForm.size() + kNameEnd.size()) return false;
    if (!name.starts_with(kNameStart) || name.substr(kNameStart.size(), account_folder.size()) != account_folder ||
        name[head - 1] != '-' || !name.ends_with(kNameEnd))
        return false;
    const std::string_view stamp = name.substr(head, kStampForm.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        // Checks the form alone, not the calendar: a month of 99 passes.
        if (kStampForm[i] == '0' ? !digit : stamp[i] != kStampForm[i]) return false;
    }
    return true;
}

LocalBackup settings_to_store(const LocalBackup& body, const LocalBackup& stored) {
    LocalBackup out = body;
    out.every_minutes = std::clamp(body.every_minutes, kMinEveryMinutes, kMaxEveryMinutes);
    // A keep of 0 becomes 1.
    out.keep = std::clamp<uint32_t>(body.keep, 1, kMaxKeep);
    // The outcome of the last run comes from the stored settings, so saving a form cannot
    // overwrite it or change when the next backup is due.
    out.last_run = stored.last_run;
    out.last_error = stored.last_error;
    return out;
}

std::optional<fs::path> local_backup_folder(const LocalBackup& settings) {
    if (!settings.folder || is_blank(*settings.folder)) return std::nullopt;
    return expand_home(*settings.folder);
}

bool local_backup_due(const LocalBackup& settings, SysTime now) {
    if (!settings.enabled || !local_backup_folder(settings)) return false;
    if (!settings.last_run) return true;
    const auto last = parse_rfc3339(*settings.last_run);
    // A time that cannot be parsed counts as never run, so a damaged value leads to a backup
    // rather than blocking them.
    if (!last) return true;
    // Rounds down to whole minutes: 3599 seconds count as 59, so an interval of 60 is not yet
    // reached.
    const int64_t minutes = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() / 60;
    // The lower bound is applied again here, for settings that did not pass through
    // settings_to_store.
    return minutes >= int64_t(std::max(settings.every_minutes, kMinEveryMinutes));
}

nlohmann::json list_backup_files(const fs::path& folder, std::string_view account_folder) {
    struct Listed {
        nlohmann::json row;
        int64_t when;
    };
    std::vector<Listed> found;
    for (const fs::path& entry : list_dir_sorted(folder)) {
        const std::string name = entry.filename().string();
        // Backups of other accounts and renamed files are listed too; "mine" tells them apart.
        if (!name.ends_with(kNameEnd)) continue;
        std::error_code ec;
        const uint64_t size = fs::file_size(entry, ec);
        // An entry that fails here, such as a file deleted since the listing, is left out instead
        // of failing the whole list.
        if (ec) continue;
        const auto modified = modified_at(entry);
        if (!modified || modified->tv_sec < 0) continue;
        // Paths may hold bytes that are not UTF-8, which the JSON library refuses to serialise by
        // default.
        nlohmann::json row{{"file", utf8_lossy(entry.string())},
                           {"name", utf8_lossy(name)},
                           {"size", size},
                           {"when", int64_t(modified->tv_sec)},
                           {"mine", is_local_backup_of(name, account_folder)}};
        found.push_back(Listed{std::move(row), int64_t(modified->tv_sec)});
    }
    // Newest first; files of the same second keep the order of the directory listing.
    std::stable_sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) { return a.when > b.when; });
    nlohmann::json out = nlohmann::json::array();
    for (auto& f : found) out.push_back(std::move(f.row));
    return out;
}

// The fallback deletes for good, so callers must pass only files they mean to lose.
void discard_backup_file(const fs::path& path) {
    try {
        move_to_trash(path);
        return;
    } catch (const std::exception& e) {
        spdlog::warn("local backup: could not move {} to the trash ({}); deleting it", path.string(), e.what());
    }
    std::error_code ec;
    fs::remove(path, ec);  // a file that cannot be deleted either stays; pruning never fails
}

void prune_local_backups(const fs::path& folder, uint32_t keep, std::string_view account_folder) {
    struct Mine {
        fs::path path;
        timespec modified;
    };
    std::vector<Mine> mine;
    try {
        for (const fs::path& entry : list_dir_sorted(folder)) {
            if (!is_local_backup_of(entry.filename().string(), account_folder)) continue;
            // A file whose time cannot be read is neither counted nor removed.
            if (auto modified = modified_at(entry)) mine.push_back(Mine{entry, *modified});
        }
    } catch (const std::exception& e) {
        // An unreadable folder prunes nothing; the backup itself is written.
        spdlog::warn("local backup: could not list {} to prune it: {}", folder.string(), e.what());
        return;
    }
    // Nanoseconds decide between files written in the same second, so the older one is dropped
    // first.
    std::stable_sort(mine.begin(), mine.end(), [](const Mine& a, const Mine& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        return a.modified.tv_nsec > b.modified.tv_nsec;
    });
    // At least the newest file stays, even for a keep of 0. With a keep of 2 and five files,
    // indexes 2 to 4 are discarded.
    const size_t limit = std::max<uint32_t>(keep, 1);
    for (size_t i = limit; i < mine.size(); ++i) discard_backup_file(mine[i].path);
}

boost::asio::awaitable<LocalBackupMade> make_local_backup(std::shared_ptr<EngineState> engine,
                                                          std::shared_ptr<BlockingPool> blocking) {
    const LocalBackup settings = co_await copy_settings(engine);
    const auto folder = local_backup_folder(settings);
    if (!folder) throw Error(kChooseBackupFolder, 400);
    std::string account_id = co_await account_id_of(engine);

    // The job owns copies of its values and a share of the engine, so they outlive whatever
    // happens to the coroutine while the pool works.
    auto make = [engine, folder = *folder, include = settings.include, keep = settings.keep,
                 account_id = std::move(account_id)] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            const std::string cause = ec ? ec.message() : os_error_text(ENOTDIR);
            throw Error(kBackupFolderUnusable + cause, 400);
        }
        // Loaded before the file is named or written, so an error here leaves no new file behind.
        const AccountKey key = load_backup_key(engine->app_paths);
        const std::string account_folder = account_folder_of(*engine);
        const fs::path file = folder / local_backup_name(account_folder, now());
        write_sealed_backup_file(engine->app_paths, engine->chat_store, include, key, account_id, file);
        LocalBackupMade made;
        made.file = utf8_lossy(file.string());
        made.size = fs::file_size(file);
        made.plain_size = archive_size_of_sealed(made.size, backup_header_size(account_id));
        // Pruning comes after the write: a failed build throws first and costs no older backup.
        // The new file counts towards the number kept.
        prune_local_backups(folder, keep, account_folder);
        return made;
    };
    LocalBackupMade made = co_await run_blocking(*blocking, std::move(make));

    // Reached only when the build succeeded, so a failure leaves last_run as it was. The stamp is
    // taken at the end, and the next interval counts from there.
    auto record = [stamp = rfc3339(now())](AppConfig& config) {
        config.account.local_backup.last_run = stamp;
        config.account.local_backup.last_error.reset();
        return true;
    };
    auto saving = change_engine_config(engine, *blocking, std::move(record), false);
    co_await std::move(saving);
    co_return made;
}

boost::asio::awaitable<std::shared_ptr<ArchiveReader>> open_local_backup(std::shared_ptr<EngineState> engine,
                                                                         std::shared_ptr<BlockingPool> blocking,
                                                                         std::string file,
                                                                         std::optional<std::string> password) {
    std::string account_id = co_await account_id_of(engine);
    auto open = [paths = engine->app_paths, file = std::move(file), password = std::move(password),
                 account_id = std::move(account_id)]() -> std::shared_ptr<ArchiveReader> {
        // With a password the key is made from it: no key stored here is needed.
        const std::optional<AccountKey> stored = password ? std::nullopt : stored_backup_key(paths);
        const fs::path path = expand_home(file);
        unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) throw Error(kBackupFileUnreadable + os_error_text(errno), 400);
        // Ownership of the descriptor passes on here; if opening throws, the error reaches the
        // caller through run_blocking.
        return open_sealed_backup(std::move(fd), stored, password, account_id);
    };
    co_return co_await run_blocking(*blocking, std::move(open));
}

}  // namespace corvane
