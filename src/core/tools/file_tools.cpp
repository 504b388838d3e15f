#include "core/tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/trash.hpp"
#include "core/documents/documents.hpp"
#include "core/documents/editing.hpp"
#include "core/documents/new_documents.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_args.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace {

constexpr size_t kReadLimit = 204800;                // bytes of a plain file, characters of a document
constexpr uint64_t kSearchPlainLimit = 2ull << 20;   // larger plain files are not searched
constexpr uint64_t kSearchDocumentLimit = 30ull << 20;
constexpr size_t kNulProbe = 512;

struct Dir {
    DIR* d = nullptr;
    ~Dir() {
        if (d) ::closedir(d);
    }
};

// "/proc/self/fd/<n>": a name that reaches the open file itself, whatever happened to its own name.
std::string opened_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Opens `path` for reading and checks that the file opened lies where the agent may read. Not
// blocking on open, so a named pipe in a shared folder cannot hold the worker.
unique_fd open_for_reading(const OpenedPlaces& places, const std::string& path) {
    unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) throw_os_error(errno);
    places.check(f.get(), path, path);
    return f;
}

// The folder an entry of `path` stands in, opened and checked, and the entry's name there: what a
// change by name then does inside that folder cannot be led elsewhere by a link changed after the
// path was checked. `follow_last`: a link at the end is followed too (writes go where it leads).
// `use`: a folder only named in *at calls opens without being read, so one its owner may change but
// not list (a drop box) serves as well; one whose entries are flushed must be opened for reading.
enum class FolderUse { by_name, flushed };

struct PlacedEntry {
    unique_fd dir;
    std::string name;
    fs::path where;  // the entry's path as it was resolved, before the folder was opened
};

PlacedEntry open_entry_folder(const OpenedPlaces& places, const std::string& path, bool follow_last, FolderUse use) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    fs::path entry = trimmed;
    const std::string last = entry.filename().string();
    if (follow_last || last.empty() || last == "." || last == "..")
        entry = resolve_real_path(entry);
    else
        entry = resolve_real_path(entry.parent_path()) / last;
    const int access = use == FolderUse::flushed ? O_RDONLY : O_PATH;
    unique_fd dir(::open(entry.parent_path().c_str(), access | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw_os_error(errno);
    places.check(dir.get(), entry.parent_path(), path);
    return {std::move(dir), entry.filename().string(), entry};
}

// The file at the entry's name opened for reading, and checked as every file read is; a link put at
// the name since it was placed is refused, never followed.
unique_fd open_placed_for_reading(const OpenedPlaces& places, const PlacedEntry& placed, const std::string& path) {
    unique_fd f(::openat(placed.dir.get(), placed.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!f) throw_os_error(errno);
    places.check(f.get(), placed.where, path);
    return f;
}

// Calls `each(dfd, entry)` for the folder's entries but "." and "..", in the order the system gives,
// once `admit(dfd)` has allowed the folder opened. False when the folder cannot be opened (errno says
// why) or is not admitted; an error while reading it throws.
template <class Admit, class F>
bool for_each_entry(const fs::path& folder, Admit admit, F each) {
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    if (!admit(fd.get())) return false;
    Dir dir;
    dir.d = ::fdopendir(fd.get());
    if (!dir.d) return false;
    fd.release();  // the folder stream owns it now
    const int dfd = ::dirfd(dir.d);
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir.d);
        if (!e) {
            if (errno != 0) throw_os_error(errno);
            return true;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!each(dfd, *e)) return true;
    }
}

// ---- read_file ----

