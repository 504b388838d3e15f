#include "core/common/files.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
