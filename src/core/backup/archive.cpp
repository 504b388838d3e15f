#include "core/backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"
#include "core/store/store.hpp"

namespace corvane {

const std::array<BackupPart, 6> BACKUP_PARTS = {{
    {"agents", "Agents and projects", {"agents"}},
    {"chats", "Chats", {"sessions", "mossgate.db"}},
    {"memory", "Memory", {"team-memory.md"}},
    {"skills", "Skills", {"skills"}},
    {"settings", "Settings and keys", {"config.toml", "secrets.toml", "defaults.json", "services.json", "ui"}},
    {"files", "Files in chats", {"attachments", "media", "out"}},
}};

namespace {

constexpr size_t kChunk = size_t{1} << 20;
constexpr const char* kCutShort = "backup is cut short";
// The tar end marker: two blocks of zeros.
constexpr size_t kEndMarker = 1024;

// The first component of a relative path as text.
std::string_view first_component(std::string_view path) {
    if (path.empty()) return path;
    if (path.front() == '/') return "/";
    return path.substr(0, path.find('/'));
}

bool part_lists(const BackupPart& part, std::string_view name) {
    return std::find(part.names.begin(), part.names.end(), name) != part.names.end();
}

// ---- gzip through zlib --------------------------------------------------------------------------

// A gzip stream at level 1, no file name and a zero time stamp (zlib's own header), handed to the
// sink in runs of up to a megabyte. Data that does not compress (pictures, video, music, archives)
// can be stored at level 0 instead: deflating it at level 1 costs three times the time of the rest
// of a backup and saves a percent or two.
class GzipWriter {
public:
    explicit GzipWriter(const BackupSink& sink) : sink_(sink), out_(kChunk, '\0') {
        if (deflateInit2(&z_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw Error("out of memory");
    }
    ~GzipWriter() { deflateEnd(&z_); }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    void write(std::string_view bytes) { pump(bytes, Z_NO_FLUSH); }
    void finish() { pump({}, Z_FINISH); }

    // Data from here on is deflated at `level` (0: stored); what came before keeps its own.
    void set_level(int level) {
        if (level == level_) return;
        z_.next_in = nullptr;
        z_.avail_in = 0;
        for (;;) {
            // Changing the level first ends the current block, which may need room more than once.
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflateParams(&z_, level, Z_DEFAULT_STRATEGY);
            const size_t made = out_.size() - z_.avail_out;
            if (made) sink_(std::string_view(out_.data(), made));
            if (rc == Z_OK) break;
            if (rc != Z_BUF_ERROR || made == 0) throw Error("could not compress the backup");
        }
        level_ = level;
    }

private:
    // zlib counts its input in 32 bits: the bytes go in windows of a megabyte, the last one with
    // `flush`.
    void pump(std::string_view bytes, int flush) {
        do {
            const std::string_view window = bytes.substr(0, kChunk);
            bytes.remove_prefix(window.size());
            const int mode = bytes.empty() ? flush : Z_NO_FLUSH;
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(window.data()));
            z_.avail_in = static_cast<uInt>(window.size());
            for (;;) {
                z_.next_out = reinterpret_cast<Bytef*>(out_.data());
                z_.avail_out = static_cast<uInt>(out_.size());
                const int rc = deflate(&z_, mode);
                if (rc == Z_STREAM_ERROR) throw Error("could not compress the backup");
                const size_t made = out_.size() - z_.avail_out;
                if (made) sink_(std::string_view(out_.data(), made));
                if (mode == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
            }
        } while (!bytes.empty());
    }

    const BackupSink& sink_;
    z_stream z_{};
    std::string out_;
    int level_ = 1;
};

// Whether a file that begins with `sample` is worth deflating: anything small is, and a large one
// whose first 64 KiB shrink by at least 3 % at level 1.
bool worth_deflating(uint64_t file_size, std::string_view sample) {
    constexpr uint64_t kLargeFile = 256 * 1024;
    if (file_size < kLargeFile || sample.empty()) return true;
    sample = sample.substr(0, 64 * 1024);
    uLongf packed = compressBound(static_cast<uLong>(sample.size()));
    std::string out(packed, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &packed, reinterpret_cast<const Bytef*>(sample.data()),
                  static_cast<uLong>(sample.size()), 1) != Z_OK)
        return true;
    return packed * 100 < sample.size() * 97;
}

// Inflates a gzip stream read from an archive reader, checking its CRC and length. The input goes
// to zlib in windows of at most a megabyte (zlib counts it in 32 bits), so an archive of any size
// reads whole. What went wrong is kept, the reader's own error as it was thrown (the tar reader
// above is C and must not see an exception).
class GzipSource {
public:
    explicit GzipSource(ArchiveReader& input) : input_(input), out_(kChunk, '\0') {
        if (inflateInit2(&z_, 15 + 16) != Z_OK) throw Error("out of memory");
    }
    ~GzipSource() { inflateEnd(&z_); }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    // The next inflated run; empty at the end of the stream or on an error (see failed()).
    std::string_view next() {
        if (ended_ || failed()) return {};
        for (;;) {
            if (z_.avail_in == 0 && !fill()) return {};
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const size_t made = out_.size() - z_.avail_out;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                if (z_.avail_in != 0 || more_input()) {
                    if (!input_error_) error_ = "the backup archive is damaged: bytes after its end";
                }
            } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
                if (input_done_ && window_.empty()) error_ = kCutShort;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error_ = std::string("the backup archive is damaged: ") + (z_.msg ? z_.msg : "not gzip");
            }
            if (made) {
                note_tail(std::string_view(out_.data(), made));
                return std::string_view(out_.data(), made);
            }
            if (ended_ || failed()) return {};
        }
    }

