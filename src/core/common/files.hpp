// File helpers used everywhere: descriptors, whole-file reads, atomic replacement (whole or streamed),
// owner-only files.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct stat;

namespace corvane {

namespace fs = std::filesystem;

// Owns one descriptor and closes it when destroyed or reset. Move-only; empty holds -1.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd`. A failure to close is not reported: call
    // close() first where it matters.
    void reset(int fd = -1) noexcept;
    // Closes the descriptor now and reports a failure, which for a file written to can be a write
    // the system held back. The descriptor is gone afterwards either way (EINTR included: Linux has
    // freed it, so it is never closed twice). Throws Error with the operating system's text.
    void close();

private:
    int fd_ = -1;
};

// How AtomicFileWriter names its temporary file.
enum class TempName {
    fixed,             // "<name>.cvn-tmp" beside the target; one left by an earlier run is emptied and reused
    fixed_no_follow,   // "<name>.cvn-tmp"; whatever stands there is removed first, a link is never followed
    fresh,             // "<name>.<random>.cvn-tmp": always made anew, never an existing file or a link
    fresh_hidden,      // ".<random>.cvn-tmp" in the target's folder, made anew like `fresh`
};

struct AtomicWriteOptions {
    unsigned mode = 0644;
    TempName temp = TempName::fixed;
    // true: the file gets exactly `mode`, also when the temporary file existed; false: `mode` applies
    // before the process mask, as for any new file.
    bool exact_mode = true;
};

// Writes a file in pieces so that nobody sees it half-written: the bytes go to a temporary file
// beside the target, and commit() flushes it to disk, renames it over the target and flushes the
// folder, so a reader sees either the old or the new content, also after a power loss. A writer
// dropped without commit (an error on the way) removes its temporary file and leaves the target as
// it was. Plain blocking work: never on an io thread.
class AtomicFileWriter {
public:
    // Creates the temporary file. Throws Error with the operating system's text.
    explicit AtomicFileWriter(fs::path target, AtomicWriteOptions options = {});
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Appends the bytes to the temporary file. Throws Error with the operating system's text.
    void write(std::string_view bytes);
    // The temporary file's descriptor, for what belongs to it besides its bytes (its times).
    int fd() const noexcept { return fd_.get(); }
    const fs::path& temp_path() const noexcept { return temp_; }

    // Flushes and closes the temporary file, renames it over the target and flushes the folder.
    // Throws Error with the operating system's text; the temporary file is then removed.
    void commit();
    // commit() with a placing of its own: `place` gets the flushed, closed temporary file and puts it
    // where it belongs (and removes its temporary name when it links rather than renames); a throw
    // from it removes the temporary file. The folder is flushed afterwards.
    template <class Place>
    void commit_with(Place&& place) {
        finish_temp();
        try {
            place(static_cast<const fs::path&>(temp_));
        } catch (...) {
            remove_temp();
            throw;
        }
        placed();
    }

private:
    void finish_temp();
    void remove_temp() noexcept;
    void placed();

    fs::path target_;
    fs::path temp_;
    unique_fd fd_;
    bool done_ = false;
};

// Reads the whole file. Throws Error with the operating system's text on failure.
std::string read_file(const fs::path& path);

// Reads the whole file; nothing when it does not exist. Any other failure throws.
std::optional<std::string> read_file_if_exists(const fs::path& path);

// Writes the whole file in place (truncating). `mode` applies when the file is created.
void write_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// AtomicFileWriter with the whole content at once: writes "<name>.cvn-tmp" beside `path`, flushes it to disk and renames it over `path`, so a reader
// sees either the old or the new content; the folder is then flushed too, so that the rename
// survives a power loss. The temporary file gets `mode` (and so does the result). On failure the
// temporary file is removed and `path` is left as it was.
void write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// write_file_atomic through a temporary file of its own ("<name>.<random>.cvn-tmp"), for a folder
// others may write to (the shared temporary folder) or a file two writers may save at once: the
// temporary file is always made anew, never an existing file or a link planted there, and the rename
// replaces whatever stands at `path` (a link included) rather than writing through it; the last
// rename wins.
void write_file_atomic_fresh(const fs::path& path, std::string_view bytes, unsigned mode = 0600);

// Writes the bytes to a new file in `dir` under `name`, or, when a file of that name exists, under
// "<stem>-2<extension>", then "-3" and so on (the extension being the text from the name's last
// "."); never replaces anything. A numbered name holds at most `max_name_bytes` bytes: its stem is
// cut at a character boundary to make room for the number (`name` itself is the caller's to bound).
// The bytes are written whole to a fresh temporary file first and then linked under the free name, so
// nobody sees a half-written file. `mode` applies before the process mask. Returns the name used.
// Throws Error with the operating system's text.
std::string write_new_file_numbered(const fs::path& dir, std::string_view name, std::string_view bytes,
                                    unsigned mode = 0666, size_t max_name_bytes = 255);

