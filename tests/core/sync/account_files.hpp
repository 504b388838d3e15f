// An account folder for the synced-files tests: files written with a chosen modification time,
// links, and large files made sparse so that the size limit costs no disk.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/common/files.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

// Builds a scratch account folder, with a sibling folder outside it for link targets, under one
// temporary directory. The writers take paths relative to the account folder and create missing
// parents; an absolute path would replace the folder in the join. The time helpers take full
// paths, so they also work on files elsewhere.
struct AccountFiles {
    TempDir temp;
    // Initialised from `temp`, which must therefore stay declared first.
    std::filesystem::path dir = temp.path() / "account";
    std::filesystem::path outside = temp.path() / "outside";

    AccountFiles() {
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(outside);
    }

    std::filesystem::path put(const std::string& relative, const std::string& bytes, int64_t mtime_ms = 1'700'000'000'000) {
        const std::filesystem::path p = dir / relative;
        std::filesystem::create_directories(p.parent_path());
        write_file(p, bytes);
        // Comes after the write, which would otherwise move the time to now.
        set_mtime(p, mtime_ms);
        return p;
    }

    // A file of `size` bytes that holds no data blocks.
    void put_sparse(const std::string& relative, uint64_t size) {
        const std::filesystem::path p = dir / relative;
        std::filesystem::create_directories(p.parent_path());
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Growing the emptied file by truncation leaves a hole that reads as zeros.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse file");
        ::close(fd);
    }

    void link(const std::string& relative, const std::filesystem::path& target) {
        const std::filesystem::path p = dir / relative;
        std::filesystem::create_directories(p.parent_path());
        // The target need not exist, but an existing entry at `p` makes this throw.
        std::filesystem::create_symlink(target, p);
    }

    static void set_mtime(const std::filesystem::path& p, int64_t mtime_ms) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = mtime_ms / 1000;
        // 1500 ms becomes 1 s and 500'000'000 ns.
        times[1].tv_nsec = (mtime_ms % 1000) * 1'000'000;
        // Without following links, a link gets the time itself, not its target.
        if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat");
    }

    static int64_t mtime_ms(const std::filesystem::path& p) {
        struct stat st {};
        // A missing path gives -1; a dangling link still has a time.
        if (::lstat(p.c_str(), &st) != 0) return -1;
        return st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    }

    std::string read(const std::string& relative) const { return read_file(dir / relative); }
};

}  // namespace corvane::test