    // Reads the rest of the stream, so that its trailer is checked.
    void drain() {
        while (!next().empty()) {
        }
    }

    bool ended() const { return ended_ && !failed(); }
    bool failed() const { return error_.has_value() || input_error_ != nullptr; }
    // The kept error: the reader's own, else the stream's text.
    [[noreturn]] void throw_error() const {
        if (input_error_) std::rethrow_exception(input_error_);
        throw Error(error_.value_or("the backup archive is damaged"));
    }
    // How many zero bytes the inflated stream ends with so far, up to kEndMarker.
    uint64_t zero_tail() const { return zero_tail_; }

private:
    // Puts the next window of input before zlib; false only when the reader failed. At the end of
    // the input zlib is left with none, which it answers with Z_BUF_ERROR once it has no output left.
    bool fill() {
        if (window_.empty() && !input_done_) {
            if (!read_run()) return false;
        }
        const std::string_view part = window_.substr(0, kChunk);
        window_.remove_prefix(part.size());
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
        z_.avail_in = static_cast<uInt>(part.size());
        return true;
    }

    bool read_run() {
        try {
            window_ = input_.next();
        } catch (...) {
            input_error_ = std::current_exception();
            return false;
        }
        if (window_.empty()) input_done_ = true;
        return true;
    }

    // Whether input is left after the end of the stream (reading on to find out).
    bool more_input() {
        while (window_.empty() && !input_done_)
            if (!read_run()) return true;
        return !window_.empty();
    }

    // Only the last kEndMarker bytes are looked at: a run of zeros longer than that counts as that.
    void note_tail(std::string_view run) {
        const std::string_view tail = run.substr(run.size() - std::min<size_t>(run.size(), kEndMarker));
        const size_t last = tail.find_last_not_of('\0');
        if (last != std::string_view::npos) {
            zero_tail_ = tail.size() - last - 1;
        } else {
            const uint64_t zeros = tail.size() == run.size() ? zero_tail_ + run.size() : tail.size();
            zero_tail_ = std::min<uint64_t>(zeros, kEndMarker);
        }
    }

    ArchiveReader& input_;
    z_stream z_{};
    std::string out_;
    std::string_view window_;  // what is left of the reader's current run
    bool input_done_ = false;
    bool ended_ = false;
    std::optional<std::string> error_;
    std::exception_ptr input_error_;
    uint64_t zero_tail_ = 0;
};

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using TarReader = std::unique_ptr<archive, ReadCloser>;

la_ssize_t tar_read(archive*, void* data, const void** buffer) {
    const std::string_view run = static_cast<GzipSource*>(data)->next();
    *buffer = run.data();
    return static_cast<la_ssize_t>(run.size());
}

TarReader open_tar(GzipSource& source) {
    TarReader a(archive_read_new());
    if (!a) throw Error("out of memory");
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &source, nullptr, tar_read, nullptr) != ARCHIVE_OK) {
        if (source.failed()) source.throw_error();
        const char* text = archive_error_string(a.get());
        throw Error(std::string("the backup archive is damaged: ") + (text ? text : "unreadable"));
    }
    return a;
}

