#include "core/common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/common/error.hpp"
#include "support/fsync_probe.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(Containment, ComparesRealPathsWholeComponentByComponent) {
    TempDir t;
    const fs::path work = t / "work";
    create_dirs(work / "sub");
    create_dirs(t / "workshop");
    create_dirs(t / "elsewhere");
    write_file(t / "elsewhere" / "secret", "x");
    fs::create_symlink(t / "elsewhere", work / "out-link");                 // a link leading out
    fs::create_symlink(t / "elsewhere" / "missing", work / "dangling-out");  // a dangling link leading out
    fs::create_symlink(work / "sub", t / "elsewhere" / "in-link");          // a link leading in
    fs::create_symlink("loop-b", work / "loop-a");
    fs::create_symlink("loop-a", work / "loop-b");

    struct Case {
        fs::path candidate;
        bool inside;
    } cases[] = {
        {work, true},
        {work / "sub", true},
        {work / "sub" / "new-file", true},
        {work / "missing" / ".." / "sub", true},
        {work / "sub" / ".." / ".." / "work" / "x", true},
        {t / "elsewhere" / "in-link" / "file", true},
        {t / "workshop", false},  // a name that only begins like the folder
        {work / ".." / ".." / ".." / "etc" / "passwd", false},
        {work / "out-link" / "secret", false},
        {work / "out-link", false},
        {work / "dangling-out", false},
        {work / "missing" / ".." / ".." / "elsewhere", false},
        {work / "loop-a", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(path_is_within(work, c.candidate), c.inside) << c.candidate;

    // The folder itself may be reached through a link.
    fs::create_symlink(work, t / "work-link");
    EXPECT_TRUE(path_is_within(t / "work-link", work / "sub"));
    EXPECT_TRUE(path_is_within(work, t / "work-link" / "sub"));
    EXPECT_EQ(resolve_real_path(t / "work-link" / "sub" / "." / "x"), fs::canonical(work) / "sub" / "x");
}

TEST(Containment, SafeRelativeNames) {
    for (const char* ok : {"a", "a/b", "a.txt", "..a", "a..", ".hidden", "a//b"}) EXPECT_TRUE(is_safe_relative_name(ok)) << ok;
    for (const char* bad : {"", "/a", ".", "..", "a/..", "../a", "a/./b", "a/../b"}) EXPECT_FALSE(is_safe_relative_name(bad)) << bad;
    EXPECT_FALSE(is_safe_relative_name(std::string_view("a\0b", 3)));
}

TEST(AtomicWrite, TheFolderIsFlushedAfterTheRename) {
    TempDir t;
    test::FsyncProbe probe;
    write_file_atomic(t / "config.toml", "a = 1\n", 0600);
    // The new content is on disk before the rename, and the rename itself after it.
    const std::vector<fs::path> expected{t / "config.toml.cvn-tmp", t.path()};
    EXPECT_EQ(probe.flushed(), expected);
    EXPECT_EQ(read_file(t / "config.toml"), "a = 1\n");
}

TEST(PrivateFolders, NewOnesAreOwnerOnlyAndOldOnesKeepTheirBits) {
    TempDir t;
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    create_private_dir(t / "data/accounts");
    EXPECT_EQ(mode(t / "data/accounts"), 0700u);
    EXPECT_TRUE(is_dir_following_links(t / "data"));

    create_dirs(t / "shared");
    ::chmod((t / "shared").c_str(), 0750);
    create_private_dir(t / "shared");
    EXPECT_EQ(mode(t / "shared"), 0750u);

    write_file(t / "file", "x");
    EXPECT_THROW(create_private_dir(t / "file"), Error);
}

}  // namespace
}  // namespace corvane
