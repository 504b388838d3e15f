#include "core/sync/file_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_set>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/housekeeping/tombstones.hpp"

namespace corvane {

namespace {

constexpr size_t kReadChunk = 1 << 20;

std::string sha256_of(std::string_view bytes) {
    Sha256 sha;
    sha.begin();
    sha.add(bytes);
    return sha.hex();
}

// The non-blank lines (trimmed only to judge blankness), sorted by bytes, each once, joined by "\n".
std::string line_set_text(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (!trim_whitespace(line).empty()) lines.push_back(line);
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string memory_hash(std::string_view bytes) { return "m" + sha256_of(line_set_text(bytes)).substr(0, 63); }

// The path as the index writes it: invalid UTF-8 repaired, "\" turned into "/".
std::string index_path(const std::string& raw) {
    std::string text = utf8_valid(raw) ? raw : utf8_lossy(raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool passed_over_by_name(std::string_view path) {
    return path.ends_with('~') || path.find("/.") != std::string_view::npos;
}

class Walk {
public:
    Walk(ActiveTombs tombs, std::vector<FileEntry>& out, std::shared_ptr<const FileHashCache::Map> kept,
         std::chrono::system_clock::time_point now)
        : tombs_(std::move(tombs)), out_(out), kept_(std::move(kept)), now_(now), buffer_(kReadChunk, '\0') {}

    // The hashes of the files read or kept in this walk whose identity was settled.
    FileHashCache::Map found() && { return std::move(found_); }

    // One entry of the open folder `dir`; `raw` is its path below the account folder.
    void entry(int dir, const char* name, const std::string& raw, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            folder(dir, name, raw);
        } else if (type == DT_REG) {
            file(dir, name, raw);
        }
    }

private:
    void folder(int parent, const char* name, const std::string& raw) {
        // Everything in a hidden folder is passed over by its path anyway.
        if (name[0] == '.' && raw.find('/') != std::string::npos) return;
        const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        DIR* stream = ::fdopendir(fd);
        if (!stream) {
            ::close(fd);
            return;
        }
        std::vector<std::pair<std::string, unsigned char>> children;
        while (dirent* e = ::readdir(stream)) {
            const std::string_view child = e->d_name;
            if (child == "." || child == "..") continue;
            children.emplace_back(std::string(child), e->d_type);
        }
        for (const auto& [child, type] : children) entry(::dirfd(stream), child.c_str(), raw + "/" + child, type);
        ::closedir(stream);
    }

    void file(int dir, const char* name, const std::string& raw) {
        std::string path = index_path(raw);
        if (passed_over_by_name(path)) return;
        // The version found, without opening anything: a link put here since the folder was listed
        // is no regular file.
        struct stat seen {};
        if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return;
        if (static_cast<uint64_t>(seen.st_size) > kMaxSyncedFileBytes) return;
        int64_t mtime = file_mtime_ms(seen.st_mtim.tv_sec, seen.st_mtim.tv_nsec);
        if (!tombs_.empty() && is_tombstoned(path, mtime, tombs_)) return;
        const FileIdentity identity = file_identity_of(seen, now_);
        if (auto it = kept_->find(path); it != kept_->end() && still_current(it->second.identity, identity)) {
            out_.push_back(FileEntry{path, mtime, static_cast<uint64_t>(seen.st_size), it->second.hash});
            found_.emplace(std::move(path), it->second);
            return;
        }

        // O_NOFOLLOW: a link put here since the stat is not opened; O_NONBLOCK: nor does a pipe there
        // hold the walk up.
        unique_fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (static_cast<uint64_t>(st.st_size) > kMaxSyncedFileBytes) return;
        mtime = file_mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (!tombs_.empty() && is_tombstoned(path, mtime, tombs_)) return;

        std::string hash;
        if (is_memory_file(path)) {
            std::string text;
            if (!read_all(fd.get(), &text) || !utf8_valid(text)) return;
            hash = memory_hash(text);
        } else {
            sha_.begin();
            if (!read_all(fd.get(), nullptr)) return;
            hash = sha_.hex();
        }
        // Kept only when what was read is the settled version seen before opening it: a change
        // since then moved the identity, and the next walk reads the file again.
        if (identity.settled && identity.same_version(file_identity_of(st, now_)))
            found_.emplace(path, FileHashCache::Kept{identity, hash});
        out_.push_back(FileEntry{std::move(path), mtime, static_cast<uint64_t>(st.st_size), std::move(hash)});
    }

    // Reads the descriptor to its end, into `text` when given, else into the running hash.
    bool read_all(int fd, std::string* text) {
        for (;;) {
            const ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            if (text) {
                text->append(buffer_.data(), static_cast<size_t>(n));
            } else {
                sha_.add(std::string_view(buffer_.data(), static_cast<size_t>(n)));
            }
        }
    }

    ActiveTombs tombs_;
    std::vector<FileEntry>& out_;
    std::shared_ptr<const FileHashCache::Map> kept_;
    std::chrono::system_clock::time_point now_;
    FileHashCache::Map found_;
    std::string buffer_;
    Sha256 sha_;
};

}  // namespace

int64_t file_mtime_ms(int64_t seconds, int64_t nanoseconds) {
    if (seconds < 0) return 0;
    return seconds * 1000 + nanoseconds / 1'000'000;
}

bool is_memory_file(std::string_view relative_path) {
    return relative_path == "team-memory.md" || relative_path.ends_with("/memory.md");
}

std::string content_hash(std::string_view relative_path, std::string_view bytes) {
    return is_memory_file(relative_path) ? memory_hash(bytes) : sha256_of(bytes);
}

std::shared_ptr<const FileHashCache::Map> FileHashCache::kept() const {
    std::lock_guard lock(mutex_);
    return map_;
}

void FileHashCache::keep(std::shared_ptr<const Map> map) {
    std::lock_guard lock(mutex_);
    map_ = std::move(map);
}

std::vector<FileEntry> file_index(const fs::path& account_dir) {
    FileHashCache none;
    return file_index(account_dir, none);
}

std::vector<FileEntry> file_index(const fs::path& account_dir, FileHashCache& cache,
                                  std::chrono::system_clock::time_point now) {
    KeptTombstones none;
    return file_index(account_dir, cache, none, now);
}

std::vector<FileEntry> file_index(const fs::path& account_dir, FileHashCache& cache, KeptTombstones& tombs,
                                  std::chrono::system_clock::time_point now) {
    std::vector<FileEntry> out;
    try {
        unique_fd root(::open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) return out;
        Walk walk(tombs.read(account_dir), out, cache.kept(), now);
        for (std::string_view name : kSyncedRootNames) {
            const std::string text(name);
            walk.entry(root.get(), text.c_str(), text, DT_UNKNOWN);
        }
        cache.keep(std::make_shared<const FileHashCache::Map>(std::move(walk).found()));
    } catch (const std::exception&) {
        // The index never fails: what could be listed before an unexpected fault (memory, the
        // hash library) is what this computer offers this time.
    }
    std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    return out;
}

DeletedChats deleted_chats(const std::vector<Tombstone>& tombstones) {
    DeletedChats ids;
    for (const Tombstone& t : tombstones) ids.insert(t.id);
    return ids;
}

bool in_deleted_chat(std::string_view relative_path, const DeletedChats& chats) {
    constexpr std::string_view kChats = "sessions/";
    if (chats.empty() || !relative_path.starts_with(kChats)) return false;
    std::string_view rest = relative_path.substr(kChats.size());
    return chats.contains(std::string(rest.substr(0, rest.find('/'))));
}

std::pair<PullRequest, PullRequest> plan_pull_push(const Manifest& own, const Manifest& peer) {
    PullRequest pull{own.node, {}, {}, {}};
    PullRequest push{own.node, {}, {}, {}};

    // A chat deleted on either side takes its folder's files with it: none of them comes back.
    DeletedChats gone = deleted_chats(own.tombstones);
    for (const Tombstone& t : peer.tombstones) gone.insert(t.id);

    auto by_path = [](const std::vector<FileEntry>& files) {
        std::map<std::string_view, const FileEntry*> m;
        for (const FileEntry& f : files) m.emplace(f.path, &f);
        return m;
    };
    const auto own_files = by_path(own.files);
    const auto peer_files = by_path(peer.files);
    for (const auto& [path, theirs] : peer_files) {
        if (in_deleted_chat(path, gone)) continue;
        auto it = own_files.find(path);
        if (it == own_files.end()) {
            pull.files.emplace_back(path);
            continue;
        }
        const FileEntry& mine = *it->second;
        if (mine.hash == theirs->hash) continue;
        if (is_memory_file(path)) {
            pull.files.emplace_back(path);
            push.files.emplace_back(path);
        } else if (theirs->mtime_ms > mine.mtime_ms) {
            pull.files.emplace_back(path);
        } else if (mine.mtime_ms > theirs->mtime_ms) {
            push.files.emplace_back(path);
        }
    }
    for (const auto& [path, mine] : own_files)
        if (!peer_files.contains(path) && !in_deleted_chat(path, gone)) push.files.emplace_back(path);

    auto tomb_ids = [](const std::vector<Tombstone>& tombs) {
        std::unordered_set<std::string_view> ids;
        for (const Tombstone& t : tombs) ids.insert(t.id);
        return ids;
    };
    const auto tombed_here = tomb_ids(own.tombstones);
    const auto tombed_there = tomb_ids(peer.tombstones);
    auto by_id = [](const std::vector<SessionDigest>& digests) {
        std::map<std::string_view, const SessionDigest*> m;
        for (const SessionDigest& d : digests) m.emplace(d.id, &d);
        return m;
    };
    const auto own_chats = by_id(own.sessions);
    const auto peer_chats = by_id(peer.sessions);
    for (const auto& [id, theirs] : peer_chats) {
        if (tombed_here.contains(id)) continue;
        auto it = own_chats.find(id);
        if (it == own_chats.end()) {
            pull.sessions.emplace_back(id);
            pull.messages_for.emplace_back(id);
            continue;
        }
        const SessionDigest& mine = *it->second;
        if (theirs->updated_at > mine.updated_at) {
            pull.sessions.emplace_back(id);
        } else if (mine.updated_at > theirs->updated_at) {
            push.sessions.emplace_back(id);
        }
        if (theirs->msg_count != mine.msg_count || theirs->last_msg != mine.last_msg) {
            pull.messages_for.emplace_back(id);
            push.messages_for.emplace_back(id);
        }
    }
    for (const auto& [id, mine] : own_chats) {
        if (peer_chats.contains(id) || tombed_there.contains(id)) continue;
        push.sessions.emplace_back(id);
        push.messages_for.emplace_back(id);
    }
    return {std::move(pull), std::move(push)};
}

std::string memory_lines_to_append(std::string_view local, std::string_view incoming) {
    auto for_each_line = [](std::string_view text, auto&& f) {
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            f(text.substr(start, end - start));
            start = end + 1;
        }
    };
    std::unordered_set<std::string_view> known;
    for_each_line(local, [&](std::string_view line) { known.insert(line); });
    std::string added;
    for_each_line(incoming, [&](std::string_view line) {
        if (trim_whitespace(line).empty() || !known.insert(line).second) return;
        added += line;
        added += '\n';
    });
    if (!added.empty() && !local.empty() && local.back() != '\n') added.insert(added.begin(), '\n');
    return added;
}

}  // namespace corvane
