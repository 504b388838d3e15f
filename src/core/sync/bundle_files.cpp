#include "core/sync/bundle_files.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "core/sync/file_index.hpp"
#include "core/team/agents.hpp"
#include "core/team/services.hpp"

namespace corvane {

namespace {

constexpr std::string_view kServicesFile = "services.json";

int64_t mtime_ms_of(const struct stat& st) { return file_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The agent folder ("agents/<slug>") that `path` lies below; nothing for a path outside every agent
// folder.
std::optional<std::string> agent_folder_of(const std::string& path) {
    if (!path.starts_with("agents/")) return std::nullopt;
    const size_t slash = path.find('/', 7);
    if (slash == std::string::npos) return std::nullopt;
    return path.substr(0, slash);
}

// The whole content of an open descriptor; nothing when a read fails, its errno in `failure` if given.
std::optional<std::string> read_fd(int fd, uint64_t size_hint, int* failure = nullptr) {
    std::string out;
    out.resize(static_cast<size_t>(std::min<uint64_t>(size_hint, kMaxSyncedFileBytes)) + 1);
    size_t have = 0;
    for (;;) {
        if (have == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (failure) *failure = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    return out;
}

// What stands at `name` in the open folder, not following a link. Metadata that cannot be read
// counts as missing: the write that follows then tells why.
enum class Local { missing, file, other };

Local local_kind(int dir, const std::string& name, struct stat& st) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Local::missing;
    return S_ISREG(st.st_mode) ? Local::file : Local::other;
}

// The file's bytes. Throws Error with the file system's text when it cannot be opened or read: a
// copy here that exists is never taken for an empty one.
std::string read_local(int dir, const std::string& name, const struct stat& st) {
    unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw_os_error(errno);
    int failure = 0;
    std::optional<std::string> bytes = read_fd(fd.get(), static_cast<uint64_t>(st.st_size), &failure);
    if (!bytes) throw_os_error(failure);
    return std::move(*bytes);
}

// Replaces the file with `bytes` through a temporary file and a rename; `mtime_ms` set when given.
// False when a link or a folder took the name's place meanwhile (nothing written).
bool write_whole(int dir, const std::string& name, const std::string& bytes, unsigned mode,
                 std::optional<int64_t> mtime_ms) {
    return replace_file_no_follow(dir, name, mode, [&](int fd) {
        write_all(fd, bytes);
        if (!mtime_ms) return;
        int64_t seconds = *mtime_ms / 1000;
        int64_t millis = *mtime_ms % 1000;
        if (millis < 0) {
            seconds -= 1;
            millis += 1000;
        }
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(seconds);
        times[1].tv_nsec = static_cast<long>(millis * 1'000'000);
        ::futimens(fd, times);  // a time that cannot be set is told in the file's note
    });
}

class Applier {
public:
    Applier(const fs::path& account_dir, const DeletedChats& deleted, KeptTombstones& kept)
        : account_dir_(account_dir), deleted_(deleted), kept_(kept), tombs_(kept.read(account_dir)) {
        root_ = unique_fd(::open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_) throw_os_error(errno);
    }

    void take(const FileData& file) {
        const std::string& path = file.path;
        if (!is_safe_relative_path(path) || !is_synced_path(path) || in_deleted_chat(path, deleted_)) return;
        const bool tomb_file = path.starts_with("tombstones/");
        // A file of an agent's folder is decided on and written in turn with the saves of the agent's
        // settings and the agent's moves to the trash and back, on the tombstones as they are then: a
        // save made meanwhile is not written over by an older copy, and an agent deleted meanwhile is
        // not made again. Released before the clean-up takes the trash lock.
        const std::optional<std::string> agent_folder = agent_folder_of(path);
        std::unique_lock<std::mutex> agent_files_held;
        if (agent_folder) {
            agent_files_held = std::unique_lock(agent_files_mutex());
            tombs_ = kept_.read(account_dir_);
        }
        if (!tomb_file && !tombs_.empty() && is_tombstoned(path, file.mtime_ms, tombs_)) return;
        if (agent_folder && in_trash_here(*agent_folder)) return;
        std::string decoded;
        try {
            decoded = base64_decode_checked(file.content_b64);
        } catch (const Error& e) {
            throw Error(fmt::format("{}: {}", path, e.what()));
        }
        const fs::path relative(path);
        std::optional<unique_fd> dir = open_dir_no_follow(root_.get(), relative.parent_path(), true);
        if (!dir) return;  // a link or a file on the way: passed over, never written through
        const std::string name = relative.filename().native();

        if (path == kServicesFile || is_memory_file(path)) {
            merge(dir->get(), name, path, decoded);
            return;
        }
        if (write_by_rule(dir->get(), name, path, decoded, file.mtime_ms) && tomb_file)
            tombs_ = kept_.read(account_dir_);
    }

    FilesApplied done() { return std::move(applied_); }

private:
    // Whether the agent of `folder` ("agents/<slug>") is in the trash here: the folder is missing and
    // its newest tombstone is "deleted", naming a trash item that is here. No copy edited elsewhere
    // after the deletion brings such an agent back holding only the files edited since; it comes back
    // whole when restored.
    bool in_trash_here(const std::string& folder) {
        const auto active = std::find_if(tombs_.begin(), tombs_.end(), [&](const auto& t) { return t.first == folder; });
        if (active == tombs_.end()) return false;
        struct stat st {};
        if (::fstatat(root_.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
        std::optional<Tomb> newest;
        for (Tomb& tomb : read_tomb_files(account_dir_))
            if (tomb.path == folder) newest = std::move(tomb);  // oldest first: the last met is the newest
        if (!newest || newest->state != "deleted" || !newest->trash || !is_trash_item_id(*newest->trash)) return false;
        return exists_itself(trash_dir(account_dir_) / *newest->trash);
    }

    void merge(int dir, const std::string& name, const std::string& path, const std::string& incoming) {
        const std::string text = utf8_lossy(incoming);
        if (path == kServicesFile) {
            // Read, merged and saved in turn with this computer's own changes to the file.
            if (merge_received_services(account_dir_, text)) note(path + " (services merged)");
            return;
        }
        merge_memory(dir, name, path, text);
    }

    // The new lines are appended in place, under the lock append_file takes, never through a new
    // file: a line this computer appends meanwhile lands in the same file, before or after them.
    void merge_memory(int dir, const std::string& name, const std::string& path, const std::string& text) {
        if (memory_lines_to_append("", text).empty()) return;  // nothing to add to any copy
        unique_fd fd(::openat(dir, name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd) {
            if (errno == ELOOP || errno == EISDIR) return;  // a link or a folder stands there: passed over
            throw_os_error(errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
        if (!S_ISREG(st.st_mode)) return;  // a pipe or a device: passed over
        lock_for_appending(fd.get());
        if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
        int failure = 0;
        std::optional<std::string> local = read_fd(fd.get(), static_cast<uint64_t>(st.st_size), &failure);
        if (!local) throw_os_error(failure);
        const std::string added = memory_lines_to_append(*local, text);
        if (added.empty()) return;
        append_whole(fd.get(), added);
        if (::fsync(fd.get()) != 0) throw_os_error(errno);
        fd.close();
        note(path + " (memory lines added)");
    }

    // Writes only when the file is missing here, older here, or of the same time with other bytes,
    // so that a stale copy never replaces a newer edit. True when written.
    bool write_by_rule(int dir, const std::string& name, const std::string& path, const std::string& bytes,
                       int64_t mtime_ms) {
        struct stat st {};
        const Local kind = local_kind(dir, name, st);
        if (kind == Local::other) return false;  // a link or a folder stands there: passed over
        if (kind == Local::file) {
            const int64_t local_ms = mtime_ms_of(st);
            if (local_ms > mtime_ms) return false;
            if (local_ms == mtime_ms && read_local(dir, name, st) == bytes) return false;
        }
        const unsigned mode = kind == Local::file ? (st.st_mode & 0777) : 0644;
        if (!write_whole(dir, name, bytes, mode, mtime_ms)) return false;

        struct stat after {};
        const int64_t kept = ::fstatat(dir, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 ? mtime_ms_of(after) : 0;
        note(kept == mtime_ms ? path
                              : fmt::format("{} (its time could not be kept: {} instead of {})", path, kept, mtime_ms));
        return true;
    }

    void note(std::string text) {
        ++applied_.count;
        applied_.notes.push_back(std::move(text));
    }

    fs::path account_dir_;
    const DeletedChats& deleted_;
    KeptTombstones& kept_;
    ActiveTombs tombs_;
    unique_fd root_;
    FilesApplied applied_;
};

}  // namespace

std::vector<FileData> read_bundle_files(const fs::path& account_dir, const std::vector<std::string>& paths,
                                        const DeletedChats& deleted) {
    KeptTombstones none;
    return read_bundle_files(account_dir, paths, deleted, none);
}

std::vector<FileData> read_bundle_files(const fs::path& account_dir, const std::vector<std::string>& paths,
                                        const DeletedChats& deleted, KeptTombstones& kept) {
    std::vector<FileData> out;
    try {
        unique_fd root(::open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return out;
        const ActiveTombs tombs = kept.read(account_dir);
        for (const std::string& path : paths) {
            // What file_index would list, and nothing else.
            if (!is_safe_relative_path(path) || !is_synced_path(path) || in_deleted_chat(path, deleted)) continue;
            if (path.ends_with('~') || path.find("/.") != std::string::npos) continue;
            std::optional<unique_fd> fd;
            try {
                fd = open_file_no_follow(root.get(), fs::path(path));
            } catch (const Error&) {
                continue;  // unreadable here: not served, like any file that cannot be carried
            }
            if (!fd) continue;
            struct stat st {};
            if (::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxSyncedFileBytes) continue;
            const int64_t mtime = mtime_ms_of(st);
            if (!tombs.empty() && is_tombstoned(path, mtime, tombs)) continue;
            std::optional<std::string> bytes = read_fd(fd->get(), static_cast<uint64_t>(st.st_size));
            if (!bytes || bytes->size() > kMaxSyncedFileBytes) continue;
            out.push_back(FileData{path, mtime, base64_encode(*bytes)});
        }
    } catch (const std::exception& e) {
        // Never an error: what was read so far is served.
        spdlog::warn("sync: reading files for a peer stopped: {}", e.what());
    }
    return out;
}

FilesApplied apply_bundle_files(const fs::path& account_dir, const std::vector<FileData>& files,
                                const DeletedChats& deleted) {
    KeptTombstones none;
    return apply_bundle_files(account_dir, files, deleted, none);
}

FilesApplied apply_bundle_files(const fs::path& account_dir, const std::vector<FileData>& files,
                                const DeletedChats& deleted, KeptTombstones& tombs) {
    std::vector<const FileData*> order;
    order.reserve(files.size());
    for (const FileData& f : files) order.push_back(&f);
    std::stable_partition(order.begin(), order.end(),
                          [](const FileData* f) { return f->path.starts_with("tombstones/"); });

    // One apply at a time in this program: each decides on what it finds here before it writes, so
    // two at once (a peer's push during this computer's own pull) could both find the older copy
    // and the older write land last. Nothing below waits for another apply.
    static std::mutex one_at_a_time;
    std::lock_guard held(one_at_a_time);
    Applier applier(account_dir, deleted, tombs);
    for (const FileData* f : order) applier.take(*f);
    trash_housekeeping(account_dir);
    return applier.done();
}

}  // namespace corvane
