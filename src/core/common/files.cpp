#include "core/common/files.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"

namespace corvane {

std::string os_error_text(int err) {
    return std::strerror(err);
}

void throw_os_error(int err) {
    throw Error(os_error_text(err));
}

namespace {

std::optional<std::string> read_impl(const fs::path& path, bool missing_ok) {
    unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) {
        if (missing_ok && errno == ENOENT) return std::nullopt;
        throw_os_error(errno);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

void unique_fd::reset(int fd) noexcept {
    // Never retried on EINTR: Linux frees the descriptor whatever close() answers, and a second
    // close could hit a descriptor another thread has opened meanwhile.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

void unique_fd::close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_os_error(errno);
}

void write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string read_at(int fd, uint64_t offset, uint64_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

void remove_all_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string read_file(const fs::path& path) {
    return *read_impl(path, false);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
    return read_impl(path, true);
}

void write_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    unique_fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!f) throw_os_error(errno);
    write_all(f.get(), bytes);
    f.close();
}

fs::path temp_path_for(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".cvn-tmp";
    return tmp;
}

void sync_dir(const fs::path& dir) {
    unique_fd f(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f) throw_os_error(errno);
    // EINVAL: the file system keeps no folder state that could be flushed.
    if (::fsync(f.get()) != 0 && errno != EINVAL) throw_os_error(errno);
}

// ---- the atomic writer --------------------------------------------------------------------------

namespace {

fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

fs::path temp_path_named(const fs::path& target, TempName naming) {
    switch (naming) {
        case TempName::fixed:
        case TempName::fixed_no_follow:
            return temp_path_for(target);
        case TempName::fresh: {
            fs::path tmp = target;
            tmp += "." + new_uuid_v4_hex() + ".cvn-tmp";
            return tmp;
        }
        case TempName::fresh_hidden:
            return folder_of(target) / ("." + new_uuid_v4_hex() + ".cvn-tmp");
    }
    throw Error("unknown temporary name");
}

int temp_open_flags(TempName naming) {
    constexpr int kBase = O_WRONLY | O_CREAT | O_CLOEXEC;
    switch (naming) {
        case TempName::fixed:
            return kBase | O_TRUNC;
        case TempName::fixed_no_follow:
            return kBase | O_TRUNC | O_NOFOLLOW;
        case TempName::fresh:
        case TempName::fresh_hidden:
            return kBase | O_EXCL | O_NOFOLLOW;
    }
    return kBase | O_EXCL | O_NOFOLLOW;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(fs::path target, AtomicWriteOptions options)
    : target_(std::move(target)), temp_(temp_path_named(target_, options.temp)) {
    // A link planted at the fixed name is removed rather than written through.
    if (options.temp == TempName::fixed_no_follow) ::unlink(temp_.c_str());
    fd_.reset(::open(temp_.c_str(), temp_open_flags(options.temp), options.mode));
    if (!fd_) {
        done_ = true;  // nothing was made, so there is nothing to remove
        throw_os_error(errno);
    }
    // An existing temporary file keeps its old bits; make them what the caller asked for.
    if (options.exact_mode && ::fchmod(fd_.get(), options.mode) != 0) {
        const int err = errno;
        remove_temp();
        throw_os_error(err);
    }
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!done_) remove_temp();
}

void AtomicFileWriter::write(std::string_view bytes) {
    write_all(fd_.get(), bytes);
}

void AtomicFileWriter::finish_temp() {
    try {
        if (::fsync(fd_.get()) != 0) throw_os_error(errno);
        fd_.close();
    } catch (...) {
        remove_temp();
        throw;
    }
}

void AtomicFileWriter::remove_temp() noexcept {
    fd_.reset();
    // The target stays as it was; no half-written temporary file is left beside it.
    ::unlink(temp_.c_str());
    done_ = true;
}

void AtomicFileWriter::placed() {
    done_ = true;
    sync_dir(folder_of(target_));
}

void AtomicFileWriter::commit() {
    commit_with([this](const fs::path& temp) {
        if (::rename(temp.c_str(), target_.c_str()) != 0) throw_os_error(errno);
    });
}

void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
    AtomicFileWriter out(path, {.mode = mode});
    out.write(bytes);
    out.commit();
}

void write_file_atomic_fresh(const fs::path& path, std::string_view bytes, unsigned mode) {
    AtomicFileWriter out(path, {.mode = mode, .temp = TempName::fresh});
    out.write(bytes);
    out.commit();
}

std::string write_new_file_numbered(const fs::path& dir, std::string_view name, std::string_view bytes, unsigned mode,
                                    size_t max_name_bytes) {
    AtomicFileWriter out(dir / name, {.mode = mode, .temp = TempName::fresh_hidden, .exact_mode = false});
    out.write(bytes);
    const size_t dot = name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    auto numbered = [&](unsigned n) {
        const std::string number = "-" + std::to_string(n);
        const size_t added = number.size() + extension.size();
        const std::string_view kept = added < max_name_bytes ? utf8_cut(stem, max_name_bytes - added) : stem;
        return std::string(kept) + number + std::string(extension);
    };
    std::string chosen;
    out.commit_with([&](const fs::path& temp) {
        for (unsigned n = 1;; ++n) {
            chosen = n == 1 ? std::string(name) : numbered(n);
            // link() never replaces: a name taken meanwhile by another writer moves on to the next.
            if (::link(temp.c_str(), (dir / chosen).c_str()) == 0) {
                ::unlink(temp.c_str());
                return;
            }
            if (errno != EEXIST) throw_os_error(errno);
        }
    });
    return chosen;
}

void replace_file_contents(const fs::path& path, std::string_view bytes, unsigned mode) {
    const fs::path target = resolve_real_path(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // The file may sit in a folder others write to, and two writers may save it at once: a temporary
    // file of its own is never a link planted beside the target nor another writer's.
    write_file_atomic_fresh(target, bytes, mode);
}

fs::path system_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

void create_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Error(ec.message());
}

void create_private_dir(const fs::path& path) {
    if (path.has_parent_path() && path.parent_path() != path) create_dirs(path.parent_path());
    if (::mkdir(path.c_str(), 0700) == 0) return;
    const int err = errno;
    if (err != EEXIST) throw_os_error(err);
    if (!is_dir_following_links(path)) throw Error(os_error_text(ENOTDIR));
}

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return fs::path(result->pw_dir);
    return std::nullopt;
}

}  // namespace corvane