// The error of a failed tar step: the gzip stream's own when it has one.
[[noreturn]] void tar_failed(archive* a, const GzipSource& source) {
    if (source.failed()) source.throw_error();
    // A whole gzip stream whose tar ran out in the middle of an entry: cut before it was compressed.
    if (source.ended()) throw Error(kCutShort);
    const char* text = archive_error_string(a);
    throw Error(std::string("the backup archive is damaged: ") + (text && *text ? text : "unreadable entry"));
}

// The entry's path without "." and empty parts; nothing when it is absolute or climbs out.
std::optional<fs::path> safe_entry_path(const char* raw) {
    if (!raw || !*raw || raw[0] == '/') return std::nullopt;
    fs::path out;
    for (const fs::path& part : fs::path(raw)) {
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= part;
    }
    if (!is_safe_relative_name(out.native())) return std::nullopt;
    return out;
}

// ---- building -----------------------------------------------------------------------------------

// Whether an error opening an entry the walk listed means it went away meanwhile: removed, or a
// folder on its way replaced by something that is not a folder.
bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

Error unreadable(const fs::path& path, int err) {
    return Error("could not read " + path.string() + ": " + os_error_text(err));
}

struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The tar writer's output goes into the gzip writer; a sink's error is kept for the caller.
struct TarOutput {
    GzipWriter* gzip = nullptr;
    std::exception_ptr error;
};

