/*
 * Checks the helpers that judge a picked file or folder, copy it into place with progress, and
 * search folders for model files. Copies are coroutines run through run_job, which returns the
 * error text and the events; the plain functions are called directly or through error_of. Real
 * files and links in a temporary folder supply nearly all cases. For both kinds of copy the tests
 * also look for the work name beside the destination, which must be gone afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/runtime/copies.hpp"
#include "core/runtime/runtime_test_util.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::run_job;

TEST(CopyChecks, FilesFoldersHeadsAndJson) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    write_file(dir / "file", "ab");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    // The target is never created, so this link exists while the file behind it does not.
    fs::create_symlink(dir / "gone", dir / "dangling");

    // A link to a folder is accepted and comes back as it was given, not resolved to its target.
    EXPECT_EQ(need_folder(dir / "folder-link"), dir / "folder-link");
    EXPECT_EQ(error_of([&] { need_folder(dir / "file"); }), "Pick the folder that holds its files.");
    EXPECT_EQ(error_of([&] { need_folder(dir / "nothing"); }), "Pick the folder that holds its files.");
    EXPECT_EQ(need_file(dir / "file"), dir / "file");
    EXPECT_EQ(error_of([&] { need_file(dir / "folder"); }), "Pick the file itself, not a folder.");
    EXPECT_EQ(error_of([&] { need_file(dir / "dangling"); }), "Pick the file itself, not a folder.");

    // The count is an upper limit: asking for 4 bytes of a 2-byte file gives both bytes and no
    // error.
    EXPECT_EQ(read_file_head(dir / "file", 4), "ab");
    EXPECT_EQ(read_file_head(dir / "file", 1), "a");
    EXPECT_EQ(error_of([&] { read_file_head(dir / "nothing", 1); }), "No such file or directory");

    // White space after the value is fine, but a second value makes the file count as damaged.
    write_file(dir / "one.json", "{\"a\": 1}\n\n  ");
    write_file(dir / "two.json", "{} {}");
    EXPECT_NO_THROW(check_json_file(dir / "one.json"));
    EXPECT_EQ(error_of([&] { check_json_file(dir / "two.json"); }),
              "two.json in that folder is damaged (it does not read as JSON).");
    // A file that is not there reports the system's error and not the message about damage.
    EXPECT_EQ(error_of([&] { check_json_file(dir / "none.json"); }), "No such file or directory");
}

TEST(CopyWithProgress, CopiesThroughAWorkFileAndReplacesTheDestination) {
    TempDir dir;
    const std::string bytes = test::pattern_bytes(10'000'000);
    write_file(dir / "src.gguf", bytes);
    fs::create_directories(dir / "models");
    write_file(dir / "models/src.gguf", "old");
    // The lambda is itself a coroutine and reads its captures while it runs. That holds because
    // the temporary lasts until run_job has returned.
    auto [error, events] = run_job([&](ProgressSender p) -> boost::asio::awaitable<void> {
        uint64_t n = co_await copy_with_progress(dir / "src.gguf", dir / "models/src.gguf", "Copying src.gguf", std::move(p), test::pool());
        // ASSERT_EQ cannot be used in here, as it contains a plain return, which a coroutine does
        // not allow.
        EXPECT_EQ(n, bytes.size());
    });
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(dir / "models/src.gguf"), bytes);
    EXPECT_FALSE(fs::exists(dir / "models/src.gguf.cvn-tmp"));
    for (const auto& e : events) {  // a quick copy may send none at all
        EXPECT_EQ(e.at("status"), "Copying src.gguf");
        EXPECT_EQ(e.at("total"), bytes.size());
    }

    // A source that is not what its size said (a special file reads differently from its size):
    // nothing lands and no work file stays.
    std::tie(error, events) = run_job([&](ProgressSender p) -> boost::asio::awaitable<void> {
        // The kernel gives this file a size of 0 but returns text when it is read, so more bytes
        // arrive than were announced.
        co_await copy_with_progress("/proc/self/status", dir / "models/status", "Copying", std::move(p), test::pool());
    });
    // The number of bytes read varies from run to run, so only the text around it is compared.
    EXPECT_EQ(error.rfind("the copy stopped part-way (", 0), 0u) << error;
    EXPECT_TRUE(error.find(" of 0 bytes)") != std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir / "models/status"));
    EXPECT_FALSE(fs::exists(dir / "models/status.cvn-tmp"));
}

TEST(CopyFolderWithProgress, TakesTheFilteredFilesAndReplacesTheFolderWhole) {
    TempDir dir;
    fs::create_directories(dir / "src/unet");
    fs::create_directories(dir / "dest");
    write_file(dir / "src/model_index.json", "{}");
    write_file(dir / "src/unet/config.json", "{}");
    write_file(dir / "src/notes.txt", "skip");
    // The link's name passes the .json filter, so being a link is the only reason for it to be
    // left out.
    fs::create_symlink(dir / "src/notes.txt", dir / "src/unet/link.json");
    write_file(dir / "dest/stale.json", "old");
    // The length check keeps the subtraction from wrapping around on names shorter than five
    // characters.
    auto keep_json = [](const std::string& name) { return name.size() > 5 && name.substr(name.size() - 5) == ".json"; };

    auto [error, events] = run_job([&](ProgressSender p) -> boost::asio::awaitable<void> {
        uint64_t n = co_await copy_folder_with_progress(dir / "src", dir / "dest", "Copying X", keep_json, std::move(p), test::pool());
        // Two files of two bytes each, "{}", make 4. The skipped notes.txt and the link do not
        // count.
        EXPECT_EQ(n, 4u);
    });
    ASSERT_EQ(error, "");
    EXPECT_EQ(read_file(dir / "dest/model_index.json"), "{}");
    EXPECT_EQ(read_file(dir / "dest/unet/config.json"), "{}");
    // The old file is gone because the folder is replaced as a whole; merging would have kept it.
    EXPECT_FALSE(fs::exists(dir / "dest/stale.json"));
    EXPECT_FALSE(fs::exists(dir / "dest/notes.txt"));
    EXPECT_FALSE(fs::exists(dir / "dest/unet/link.json"));  // links are not copied
    EXPECT_FALSE(fs::exists(dir / "dest.copying"));

    // A filter that takes nothing is an error, and it must come before the existing destination is
    // given up.
    std::tie(error, events) = run_job([&](ProgressSender p) -> boost::asio::awaitable<void> {
        co_await copy_folder_with_progress(dir / "src", dir / "dest", "Copying X",
                                           [](const std::string&) { return false; }, std::move(p), test::pool());
    });
    EXPECT_EQ(error, "That folder has none of the files this needs.");
    EXPECT_TRUE(fs::exists(dir / "dest/model_index.json"));  // untouched
}

TEST(FolderScans, FindTheModelAndItsPicturePart) {
    TempDir dir;
    write_file(dir / "mmproj-model-f16.gguf", "p");
    write_file(dir / "model-Q4_K_M.gguf", "m");
    write_file(dir / "notes.txt", "n");
    // Both files end in .gguf; the mmproj name is what sends one to the picture part and keeps it
    // from being taken as the model.
    EXPECT_EQ(find_main_model_file(dir.path()), dir / "model-Q4_K_M.gguf");
    EXPECT_EQ(find_picture_part_file(dir.path()), dir / "mmproj-model-f16.gguf");

    TempDir capitals;
    write_file(capitals / "MMPROJ.GGUF", "p");
    // Matching is by exact case, so a name in capitals is neither a model nor a picture part.
    EXPECT_EQ(find_main_model_file(capitals.path()), std::nullopt);
    EXPECT_EQ(find_picture_part_file(capitals.path()), std::nullopt);
    // A missing folder throws here, while folder_files below answers it with an empty list.
    EXPECT_NE(error_of([&] { find_main_model_file(dir / "missing"); }), "(no error)");

    // Just the part after the last slash is kept; duplicates and empty names stay, so the result
    // lines up with the input.
    EXPECT_EQ(requested_file_names({"sub/dir/model.gguf", "model.gguf", ""}),
              (std::vector<std::string>{"model.gguf", "model.gguf", ""}));
}

TEST(FolderFiles, HiddenPartsAndRefusedNamesAreLeftOut) {
    test::TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / ".cache" / "x");
    for (const char* file : {"top.gguf", "a/b/deep.json", "a/.hidden", ".cache/x/blob", "a/b/skip.txt"})
        std::ofstream(root / file) << "x";
    fs::create_symlink(root / "top.gguf", root / "link.gguf");
    std::vector<std::string> names;
    // The filter sees the path relative to the root. It accepts a/.hidden and .cache/x/blob, so
    // those are dropped for the dot, in a file name or in a folder above.
    for (const auto& [relative, full] : folder_files(root, [](const std::string& r) { return !r.ends_with(".txt"); })) {
        names.push_back(relative);
        EXPECT_EQ(full, root / relative);
    }
    // Directory order is not fixed, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/deep.json", "top.gguf"}));
    EXPECT_TRUE(folder_files(root / "missing", [](const std::string&) { return true; }).empty());
}

}  // namespace
}  // namespace corvane
