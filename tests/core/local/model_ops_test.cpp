#include <gtest/gtest.h>

#include <algorithm>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/local/installs.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "support/error_of.hpp"
#include "support/gguf_builder.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

// A models folder with a download of "M-Q4.gguf" under way ("M-Q4.gguf.part" holds its first
// bytes) and a model file of that name elsewhere, ready to import.
class ModelImport : public ::testing::Test {
protected:
    TempDir data;
    AppPaths paths{data.path(), data.path()};
    fs::path dir = models_dir(paths);
    fs::path picked = data / "picked/M-Q4.gguf";
    fs::path download_part = dir / "M-Q4.gguf.part";
    DownloadRegistry registry;
    const std::string downloaded = "GGUF first bytes of the download";

    void SetUp() override {
        fs::create_directories(picked.parent_path());
        test::GgufBuilder().text("general.architecture", "llama").write(picked);
        write_file(download_part, downloaded);
    }
    std::vector<std::string> files_in_models() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ModelImport, ARegisteredDownloadOfThatNameRefusesItAndItsPartialFileIsNeverTouched) {
    for (const char* state : {"running", "failed"}) {
        download_registry_begin(registry, "M-Q4.gguf.part", "Downloading M", download_part, 10, 100, false);
        if (std::string_view(state) == "failed") download_registry_fail(registry, "M-Q4.gguf.part", "cut short");
        int status = 0;
        try {
            import_local_model(paths, &registry, picked.string());
        } catch (const Error& e) {
            status = e.status();
            EXPECT_EQ(std::string(e.what()),
                      "M-Q4.gguf has a download under way or waiting to be resumed: let it finish or discard it "
                      "before importing a file of that name");
        }
        EXPECT_EQ(status, 409) << state;
        EXPECT_EQ(files_in_models(), std::vector<std::string>{"M-Q4.gguf.part"}) << state;
        EXPECT_EQ(read_file(download_part), downloaded) << state;
    }

    // With no download registered (a paused one leaves the registry), the import copies through a
    // work file of its own and the download's partial file stays as it was.
    download_registry_remove(registry, "M-Q4.gguf.part");
    EXPECT_EQ(import_local_model(paths, &registry, picked.string()), "M-Q4.gguf");
    EXPECT_EQ(read_file(dir / "M-Q4.gguf"), read_file(picked));
    EXPECT_EQ(read_file(download_part), downloaded);
    EXPECT_EQ(files_in_models(), (std::vector<std::string>{"M-Q4.gguf", "M-Q4.gguf.meta.json", "M-Q4.gguf.part"}));
}

TEST_F(ModelImport, NamesWithANulByteAreRefusedBeforeAnyFileIsTouched) {
    // The system would see "…/M-Q4.gguf" and copy it under another name than the one answered.
    const std::string with_nul = picked.string() + std::string("\0.gguf", 6);
    EXPECT_EQ(error_of([&] { import_local_model(paths, &registry, with_nul); }), "that is not a .gguf file");
    const std::string nul_in_folder = picked.string() + std::string("\0/x.gguf", 8);
    EXPECT_EQ(error_of([&] { import_local_model(paths, &registry, nul_in_folder); }), "that is not a .gguf file");

    // A discard of "M-Q4.gguf\0.gguf" would remove the installed "M-Q4.gguf" without this.
    write_file(dir / "M-Q4.gguf", "installed");
    auto state = std::make_shared<LocalModelState>();
    state->paths = paths;
    state->data_dir = paths.data_dir;
    state->downloads = std::make_shared<DownloadRegistry>();
    state->blocking = std::make_shared<BlockingPool>(1);
    for (const std::string& name : {std::string("M-Q4\0.gguf", 10), std::string("M-Q4.gguf\0.gguf", 15)})
        EXPECT_EQ(error_of([&] { discard_partial_download(*state, name); }), "not a model file name");
    EXPECT_EQ(read_file(dir / "M-Q4.gguf"), "installed");
    EXPECT_EQ(read_file(download_part), downloaded);

    // An install by address is refused before anything is asked of the network.
    const std::string install = error_of([&] {
        test::run_async(install_catalog_model_file(Origin{}, std::nullopt, state, "http://127.0.0.1:9/x",
                                                   std::string("M-Q4\0x.gguf", 11), ProgressSender(), 0));
    });
    EXPECT_EQ(install, "not a model file name");
}

// A model named like a runtime ("llama.gguf" beside the runner's "llama.part") keeps its picture
// part's download apart: discarding the model's partial files leaves the runner's download alone.
TEST(DiscardPartialDownload, LeavesADownloadOfAnotherKindWithTheSameStem) {
    TempDir data;
    LocalModelState state;
    state.paths = AppPaths{data.path(), data.path()};
    state.data_dir = data.path();
    state.downloads = std::make_shared<DownloadRegistry>();
    const fs::path runner_part = runtime_dir(data.path()) / "llama.part";
    put_file(runner_part, "runner bytes");
    download_registry_begin(*state.downloads, "llama.part", "Downloading the text model runtime", runner_part, 12, 0, false);
    download_registry_fail(*state.downloads, "llama.part", "cut short");
    const fs::path picture_part = image_part_partial_path(state.paths, "llama.gguf");
    const fs::path earlier_picture_part = models_dir(state.paths) / "image-parts" / "llama.part";
    const fs::path model_part = models_dir(state.paths) / "llama.gguf.part";
    for (const auto& path : {picture_part, earlier_picture_part, model_part}) put_file(path, "x");

    discard_partial_download(state, "llama.gguf");
    for (const auto& path : {picture_part, earlier_picture_part, model_part}) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_EQ(read_file(runner_part), "runner bytes");
    EXPECT_EQ(download_registry_get(*state.downloads, "llama.part")->error, "cut short");
}

}  // namespace
}  // namespace corvane