namespace corvane {

namespace {

void sort_by_file_name(std::vector<fs::path>& entries) {
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();  // char_traits<char>: unsigned bytes
    });
}

}  // namespace

std::vector<fs::path> list_dir_sorted(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw Error(ec.message());
    std::vector<fs::path> entries;
    // An entry that cannot be read ends the listing there; what was read is kept.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    sort_by_file_name(entries);
    return entries;
}

std::optional<std::vector<fs::path>> list_whole_dir_sorted(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
    if (ec) throw Error(ec.message());
    std::vector<fs::path> entries;
    while (it != fs::directory_iterator()) {
        entries.push_back(it->path());
        it.increment(ec);
        if (ec) throw Error(ec.message());
    }
    sort_by_file_name(entries);
    return entries;
}

void lock_for_appending(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) throw_os_error(errno);
}

void append_whole(int fd, std::string_view bytes) {
    // Under the append lock, the size read here is where this write begins, and cutting back takes
    // nothing of another's.
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(errno);
    try {
        write_all(fd, bytes);
    } catch (const Error&) {
        // A write that stopped part-way (a full disk) leaves nothing of itself, so that the next
        // append does not join a half entry.
        if (::ftruncate(fd, st.st_size) != 0) {
            // Not even that: the write's own error is the one to report.
        }
        throw;
    }
}

namespace {

unique_fd open_for_appending(const fs::path& path, unsigned mode, int extra_flags) {
    // Not blocking on open: a named pipe nobody reads is refused instead of holding the thread.
    return unique_fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | extra_flags, mode));
}

}  // namespace

void append_file(const fs::path& path, std::string_view bytes, unsigned mode) {
    unique_fd f = open_for_appending(path, mode, 0);
    if (!f) throw_os_error(errno);
    append_to_opened(std::move(f), bytes);
}

void append_file_no_follow(const fs::path& path, std::string_view bytes, unsigned mode) {
    unique_fd f = open_for_appending(path, mode, O_NOFOLLOW);
    // O_NOFOLLOW answers ELOOP for a link at the last component, wherever it points.
    if (!f && errno == ELOOP) throw Error(path.filename().string() + " is a link, so nothing was written to it.");
    if (!f) throw_os_error(errno);
    append_to_opened(std::move(f), bytes);
}

void append_to_opened(unique_fd f, std::string_view bytes) {
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw_os_error(errno);
    if (S_ISREG(st.st_mode)) {
        lock_for_appending(f.get());
        append_whole(f.get(), bytes);
    } else {
        write_all(f.get(), bytes);
    }
    f.close();
}

bool create_file_if_missing(const fs::path& path, std::string_view bytes, unsigned mode) {
    unique_fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!f) {
        if (errno == EEXIST) return false;
        throw_os_error(errno);
    }
    try {
        write_all(f.get(), bytes);
        f.close();
    } catch (...) {
        ::unlink(path.c_str());  // made here exclusively, so it is ours to remove
        throw;
    }
    return true;
}

}  // namespace corvane

namespace corvane {

fs::path last_component(const fs::path& dir) {
    fs::path name = dir.filename();
    if (name.empty()) name = dir.parent_path().filename();
    return name;
}

bool exists_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> existing_paths(const std::vector<std::optional<fs::path>>& candidates) {
    std::vector<std::string> out;
    for (const std::optional<fs::path>& candidate : candidates)
        if (candidate && exists_following_links(*candidate)) out.push_back(utf8_lossy(candidate->string()));
    return out;
}

bool exists_itself(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileIdentity{.settled = true};
        return std::nullopt;
    }
    return file_identity_of(st, std::chrono::system_clock::now());
}