la_ssize_t tar_write(archive*, void* data, const void* buffer, size_t length) {
    auto* out = static_cast<TarOutput*>(data);
    try {
        out->gzip->write(std::string_view(static_cast<const char*>(buffer), length));
    } catch (...) {
        out->error = std::current_exception();
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

class TarBuilder {
public:
    explicit TarBuilder(const BackupSink& sink) : gzip_(sink), tar_(archive_write_new()) {
        output_.gzip = &gzip_;
        if (!tar_) throw Error("out of memory");
        archive_write_set_format_pax_restricted(tar_.get());
        // Names are stored as the bytes they are on disk (UTF-8 here), never converted through the
        // locale: a node running without its window keeps the "C" locale, in which a name such as
        // "Звіт.pdf" has no conversion and every backup of a folder holding one would fail.
        if (archive_write_set_format_option(tar_.get(), "pax", "hdrcharset", "BINARY") != ARCHIVE_OK) failed();
        archive_write_set_bytes_per_block(tar_.get(), 0);  // no padding past the end marker
        if (archive_write_open(tar_.get(), &output_, nullptr, tar_write, nullptr) != ARCHIVE_OK) failed();
    }

    // Appends the file at `source` under `name`. A file that is gone by the time it is opened is
    // passed over (false) when `skip_vanished`; any other failure to open or read it throws. The
    // entry's size is the file's at opening: a file that comes to hold fewer bytes while it is read
    // fails the build rather than be stored padded, and what it gains meanwhile is left out.
    bool add(const fs::path& source, const std::string& name, bool skip_vanished) {
        unique_fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!in) {
            const int err = errno;
            if (skip_vanished && vanished(err)) return false;
            throw unreadable(source, err);
        }
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) throw unreadable(source, errno);
        if (!S_ISREG(st.st_mode)) {
            // Something else took the file's place after the folder was listed.
            if (skip_vanished) return false;
            throw Error("could not read " + source.string() + ": it is not a regular file");
        }
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        archive_entry_set_size(entry.get(), st.st_size);
        archive_entry_set_uid(entry.get(), st.st_uid);
        archive_entry_set_gid(entry.get(), st.st_gid);
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
        if (archive_write_header(tar_.get(), entry.get()) != ARCHIVE_OK) failed();
        int64_t left = st.st_size;
        bool first = true;
        while (left > 0) {
            const ssize_t n = ::read(in.get(), buffer_.data(), std::min<size_t>(buffer_.size(), static_cast<size_t>(left)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw unreadable(source, errno);
            if (n == 0) {
                throw Error(fmt::format("could not read {}: it became shorter while it was being backed up ({} of "
                                        "{} bytes read)",
                                        source.string(), st.st_size - left, st.st_size));
            }
            if (first) {
                first = false;
                const bool deflate = worth_deflating(static_cast<uint64_t>(st.st_size),
                                                     std::string_view(buffer_.data(), static_cast<size_t>(n)));
                gzip_.set_level(deflate ? 1 : 0);
            }
            if (archive_write_data(tar_.get(), buffer_.data(), static_cast<size_t>(n)) < 0) failed();
            left -= n;
        }
        if (archive_write_finish_entry(tar_.get()) != ARCHIVE_OK) failed();
        return true;
    }

    void finish() {
        if (archive_write_close(tar_.get()) != ARCHIVE_OK) failed();
        gzip_.finish();
    }

private:
    [[noreturn]] void failed() {
        if (output_.error) std::rethrow_exception(output_.error);
        const char* text = archive_error_string(tar_.get());
        throw Error(text && *text ? text : "could not write the backup archive");
    }

    GzipWriter gzip_;
    TarOutput output_;
    std::unique_ptr<archive, WriteCloser> tar_;
    std::string buffer_ = std::string(kChunk, '\0');
};

bool skipped_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "part" || ext == "db-wal" || ext == "db-shm";
}

bool skipped_folder(const fs::path& relative) {
    auto it = relative.begin();
    if (it == relative.end()) return false;
    const std::string first = it->native();
    if (first == "tmp" || first == "models" || first == "runtime" || first == "scripts" || first == "hf-cache") return true;
    if (first.starts_with(kRestoreStagingPrefix)) return true;
    if (first != "training") return false;
    ++it;
    return it != relative.end() && it->native() == "jobs";
}

// Stores the files below `folder` in byte order of their names, folder by folder. An entry that is
// gone by the time the walk opens it (a chat, skill or agent deleted meanwhile) is passed over; any
// other failure to list a folder (part-way through its listing too) or read a file throws, so that
// no backup leaves out part of the account folder unnoticed. Links are followed to files only; folders behind links are not walked.
void walk_folder(const fs::path& root, const fs::path& folder, const std::vector<std::string>& include,
                 TarBuilder& tar, const BackupWalkHook& before_opening) {
    std::optional<std::vector<fs::path>> entries;
    try {
        entries = list_whole_dir_sorted(folder);
    } catch (const Error& e) {
        throw Error("could not read the folder " + folder.string() + ": " + e.what());
    }
    if (!entries) {
        if (folder == root) throw Error("could not read the folder " + folder.string() + ": " + std::strerror(ENOENT));
        spdlog::info("backup: passed over {}: it was removed while the backup was made",
                     folder.lexically_relative(root).generic_string());
        return;
    }
    for (const fs::path& path : *entries) {
        const fs::path relative = path.lexically_relative(root);
        const std::string name = relative.generic_string();
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(path, ec);
        if (ec) {
            if (vanished(ec.value())) continue;
            throw unreadable(path, ec.value());
        }
        if (fs::is_directory(own)) {
            // Folders that are never stored are not walked at all (models can be large).
            if (skipped_folder(relative) || !backup_includes(include, name)) continue;
            if (before_opening) before_opening(path);
            walk_folder(root, path, include, tar, before_opening);
            continue;
        }
        // A link counts when it leads to a file; a dangling one, or one to a folder, is passed over.
        if (!fs::is_regular_file(fs::is_symlink(own) ? fs::status(path, ec) : own)) continue;
        if (skipped_folder(relative) || skipped_extension(path.filename().native())) continue;
        if (name == kChatDbName || !backup_includes(include, name)) continue;
        if (before_opening) before_opening(path);
        if (!tar.add(path, name, true))
            spdlog::info("backup: passed over {}: it was removed while the backup was made", name);
    }
}

}  // namespace

bool backup_includes(const std::vector<std::string>& include, std::string_view relative_path) {
    if (include.empty()) return true;
    const std::string_view first = first_component(relative_path);
    const bool listed = std::any_of(BACKUP_PARTS.begin(), BACKUP_PARTS.end(),
                                    [&](const BackupPart& part) { return part_lists(part, first); });
    if (!listed) return true;
    return std::any_of(BACKUP_PARTS.begin(), BACKUP_PARTS.end(), [&](const BackupPart& part) {
        return part_lists(part, first) &&
               std::find(include.begin(), include.end(), part.id) != include.end();
    });
}

