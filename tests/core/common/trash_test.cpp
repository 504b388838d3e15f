/*
 * Moves files, folders and links into trash folders and checks both halves of the result: the item
 * under "files" and its record under "info". The trash folders lie in temporary directories,
 * reached through XDG_DATA_HOME or passed as an argument. Where a second file system is available,
 * the copying that replaces a plain rename is checked as well.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/trash.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// Looks for the key right after a newline, so it cannot match inside a value. The value starts
// past the newline, the key and "=", hence size + 2: with "[Trash Info]" before it, "Path" is
// found at 12 and its value begins at 18. A missing key and an empty value both give "".
std::string info_line(const fs::path& info, const std::string& key) {
    std::string text = read_file(info);
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

TEST(Trash, MovesItemsIntoTheHomeTrashWithInfoFiles) {
    TempDir tmp;
    // Set before the first call that looks up the home trash, so the test does not touch the
    // user's own.
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "share").string());
    const fs::path trash = tmp / "share/Trash";
    EXPECT_EQ(home_trash_dir(), trash);

    create_dirs(tmp / "work/my dir%");
    write_file(tmp / "work/my dir%/a.txt", "one");
    fs::path moved = move_to_trash(tmp / "work/my dir%/a.txt");
    EXPECT_EQ(moved, trash / "files/a.txt");
    EXPECT_EQ(read_file(moved), "one");
    EXPECT_FALSE(fs::exists(tmp / "work/my dir%/a.txt"));

    const fs::path info = trash / "info/a.txt.trashinfo";
    EXPECT_EQ(read_file(info).rfind("[Trash Info]\nPath=", 0), 0u);
    // Space and percent sign are encoded while the slashes stay, so the original path can be read
    // back unambiguously.
    EXPECT_EQ(info_line(info, "Path"), (tmp / "work/my%20dir%25/a.txt").string());
    EXPECT_EQ(info_line(info, "DeletionDate").size(), 19u);  // YYYY-MM-DDThh:mm:ss
    struct stat st;
    ASSERT_EQ(::stat(trash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Same name again, a folder, and a link (moved itself, its target stays).
    write_file(tmp / "work/a.txt", "two");
    EXPECT_EQ(move_to_trash(tmp / "work/a.txt"), trash / "files/a.txt.2");
    EXPECT_EQ(read_file(trash / "files/a.txt"), "one");
    EXPECT_TRUE(fs::exists(trash / "info/a.txt.2.trashinfo"));
    // With the trailing slash the path's last component is empty, so the name has to come from the
    // part before it.
    EXPECT_EQ(move_to_trash(tmp / "work/my dir%/"), trash / "files/my dir%");
    fs::create_symlink(tmp / "work", tmp / "link");
    EXPECT_TRUE(fs::is_symlink(move_to_trash(tmp / "link")));
    EXPECT_TRUE(fs::is_directory(tmp / "work"));
}

TEST(Trash, MissingItemFailsAndLeavesNoInfoFile) {
    TempDir tmp;
    EXPECT_THROW(move_to_trash(tmp / "nothing", tmp / "Trash"), Error);
    // A record left behind would list an item that the trash does not hold.
    EXPECT_FALSE(fs::exists(tmp / "Trash/info/nothing.trashinfo"));
    // The root has no name to be stored under.
    EXPECT_THROW(move_to_trash("/", tmp / "Trash"), Error);
}

TEST(Trash, CopiesAcrossDevices) {
    TempDir tmp;
    struct stat a, b;
    // A rename cannot cross file systems. With equal device numbers the test would pass without
    // any copying, so it is skipped.
    if (::stat("/dev/shm", &b) != 0 || ::stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev ||
        ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second file system to move across (a writable /dev/shm of its own), "
                        "which the setup does not make";
    TempDir elsewhere("/dev/shm");
    const fs::path& other = elsewhere.path();
    create_dirs(other / "item/sub");
    write_file(other / "item/sub/f", "data");
    fs::create_symlink("sub/f", other / "item/link");

    fs::path moved = move_to_trash(other / "item", tmp / "Trash");
    EXPECT_FALSE(fs::exists(other / "item"));
    EXPECT_EQ(read_file(moved / "sub/f"), "data");
    EXPECT_TRUE(fs::is_symlink(moved / "link"));
    EXPECT_TRUE(fs::exists(tmp / "Trash/info/item.trashinfo"));
}

// An item given by its open folder leaves that folder, moved or (to a trash on another file system)
// copied from it, though the folder's path has been made to lead to another folder holding an item
// of the same name.
TEST(Trash, TheItemLeavesTheOpenedFolderWhereverItsPathNowLeads) {
    TempDir tmp;
    std::vector<fs::path> bases = {tmp / "here"};
    // Declared outside the condition so that the second directory lasts through the loop below.
    std::optional<TempDir> elsewhere;
    struct stat a, b;
    if (::stat("/dev/shm", &b) == 0 && ::stat(tmp.path().c_str(), &a) == 0 && a.st_dev != b.st_dev &&
        ::access("/dev/shm", W_OK) == 0) {
        elsewhere.emplace("/dev/shm");
        bases.push_back(elsewhere->path());
    }
    for (const fs::path& base : bases) {
        SCOPED_TRACE(base.string());
        create_dirs(base / "opened");
        write_file(base / "opened/f", "opened");
        create_dirs(base / "other");
        write_file(base / "other/f", "other");
        // Opened before the rename: a descriptor stays with the folder itself, whatever happens to
        // its path.
        unique_fd folder(::open((base / "opened").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        fs::rename(base / "opened", base / "renamed");
        fs::create_directory_symlink(base / "other", base / "opened");

        // The descriptor and name choose the item; the path given next is what the record shows.
        // Both rounds share one trash, so the second "f" gets another name, and the record is
        // looked up by the name returned.
        const fs::path moved = move_to_trash_at(folder.get(), "f", base / "opened/f", tmp / "Trash");
        EXPECT_EQ(read_file(moved), "opened");
        EXPECT_FALSE(fs::exists(base / "renamed/f"));
        EXPECT_EQ(read_file(base / "other/f"), "other");
        EXPECT_EQ(info_line(tmp / "Trash/info" / (moved.filename().string() + ".trashinfo"), "Path"),
                  (base / "opened/f").string());
        // This file exists when reached from the open folder, so the refusal is about the name,
        // which must not lead out of that folder.
        EXPECT_THROW(move_to_trash_at(folder.get(), "../other/f", base / "other/f", tmp / "Trash"), Error);
    }
}

}  // namespace
}  // namespace corvane