// write_file_atomic_fresh at the file's real place: a link (a dangling one too) is written through to
// its target, and an existing file keeps its permission bits; a new file gets `mode`.
void replace_file_contents(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Flushes a folder's entries to disk, so that a rename or a new file in it survives a power loss.
// A file system that cannot flush folders is passed over; other failures throw Error with the
// operating system's text.
void sync_dir(const fs::path& dir);


// The temporary name used by write_file_atomic: the file name with ".cvn-tmp" appended.
fs::path temp_path_for(const fs::path& path);

// Writes every byte to the descriptor, going on after short writes. Throws Error with the operating
// system's text.
void write_all(int fd, std::string_view bytes);

// `size` bytes of the file open at `fd` from `offset`, fewer only at its end; the descriptor's own
// offset is left alone. Throws Error with the operating system's text. Blocking.
std::string read_at(int fd, uint64_t offset, uint64_t size);

// Removes the path with everything below it; nothing there, or a removal that fails, is no error.
void remove_all_quietly(const fs::path& path);

// The system's folder for temporary files: TMPDIR when set and not empty, else /tmp.
fs::path system_temp_dir();

// Creates the folder with its parents; throws Error with the operating system's text on failure.
void create_dirs(const fs::path& path);

// Creates the folder with its parents like create_dirs, the folder itself (when made here) readable
// by its owner only (0700). A folder that exists already keeps its bits.
void create_private_dir(const fs::path& path);

// The home folder: $HOME when set and not empty, else the user database's entry; nothing if neither.
std::optional<fs::path> home_dir();

}  // namespace corvane