std::string read_file_tool(const OpenedPlaces& places, const std::string& path) {
    unique_fd f = open_for_reading(places, path);
    if (document_kind(path)) {
        std::string text = read_document_text(path, opened_name(f.get())).value_or(std::string());
        std::string_view kept = utf8_prefix(text, kReadLimit);
        const char* marker = kept.size() < text.size() ? "\n…[truncated at 200 KB]" : "";
        return fmt::format("[The text of {}. Change it with edit_document.]\n\n{}{}", path, kept, marker);
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw_os_error(errno);
    std::string kind = sniff_file_head(opened_name(f.get()));
    if (kind == "application/octet-stream") kind = mime_for_name(path);
    if (kind.starts_with("image/")) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        return fmt::format("\x01picture:{}\x01{} is a picture ({} KB).", path, path, size / 1024);
    }
    std::string bytes(kReadLimit, '\0');
    size_t have = 0;
    while (have < kReadLimit) {
        ssize_t n = ::read(f.get(), bytes.data() + have, kReadLimit - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            throw_os_error(errno);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    bytes.resize(have);
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : have;
    if (looks_binary(bytes)) {
        if (kind == "application/octet-stream") kind = "unknown kind";
        return fmt::format(
            "{} is not a text file ({}, {} KB), so it cannot be read as text. If it should be a picture or a "
            "document, its contents do not match.",
            path, kind, size / 1024);
    }
    std::string text = utf8_lossy(bytes);
    if (size <= kReadLimit) return text;
    return fmt::format("{}\n…[truncated at 200 KB of {} bytes]", text, size);
}

// ---- write, append, edit ----

void make_parent(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) create_dirs(parent);
}

// replace_file_contents inside the checked folder: the file keeps its rights, a new one gets 0644.
// `placed` is opened for flushing (FolderUse::flushed), a link at the end followed.
void replace_placed_file(const PlacedEntry& placed, std::string_view content) {
    unsigned mode = 0644;
    struct stat st {};
    if (::fstatat(placed.dir.get(), placed.name.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;
    auto fill = [&](int fd) { write_all(fd, content); };
    if (!replace_file_no_follow(placed.dir.get(), placed.name, mode, fill)) throw_os_error(EISDIR);
    if (::fsync(placed.dir.get()) != 0) throw_os_error(errno);
}

void replace_whole_file(const OpenedPlaces& places, const std::string& path, std::string_view content) {
    replace_placed_file(open_entry_folder(places, path, true, FolderUse::flushed), content);
}

// edit_document inside the checked folder: the document is read from the folder that was opened and
// checked, and its new container replaces it there.
std::string edit_document_in_place(const OpenedPlaces& places, const std::string& path, const DocumentEdit& edit) {
    std::optional<PlacedEntry> placed;
    EditedDocument edited = edit_document(path, edit, [&] {
        placed = open_entry_folder(places, path, true, FolderUse::flushed);
        return open_placed_for_reading(places, *placed, path);
    });
    replace_placed_file(*placed, edited.container);
    return std::move(edited.answer);
}

// append_file inside the checked folder.
void append_plain_file(const OpenedPlaces& places, const std::string& path, const std::string& content) {
    PlacedEntry placed = open_entry_folder(places, path, true, FolderUse::by_name);
    // Not blocking on open: a named pipe nobody reads is refused instead of holding the worker.
    unique_fd f(::openat(placed.dir.get(), placed.name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666));
    if (!f) throw_os_error(errno);
    append_to_opened(std::move(f), content);
}

std::string write_file_tool(const OpenedPlaces& places, const std::string& path, const std::string& content) {
    make_parent(path);
    if (document_kind(path))
        replace_whole_file(places, path, new_document(path, content));
    else
        replace_whole_file(places, path, content);
    return fmt::format("wrote {}", path);
}

std::string append_file_tool(const OpenedPlaces& places, const std::string& path, const std::string& content) {
    if (document_kind(path)) {
        if (exists_following_links(path)) return edit_document_in_place(places, path, AppendEdit{content});
        // A document that does not exist yet is made, so that it is a real document from the start.
        replace_whole_file(places, path, new_document(path, content));
        return fmt::format("appended to {}", path);
    }
    append_plain_file(places, path, content);
    return fmt::format("appended to {}", path);
}

std::string edit_document_tool(const OpenedPlaces& places, const std::string& path, const nlohmann::json& args) {
    std::string find = arg_text(args, "find");
    std::string replace = arg_text(args, "replace");
    std::string append = arg_text(args, "append");
    bool all = arg_flag(args, "all", false);
    if (!append.empty() && find.empty()) return edit_document_in_place(places, path, AppendEdit{std::move(append)});
    return edit_document_in_place(places, path, ReplaceEdit{std::move(find), std::move(replace), all});
}

// ---- delete, list, move ----

std::string delete_file_tool(const OpenedPlaces& places, const std::string& path) {
    if (!exists_following_links(path)) throw Error(fmt::format("{} does not exist", path));
    if (!is_file_following_links(path)) throw Error(fmt::format("{} is a folder; delete_file moves files only", path));
    // The entry itself (a link as the link) leaves the folder that was opened and checked.
    const PlacedEntry placed = open_entry_folder(places, path, false, FolderUse::by_name);
    try {
        move_to_trash_at(placed.dir.get(), placed.name, placed.where);
    } catch (const Error& e) {
        throw Error(fmt::format("{} could not be moved to the Trash ({})", path, e.what()));
    }
    return fmt::format("moved {} to the Trash", path);
}

std::string list_dir_tool(const OpenedPlaces& places, const std::string& path) {
    std::vector<std::string> lines;
    auto admit = [&](int dfd) {
        places.check(dfd, path, path);
        return true;
    };
    bool opened = for_each_entry(path, admit, [&](int dfd, const dirent& e) {
        struct stat st {};
        if (::fstatat(dfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno);
        std::string shown = utf8_lossy(e.d_name);
        if (S_ISDIR(st.st_mode))
            lines.push_back(shown + "/\t");
        else
            lines.push_back(fmt::format("{}\t{}", shown, static_cast<uint64_t>(st.st_size)));
        return true;
    });
    if (!opened) throw_os_error(errno);
    std::sort(lines.begin(), lines.end());
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Copies the file's bytes to a new file put in place of `to` only once it is whole, so that a copy
// that fails part-way (a full disk) leaves whatever stood at `to` as it was.
void copy_bytes(const OpenedPlaces& places, const std::string& from, const PlacedEntry& to) {
    unique_fd in = open_for_reading(places, from);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_os_error(errno);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a plain file", from));
    // The target folder, opened only by name, again for reading: its new entry is flushed.
    unique_fd folder(::openat(to.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw_os_error(errno);
    auto fill = [&](int out) {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno);
            }
            if (n == 0) break;
            write_all(out, std::string_view(buf, static_cast<size_t>(n)));
        }
    };
    if (!replace_file_no_follow(to.dir.get(), to.name, st.st_mode & 07777, fill)) throw_os_error(EISDIR);
    if (::fsync(folder.get()) != 0) throw_os_error(errno);
}

std::string move_file_tool(const OpenedPlaces& places, const std::string& from, const std::string& to) {
    make_parent(to);
    const std::string done = fmt::format("moved {} -> {}", from, to);
    // Both entries are moved inside their checked folders; the entries themselves, links included,
    // are what rename moves and replaces.
    const PlacedEntry source = open_entry_folder(places, from, false, FolderUse::by_name);
    const PlacedEntry target = open_entry_folder(places, to, false, FolderUse::by_name);
    if (::renameat(source.dir.get(), source.name.c_str(), target.dir.get(), target.name.c_str()) == 0) return done;
    // Between two file systems the file is copied, then the original removed; any other refusal is
    // the tool's error.
    if (errno != EXDEV || !is_file_following_links(from)) throw Error(fmt::format("{} could not be moved to {}", from, to));
    try {
        copy_bytes(places, from, target);
    } catch (const Error& e) {
        throw Error(fmt::format("{} could not be moved to {} ({}); the original is untouched", from, to, e.what()));
    }
    if (::unlinkat(source.dir.get(), source.name.c_str(), 0) != 0) throw_os_error(errno);
    return done;
}

// ---- search ----

struct Search {
    OpenedPlaces places;  // every file and folder opened is checked: nothing else is searched
    std::string pattern;  // lower case
    bool pattern_ascii = true;
    uint64_t max_results = 100;
    std::vector<std::string> lines;
    std::vector<std::string> folders;  // the agent's folders, for what is reached through a link

    // A max_results of 0 stops after the first match.
    bool full() const { return !lines.empty() && lines.size() >= max_results; }

    void add(std::string line) { lines.push_back(std::move(line)); }
};

bool skipped_name(std::string_view name) {
    return name.starts_with('.') || name == "target" || name == "node_modules";
}

// Calls `each(number, line)` for the lines of a text, numbered from 1, until it gives false.
template <class F>
void for_each_numbered_line(std::string_view text, F each) {
    size_t number = 0;
    for_each_line(text, [&](std::string_view line) { return each(++number, line); });
}

// Searches a text whose every byte is ASCII: lowered once as a whole, then scanned for the pattern
// (which holds no line end).
template <class Emit>
void search_ascii_text(const Search& s, std::string_view text, Emit emit) {
    if (!s.pattern_ascii) return;  // a non-ASCII pattern cannot occur in ASCII text
    if (s.pattern.empty()) {
        for_each_numbered_line(text, emit);
        return;
    }
    std::string lowered = ascii_lower(text);
    size_t from = 0, counted_to = 0, line_number = 1;
    for (;;) {
        size_t hit = lowered.find(s.pattern, from);
        if (hit == std::string::npos) return;
        line_number += static_cast<size_t>(std::count(text.begin() + counted_to, text.begin() + hit, '\n'));
        counted_to = hit;
        size_t start = text.rfind('\n', hit);
        start = start == std::string_view::npos ? 0 : start + 1;
        size_t nl = text.find('\n', hit);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        if (!emit(line_number, line)) return;
        if (nl == std::string_view::npos) return;
        from = nl + 1;
    }
}

template <class Emit>
void search_text(const Search& s, std::string_view text, Emit emit) {
    if (s.pattern.find_first_of("\r\n") == std::string::npos && is_ascii(text)) {
        search_ascii_text(s, text, emit);
        return;
    }
    for_each_numbered_line(text, [&](size_t n, std::string_view line) {
        if (utf8_lower(line).find(s.pattern) == std::string::npos) return true;
        return emit(n, line);
    });
}

// Searches a file the walk found plain; what was put in its place since is passed over unread.
void search_file(Search& s, const fs::path& file) {
    const std::string shown = file.string();
    unique_fd f(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f || !s.places.allows(f.get(), file)) return;
    const std::string opened = opened_name(f.get());
    struct stat st {};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (document_kind(file)) {
        if (static_cast<uint64_t>(st.st_size) > kSearchDocumentLimit) return;
        std::string text;
        try {
            text = read_document_text(file, opened).value_or(std::string());
        } catch (const Error&) {
            return;  // a document that does not read is passed over
        }
        search_text(s, text, [&](size_t n, std::string_view line) {
            s.add(fmt::format("{} (paragraph {}): {}", shown, n, trim_whitespace(line)));
            return !s.full();
        });
        return;
    }
    if (static_cast<uint64_t>(st.st_size) > kSearchPlainLimit) return;
    std::string bytes;
    try {
        bytes = read_file(opened);
    } catch (const Error&) {
        return;  // unreadable files are passed over
    }
    if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), kNulProbe))) return;
    std::string text = is_ascii(bytes) || utf8_valid(bytes) ? std::move(bytes) : utf8_lossy(bytes);
    search_text(s, text, [&](size_t n, std::string_view line) {
        s.add(fmt::format("{}:{}: {}", shown, n, trim_whitespace(line)));
        return !s.full();
    });
}