FileIdentity file_identity_of(const struct ::stat& st, std::chrono::system_clock::time_point now) {
    FileIdentity id;
    id.exists = true;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.change_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
    id.change_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
    const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const int64_t age = now_ns - (id.change_sec * 1'000'000'000 + id.change_nsec);
    // A change time in the future (a clock set back) is never settled: such a file is read every time
    // until the clock has passed it.
    id.settled = age > kIdentitySettleNanoseconds;
    return id;
}

bool still_current(const std::optional<FileIdentity>& kept, const std::optional<FileIdentity>& now) {
    return kept && now && kept->settled && kept->same_version(*now);
}

bool is_dir_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace corvane

namespace corvane {

fs::path resolve_real_path(const fs::path& path) {
    std::deque<std::string> pending;
    auto push_front_parts = [&pending](const fs::path& p) {
        std::vector<std::string> parts;
        for (const auto& c : p.relative_path()) parts.push_back(c.string());
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    // The system stops reading a path at a NUL byte, so such a path names another file than its text.
    if (path.native().find('\0') != std::string::npos) throw Error("a path cannot hold a NUL character");
    fs::path start = path.is_absolute() ? path : fs::current_path() / path;
    push_front_parts(start);
    fs::path resolved = "/";
    // How many of `resolved`'s last parts do not exist (applied as text). A ".." that steps back out
    // of all of them is in a real folder again, where what follows may be a link: once the missing
    // folders are made, the system follows it there.
    size_t missing = 0;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            resolved = resolved.parent_path();
            if (missing > 0) --missing;
            continue;
        }
        fs::path next = resolved / part;
        if (missing > 0) {
            resolved = std::move(next);
            ++missing;
            continue;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) throw Error(next.string() + ": " + os_error_text(errno));
            missing = 1;
            resolved = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved = std::move(next);
            continue;
        }
        if (++links > 40) throw Error(path.string() + ": too many levels of symbolic links");
        std::error_code ec;
        fs::path target = fs::read_symlink(next, ec);
        if (ec) throw Error(next.string() + ": " + ec.message());
        if (target.is_absolute()) resolved = "/";
        push_front_parts(target);
    }
    return resolved;
}

bool path_is_within(const fs::path& folder, const fs::path& candidate) {
    fs::path real_folder, real_candidate;
    try {
        real_folder = resolve_real_path(folder);
        real_candidate = resolve_real_path(candidate);
    } catch (const Error&) {
        // a path that cannot be resolved counts as outside
        return false;
    }
    auto c = real_candidate.begin();
    for (auto f = real_folder.begin(); f != real_folder.end(); ++f, ++c) {
        if (f->empty()) continue;  // never produced by resolve_real_path; kept for safety
        if (c == real_candidate.end() || *c != *f) return false;
    }
    return true;
}

bool is_safe_relative_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_safe_relative_path(std::string_view path) {
    if (!is_safe_relative_name(path) || path.find('\\') != std::string_view::npos) return false;
    return path.find("//") == std::string_view::npos && !path.ends_with('/');
}

}  // namespace corvane

namespace corvane {

std::optional<unique_fd> open_dir_no_follow(int root, const fs::path& relative, bool create) {
    unique_fd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw_os_error(errno);
    for (const fs::path& part : relative) {
        const std::string name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") throw Error("a path climbs out of its folder");
        for (int attempt = 0;; ++attempt) {
            unique_fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next) {
                dir = std::move(next);
                break;
            }
            // A link (ELOOP) or something that is no folder (ENOTDIR) is passed over, never followed.
            if (errno == ELOOP || errno == ENOTDIR) return std::nullopt;
            if (errno == ENOENT && !create) return std::nullopt;
            if (errno != ENOENT || attempt > 0) throw_os_error(errno);
            if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) throw_os_error(errno);
        }
    }
    return dir;
}

std::optional<unique_fd> open_file_no_follow(int root, const fs::path& relative) {
    std::optional<unique_fd> dir = open_dir_no_follow(root, relative.parent_path(), false);
    if (!dir) return std::nullopt;
    const std::string name = relative.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    unique_fd file(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) return std::nullopt;
        throw_os_error(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_os_error(errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // Reads block again, as on any file opened the plain way.
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

bool replace_file_no_follow(int dir, const std::string& name, unsigned mode, const std::function<void(int fd)>& fill) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return false;
    } else if (errno != ENOENT) {
        throw_os_error(errno);
    }
    const std::string temp = "." + new_uuid_v4_hex() + ".cvn-tmp";
    unique_fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (!out) throw_os_error(errno);
    try {
        if (::fchmod(out.get(), mode & 0777) != 0) throw_os_error(errno);
        fill(out.get());
        if (::fsync(out.get()) != 0) throw_os_error(errno);
        out.close();
        // renameat replaces whatever stands at the name (a link planted meanwhile included) and
        // never writes through it.
        if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) throw_os_error(errno);
    } catch (...) {
        ::unlinkat(dir, temp.c_str(), 0);
        throw;
    }
    return true;
}

}  // namespace corvane
