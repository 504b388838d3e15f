#include "core/common/trash.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"

namespace corvane {

namespace {

// Folders of the trash are the user's own (0700).
void make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    if (errno == ENOENT) {
        create_dirs(dir.parent_path());
        if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    }
    throw_os_error(errno);
}

// Local time without zone, "YYYY-MM-DDThh:mm:ss", as the DeletionDate key wants it.
std::string deletion_date() {
    return local_time_text(now(), "%Y-%m-%dT%H:%M:%S");
}

bool lexists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Claims a free name in the trash by creating its info file exclusively (so two processes never
// pick the same name) and gives the name.
std::string reserve_name(const fs::path& trash, const std::string& base, const std::string& info_text) {
    const fs::path files = trash / "files";
    const fs::path info = trash / "info";
    for (unsigned n = 1; n < 100000; ++n) {
        std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
        if (lexists(files / name)) continue;
        fs::path info_path = info / (name + ".trashinfo");
        if (!create_file_if_missing(info_path, info_text, 0600)) continue;
        return name;
    }
    throw Error("no free name in the trash for " + base);
}

// Copies the item (links as links) and then removes the original. A failed copy is cleaned up.
void copy_then_remove(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        throw Error(ec.message());
    }
    fs::remove_all(from, ec);
    if (ec) throw Error(ec.message());
}

}  // namespace

std::optional<fs::path> home_trash_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Trash";
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "Trash";
}

fs::path move_to_trash(const fs::path& item) {
    auto trash = home_trash_dir();
    if (!trash) throw Error("cannot find the Trash: no home folder");
    return move_to_trash(item, *trash);
}

fs::path move_to_trash(const fs::path& item, const fs::path& trash_dir) {
    // The item the system names: its folder's real path, not its text tidied, which would take
    // "link/.." for the folder the link is in rather than the one above the link's target.
    fs::path abs = fs::absolute(item);
    while (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
    if (abs == abs.root_path() || abs.filename() == "." || abs.filename() == "..")
        throw Error("cannot move " + abs.string() + " to the Trash");
    abs = resolve_real_path(abs.parent_path()) / abs.filename();
    // A folder opened only to be named: one its owner may change but not list still gives up items.
    unique_fd folder(::open(abs.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw_os_error(errno);
    return move_to_trash_at(folder.get(), abs.filename().string(), abs, trash_dir);
}

fs::path move_to_trash_at(int folder, const std::string& name, const fs::path& original) {
    auto trash = home_trash_dir();
    if (!trash) throw Error("cannot find the Trash: no home folder");
    return move_to_trash_at(folder, name, original, *trash);
}

fs::path move_to_trash_at(int folder, const std::string& name, const fs::path& original, const fs::path& trash_dir) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw Error("cannot move " + original.string() + " to the Trash");
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os_error(errno);

    make_private_dir(trash_dir);
    make_private_dir(trash_dir / "files");
    make_private_dir(trash_dir / "info");

    const std::string info_text = "[Trash Info]\nPath=" + percent_encode(original.string(), "/") +
                                  "\nDeletionDate=" + deletion_date() + "\n";
    const std::string trashed = reserve_name(trash_dir, name, info_text);
    const fs::path target = trash_dir / "files" / trashed;
    const fs::path info_path = trash_dir / "info" / (trashed + ".trashinfo");

    try {
        if (::renameat(folder, name.c_str(), AT_FDCWD, target.c_str()) != 0) {
            if (errno != EXDEV) throw_os_error(errno);
            // Read through the open folder too: its own name may lead elsewhere by now.
            copy_then_remove(fs::path("/proc/self/fd/" + std::to_string(folder)) / name, target);
        }
    } catch (...) {
        // Keep the info file only while something of the item is in the trash.
        if (!lexists(target)) ::unlink(info_path.c_str());
        throw;
    }
    return target;
}

}  // namespace corvane