bool within_agent_folders(const Search& s, const fs::path& path) {
    for (const std::string& folder : s.folders)
        if (path_is_within(folder, path)) return true;
    return false;
}

std::string search_tool(const std::string& root, const nlohmann::json& args, const BuiltinContext& context,
                        const AgentSpec& agent) {
    Search s;
    s.places = OpenedPlaces::of(context, agent);
    s.pattern = utf8_lower(utf8_lossy(arg_text(args, "pattern")));
    s.pattern_ascii = is_ascii(s.pattern);
    s.max_results = arg_count(args, "max_results", 100);
    s.folders = agent_folders(context, agent);

    std::vector<fs::path> stack{root};
    std::set<std::string> seen;
    if (char* real = ::realpath(root.c_str(), nullptr)) {
        seen.insert(real);
        ::free(real);
    }
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        bool done = false;
        // A folder that cannot be listed is passed over.
        auto admit = [&](int dfd) { return s.places.allows(dfd, folder); };
        for_each_entry(folder, admit, [&](int dfd, const dirent& e) {
            std::string_view name = e.d_name;
            if (skipped_name(name)) return true;
            fs::path full = folder / e.d_name;
            struct stat lst {};
            if (::fstatat(dfd, e.d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) return true;
            bool is_dir = S_ISDIR(lst.st_mode);
            bool is_file = S_ISREG(lst.st_mode);
            if (S_ISLNK(lst.st_mode)) {
                // What a link reaches is searched only when it lies in the agent's own folders.
                if (!within_agent_folders(s, full)) return true;
                struct stat target {};
                if (::stat(full.c_str(), &target) != 0) return true;
                is_dir = S_ISDIR(target.st_mode);
                is_file = S_ISREG(target.st_mode);
            }
            if (is_dir) {
                char* real = ::realpath(full.c_str(), nullptr);
                if (!real) return true;
                bool fresh = seen.insert(real).second;
                ::free(real);
                if (fresh) stack.push_back(std::move(full));
                return true;
            }
            // Named pipes, devices and sockets are never opened: an open alone can act on them.
            if (!is_file) return true;
            search_file(s, full);
            done = s.full();
            return !done;
        });
        if (done) break;
    }
    if (s.lines.empty()) return "no matches";
    return fmt::format("{}", fmt::join(s.lines, "\n"));
}

}  // namespace

