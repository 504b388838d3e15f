// The kept team files: a kept content or listing is given again only while the file's or folder's
// identity (device, inode, size, change time) is unchanged; every kind of change is seen at the next
// call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/team/kept_files.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// Waits until the path's identity has settled, so that what is read now is kept.
void settle(const fs::path& path) {
    ASSERT_TRUE(test::eventually([&] {
        auto id = file_identity(path);
        return id && id->settled;
    }));
}

// Puts the file's modification time back, as tools that keep it do; the change time still moves.
void set_mtime(const fs::path& path, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

TEST(KeptFiles, EveryChangeOfAKeptFileIsSeenAtTheNextRead) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {"the same size written in place, modification time put back",
         [](const fs::path& p) {
             const struct stat before = stat_of(p);
             write_file(p, "second");
             set_mtime(p, before.st_mtim);
         },
         "second"},
        {"replaced whole by a rename", [](const fs::path& p) { write_file_atomic(p, "second"); }, "second"},
        {"grown", [](const fs::path& p) { append_file(p, " and more"); }, "first! and more"},
        {"removed", [](const fs::path& p) { fs::remove(p); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path file = dir.path() / "prompt.md";
        write_file(file, "first!");
        settle(file);
        KeptFiles kept;
        ASSERT_EQ(kept.read(file), "first!");
        ASSERT_EQ(kept.read(file), "first!");  // kept now
        c.change(file);
        EXPECT_EQ(kept.read(file), c.after);
    }
}

TEST(KeptFiles, AFileThatAppearsIsReadAndAMissingOneIsNothing) {
    test::TempDir dir;
    const fs::path file = dir.path() / "memory.md";
    KeptFiles kept;
    EXPECT_EQ(kept.read(file), std::nullopt);
    write_file(file, "noted");
    EXPECT_EQ(kept.read(file), "noted");
    EXPECT_EQ(read_kept(nullptr, file), "noted");
}

TEST(KeptFiles, AKeptListingFollowsEntriesAddedRemovedAndRenamed) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "skills";
    fs::create_directories(folder / "alpha");
    fs::create_directories(folder / "beta");
    settle(folder);
    KeptFiles kept;
    using Names = std::vector<fs::path>;
    ASSERT_EQ(kept.list(folder), (Names{folder / "alpha", folder / "beta"}));
    ASSERT_EQ(kept.list(folder), (Names{folder / "alpha", folder / "beta"}));

    fs::create_directories(folder / "gamma");
    EXPECT_EQ(kept.list(folder), (Names{folder / "alpha", folder / "beta", folder / "gamma"}));
    settle(folder);
    ASSERT_EQ(kept.list(folder).size(), 3u);
    fs::rename(folder / "alpha", folder / "delta");
    EXPECT_EQ(kept.list(folder), (Names{folder / "beta", folder / "delta", folder / "gamma"}));
    settle(folder);
    ASSERT_EQ(kept.list(folder).size(), 3u);
    fs::remove(folder / "beta");
    EXPECT_EQ(kept.list(folder), (Names{folder / "delta", folder / "gamma"}));

    // A folder that goes has no entries, and one that comes back is listed.
    fs::remove_all(folder);
    EXPECT_EQ(kept.list(folder), Names{});
    fs::create_directories(folder / "epsilon");
    EXPECT_EQ(kept.list(folder), (Names{folder / "epsilon"}));
    // Something else in its place is still an error.
    fs::remove_all(folder);
    write_file(folder, "not a folder");
    EXPECT_THROW(kept.list(folder), Error);
}

}  // namespace
}  // namespace corvane