void write_backup_archive(const AppPaths& paths, const ChatStore& store, const std::vector<std::string>& include,
                          const BackupSink& sink, const BackupWalkHook& before_opening) {
    const fs::path& root = paths.account_dir;
    const fs::path tmp = root / "tmp";
    std::error_code ignored;
    fs::create_directories(tmp, ignored);
    // A name of its own for each build: the loop can start a local and a cloud backup at once.
    static std::atomic<uint64_t> builds{0};
    const fs::path copy = tmp / fmt::format("backup-{}-{}.db", ::getpid(), ++builds);
    fs::remove(copy, ignored);
    struct RemoveCopy {
        const fs::path& path;
        ~RemoveCopy() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove_copy{copy};
    copy_chat_store(store, copy);

    TarBuilder tar(sink);
    if (backup_includes(include, kChatDbName)) tar.add(copy, kChatDbName, false);

    walk_folder(root, root, include, tar, before_opening);
    tar.finish();
}

std::string write_backup_archive(const AppPaths& paths, const ChatStore& store, const std::vector<std::string>& include) {
    std::string out;
    write_backup_archive(paths, store, include, [&](std::string_view bytes) { out.append(bytes); });
    return out;
}

std::string_view ArchiveBytes::next() {
    const std::string_view run = bytes_.substr(pos_, kChunk);
    pos_ += run.size();
    return run;
}

void check_backup_archive(ArchiveReader& archive_bytes) {
    archive_bytes.rewind();
    GzipSource source(archive_bytes);
    TarReader a = open_tar(source);
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) tar_failed(a.get(), source);
        if (archive_read_data_skip(a.get()) != ARCHIVE_OK) tar_failed(a.get(), source);
    }
    source.drain();
    if (source.failed()) source.throw_error();
    // libarchive also ends quietly at a header boundary with no end marker: two zero blocks must close it.
    if (source.zero_tail() < kEndMarker) throw Error(kCutShort);
}

void check_backup_archive(std::string_view archive_bytes) {
    ArchiveBytes reader(archive_bytes);
    check_backup_archive(reader);
}

void unpack_backup_archive(const fs::path& account_dir, std::string_view archive_bytes,
                           const std::function<void()>& before_writing) {
    ArchiveBytes reader(archive_bytes);
    unpack_backup_archive(account_dir, reader, before_writing);
}

void unpack_backup_archive(const fs::path& account_dir, ArchiveReader& archive_bytes,
                           const std::function<void()>& before_writing) {
    check_backup_archive(archive_bytes);
    unique_fd root(::open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw_os_error(errno);
    if (before_writing) before_writing();

    archive_bytes.rewind();
    GzipSource source(archive_bytes);
    TarReader a = open_tar(source);
    std::string buffer(kChunk, '\0');
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) tar_failed(a.get(), source);

        const std::optional<fs::path> relative = safe_entry_path(archive_entry_pathname(entry));
        if (!relative || archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) != AE_IFREG)
            continue;
        std::optional<unique_fd> dir = open_dir_no_follow(root.get(), relative->parent_path(), true);
        if (!dir) {
            spdlog::warn("restore: passed over {}: a folder on its way is a link", relative->generic_string());
            continue;
        }
        if (*relative == kChatDbName) {
            // Its write-ahead log belongs to the database being replaced.
            ::unlinkat(root.get(), "mossgate.db-wal", 0);
            ::unlinkat(root.get(), "mossgate.db-shm", 0);
        }
        const mode_t mode = archive_entry_perm(entry) & 0777;
        auto fill = [&](int fd) {
            for (;;) {
                const la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
                if (n < 0) tar_failed(a.get(), source);
                if (n == 0) break;
                write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
            }
            if (archive_entry_mtime_is_set(entry)) {
                struct timespec times[2];
                times[0].tv_sec = 0;
                times[0].tv_nsec = UTIME_OMIT;
                times[1].tv_sec = archive_entry_mtime(entry);
                times[1].tv_nsec = archive_entry_mtime_nsec(entry);
                ::futimens(fd, times);  // the content matters more than its time
            }
        };
        if (!replace_file_no_follow(dir->get(), relative->filename().native(), mode ? mode : 0644, fill))
            spdlog::warn("restore: passed over {}: its place is a link or a folder", relative->generic_string());
    }
}

}  // namespace corvane