bool is_file_tool(std::string_view tool) {
    static constexpr std::string_view kTools[] = {"read_file", "write_file", "append_file", "edit_document",
                                                  "delete_file", "list_dir", "search", "move_file"};
    return std::find(std::begin(kTools), std::end(kTools), tool) != std::end(kTools);
}

PlacedToolPaths place_file_tool_paths(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                                      const AgentSpec& agent) {
    PlacedToolPaths placed;
    if (tool == "move_file") {
        placed.from = resolve_agent_path(context, agent, arg_text(args, "from"));
        placed.to = resolve_agent_path(context, agent, arg_text(args, "to"));
    } else {
        placed.path = resolve_agent_path(context, agent, arg_text(args, "path"));
    }
    return placed;
}

std::string run_placed_file_tool(std::string_view tool, const nlohmann::json& args, const PlacedToolPaths& paths,
                                 const BuiltinContext& context, const AgentSpec& agent) {
    const std::string& path = paths.path;
    if (tool == "move_file") return move_file_tool(OpenedPlaces::of(context, agent), paths.from, paths.to);
    if (tool == "read_file") return read_file_tool(OpenedPlaces::of(context, agent), path);
    if (tool == "write_file") return write_file_tool(OpenedPlaces::of(context, agent), path, arg_text(args, "content"));
    if (tool == "append_file")
        return append_file_tool(OpenedPlaces::of(context, agent), path, arg_text(args, "content"));
    if (tool == "edit_document") return edit_document_tool(OpenedPlaces::of(context, agent), path, args);
    if (tool == "delete_file") return delete_file_tool(OpenedPlaces::of(context, agent), path);
    if (tool == "list_dir") return list_dir_tool(OpenedPlaces::of(context, agent), path);
    if (tool == "search") return search_tool(path, args, context, agent);
    throw Error(fmt::format("unknown built-in tool files/{}", tool));
}

std::string run_file_tool(std::string_view tool, const nlohmann::json& args, const BuiltinContext& context,
                          const AgentSpec& agent) {
    return run_placed_file_tool(tool, args, place_file_tool_paths(tool, args, context, agent), context, agent);
}

}  // namespace corvane