namespace corvane {

// The entries of a folder that could be read, sorted by file name in byte order. Throws Error with
// the operating system's text when the folder cannot be listed.
std::vector<fs::path> list_dir_sorted(const fs::path& dir);

// The whole listing of a folder, sorted as list_dir_sorted sorts it; nothing when there is no folder
// there (gone, or a file in its place). Throws Error with the operating system's text when the folder
// cannot be opened or its reading fails part-way, so that no entry is left out unnoticed.
std::optional<std::vector<fs::path>> list_whole_dir_sorted(const fs::path& dir);

// Appends the bytes to the file in append mode (one write where the system allows), creating it
// with `mode` when it is missing. All or nothing for a regular file: when a write fails part-way
// (a full disk), the file is cut back to its size before, so nothing of the bytes stays. Appends of
// this program to one file take turns (an exclusive flock). Throws Error with the operating
// system's text.
void append_file(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// append_file for a file in a folder an agent can write to: a symbolic link at the file's name is
// refused, never written through, with "<file name> is a link, so nothing was written to it.".
void append_file_no_follow(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// append_file's writing, on a file already opened for appending (O_WRONLY | O_APPEND); closes it.
void append_to_opened(unique_fd f, std::string_view bytes);

// The lock append_file takes: an exclusive flock on the open file, held until the descriptor is
// closed, so that one who reads the file before appending to it sees every append made meanwhile.
// Throws Error with the operating system's text.
void lock_for_appending(int fd);

// append_file's writing on a regular file opened with O_APPEND whose append lock the caller holds:
// all of the bytes or, when a write fails part-way, none (the file is cut back to its size before).
// Throws Error with the operating system's text.
void append_whole(int fd, std::string_view bytes);

// Creates the file with the bytes only when nothing of that name exists yet; an existing entry is
// left untouched, and a file this call made but could not fill is removed. Gives true when the file
// was created. Throws Error with the operating system's text.
bool create_file_if_missing(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace corvane

namespace corvane {

// The last component of a folder path, also when the path ends in "/".
fs::path last_component(const fs::path& dir);

// Whether something exists at the path, following links (a dangling link does not count).
bool exists_following_links(const fs::path& path);

// The candidates that exist (their metadata, links followed, can be read), in order, each as text
// with invalid bytes replaced; an absent candidate is passed over.
std::vector<std::string> existing_paths(const std::vector<std::optional<fs::path>>& candidates);

// Whether something exists at the path itself, a dangling link included.
bool exists_itself(const fs::path& path);

// What tells one version of a file or folder from another without reading it: one stat's device,
// inode, size and change time (to the nanosecond), or that nothing is at the path. Every write,
// replacement (a new inode), rename or removal moves at least one of them, with one exception: a
// second change within the same tick of the file system's clock keeps the change time. A version
// is therefore `settled` only when its change time lay well before the stat (kIdentitySettleTime);
// only a settled version vouches that content read after it is still current.
struct FileIdentity {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t change_sec = 0;
    int64_t change_nsec = 0;
    bool settled = false;

    bool same_version(const FileIdentity& other) const {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               change_sec == other.change_sec && change_nsec == other.change_nsec;
    }
};

// Far longer than any file system clock tick on this computer (a few milliseconds).
inline constexpr int64_t kIdentitySettleNanoseconds = 50'000'000;

// One stat of the path, following links; nothing when it cannot be told (an error other than the
// path or one of its folders missing). A missing path is settled.
std::optional<FileIdentity> file_identity(const fs::path& path);

// The identity of something that one stat found, settled or not as of `now` (on the wall clock,
// which file times follow).
FileIdentity file_identity_of(const struct ::stat& st, std::chrono::system_clock::time_point now);

// Whether content read after `kept` was taken is still that of the path now: both told, `kept`
// settled and the same version as `now`.
bool still_current(const std::optional<FileIdentity>& kept, const std::optional<FileIdentity>& now);

// Whether the path is a folder / a regular file, following links.
bool is_dir_following_links(const fs::path& path);
bool is_file_following_links(const fs::path& path);

}  // namespace corvane

namespace corvane {

// ---- containment --------------------------------------------------------------------------------
// Whether a path lies inside a folder is decided on real paths, never on the text of a path: every
// symbolic link is followed (a dangling one to its target), "." and ".." are applied to the real
// folders they stand in, and the results are compared whole component by whole component.

// The real path of `path`: absolute (a relative path is taken from the current folder), every link
// followed, "." and ".." applied. The part that does not exist yet is appended as written, with "."
// and ".." applied to it as text; a ".." back out of it to a folder that exists goes on there as
// from the start (what follows may be a link), since that is where the path leads once the missing
// folders are made. Throws Error on a loop of links (more than 40), when a folder on the way cannot
// be read, or for a path holding a NUL byte.
fs::path resolve_real_path(const fs::path& path);

// Whether `candidate` is `folder` or lies inside it, both resolved by resolve_real_path. A path that
// cannot be resolved counts as outside.
bool path_is_within(const fs::path& folder, const fs::path& candidate);

// Whether `name` is a relative name that stays below whatever folder it is joined to: not empty, not
// absolute, no NUL byte, no "." or ".." component. Links are not looked at: join, then check with
// path_is_within where the folder may hold links.
bool is_safe_relative_name(std::string_view name);

// Whether `name` is one plain path component, the name of an entry directly in a folder: not empty,
// not "." or "..", no "/", "\\" or NUL byte.
bool is_plain_file_name(std::string_view name);

// is_safe_relative_name for a "/"-separated path written by another computer: no "\\" anywhere and
// no empty component either ("a//b", "a/").
bool is_safe_relative_path(std::string_view path);

}  // namespace corvane

namespace corvane {

// ---- writing below a folder without following links ----------------------------------------------
// For files whose place inside a folder comes from outside (a backup's entries, another computer's
// changes): every component below the folder is opened with O_NOFOLLOW, so a symbolic link inside
// the folder is never written through, whatever it points to.

// Opens the folder `relative` (empty: `root` itself) below the open folder `root`, one component at
// a time, never following a link; missing folders are made (0755) when `create`. Nothing when a
// component is a symbolic link or not a folder, or (without `create`) missing. `relative` must pass
// is_safe_relative_name. Throws Error with the operating system's text on other failures.
std::optional<unique_fd> open_dir_no_follow(int root, const fs::path& relative, bool create);

// Opens the regular file `relative` below the open folder `root` for reading, never following a
// link on the way or at its end. Nothing when a component is missing, a link or no folder, or the
// file is not a regular file (a pipe there is never waited on). `relative` must pass
// is_safe_relative_name. Throws Error with the operating system's text on other failures.
std::optional<unique_fd> open_file_no_follow(int root, const fs::path& relative);

// Replaces the file `name` in the open folder `dir` with what `fill` writes to a new temporary file
// beside it (given its descriptor, which `fill` may also use for the file's times); the file is
// flushed and renamed over `name`. Returns false, writing nothing, when `name` is a symbolic link or
// a folder there. Throws Error with the operating system's text, or what `fill` throws; the
// temporary file is removed then and `name` stays as it was.
bool replace_file_no_follow(int dir, const std::string& name, unsigned mode, const std::function<void(int fd)>& fill);

}  // namespace corvane
