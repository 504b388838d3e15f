// The search for GGUF files below a folder: names that count, the limit, links, the home folder.
#include "core/local/find_gguf.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an output stream creates a file but not its folder. The
// stream is a temporary that closes at the end of the statement, so the bytes are written before a
// search reads the size.
void make_file(const fs::path& path, const std::string& bytes = "") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted bare names keep a comparison independent of the order in which the folder is walked.
// Capitals sort before small letters, hence "Model.Gguf", "a..gguf", "model.GGUF" below.
std::vector<std::string> names(const std::vector<FoundGguf>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(fs::path(f.path).filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FindGguf, NamesThatCountAndSizes) {
    TempDir dir;
    make_file(dir / "model.GGUF", "12345");
    make_file(dir / "deep/er/Model.Gguf", "1");
    make_file(dir / "a..gguf");
    // Near misses: the ending is not last, lacks its dot, or has no name in front of it.
    for (const char* other : {"model.gguf.part", "gguf", ".gguf", "notes.txt"}) make_file(dir / other);
    fs::create_directories(dir / "folder.gguf");  // a folder is no file, whatever its name

    const auto found = find_gguf_files(dir.str(), 200);
    EXPECT_EQ(names(found), (std::vector<std::string>{"Model.Gguf", "a..gguf", "model.GGUF"}));
    for (const auto& f : found)
        if (fs::path(f.path).filename() == "model.GGUF") {
            EXPECT_EQ(f.size, 5u);
        }
    EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                            [&](const FoundGguf& f) { return f.path == (dir / "deep/er/Model.Gguf").string(); }));
}

TEST(FindGguf, LimitMissingFolderAndLinks) {
    TempDir dir;
    for (int i = 0; i < 250; ++i) make_file(dir / "many" / ("m" + std::to_string(i) + ".gguf"));
    EXPECT_EQ(find_gguf_files((dir / "many").string(), 200).size(), 200u);
    EXPECT_TRUE(find_gguf_files((dir / "many").string(), 0).empty());
    EXPECT_TRUE(find_gguf_files((dir / "nothing here").string(), 200).empty());

    fs::create_directories(dir / "top");
    fs::create_directory_symlink(dir / "many", dir / "top/linked");
    fs::create_symlink(dir / "many/m1.gguf", dir / "top/file-link.gguf");
    // Both links lead to files that count when searched directly, so the empty result shows that
    // links are neither followed nor listed.
    EXPECT_TRUE(find_gguf_files((dir / "top").string(), 200).empty());
}

TEST(FindGguf, HomeFolder) {
    TempDir home;
    make_file(home / "models/a.gguf");
    make_file(home / "~x/b.gguf");
    ScopedEnv env("HOME", home.str());
    EXPECT_EQ(names(find_gguf_files("~/models", 10)), std::vector<std::string>{"a.gguf"});
    // A bare "~" is the home folder itself; the search below it meets models/a.gguf and ~x/b.gguf,
    // hence 2.
    EXPECT_EQ(find_gguf_files("~", 10).size(), 2u);
    // "~x" is a folder name like any other, taken from the working folder.
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so it is put back after the check; a failed
    // EXPECT does not leave the test early.
    fs::current_path(home.path());
    EXPECT_EQ(names(find_gguf_files("~x", 10)), std::vector<std::string>{"b.gguf"});
    fs::current_path(before);
}

}  // namespace
}  // namespace corvane
