/*
 * Checks how model folders and single checkpoint files on disk are recognised, recorded under
 * local names and forgotten again, and how an unfinished hub download is told apart. The fixture
 * gives each test a fresh temporary directory, where sparse files pose as gigabytes of weights, so
 * only names, sizes and the small description files can decide a result. Errors are compared word
 * for word, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/runtime/model_files.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// A file of `bytes` that takes no room on disk.
void sparse(const fs::path& path, uint64_t bytes) {
    create_dirs(path.parent_path());
    // resize_file needs an existing file, hence the empty write first. The grown part reads as
    // zeros, so code that looked into the weights would find nothing there.
    write_file(path, "");
    fs::resize_file(path, bytes);
}

class MediaLocalModels : public ::testing::Test {
protected:
    TempDir dir;
    AppPaths paths{dir / "account", dir / "data"};

    // A pipeline folder: its description (a JSON text) and weights of `bytes`.
    fs::path pipeline(const std::string& name, const std::string& file, const std::string& description,
                      uint64_t bytes) {
        const fs::path folder = dir / name;
        create_dirs(folder);
        write_file(folder / file, description);
        // The description's length is taken off so that the whole folder comes to exactly `bytes`:
        // with "{}" and 49'999'999 the weights get 49'999'997. `bytes` must not be less than the
        // description's size, or the unsigned subtraction wraps to a huge number.
        sparse(folder / "unet" / "weights.safetensors", bytes - description.size());
        return folder;
    }
};

TEST_F(MediaLocalModels, InspectingFolders) {
    // The class is expected in lower case, from the first usable name: "fallback" has a number as
    // _class_name, so model_type is taken, and "arch" offers only architectures. A description
    // that is not JSON still passes, with an empty class and the kind "image"; its 50'000'000
    // bytes sit exactly on the size limit.
    struct Case {
        std::string name, file, description;
        uint64_t bytes;
        std::string kind, cls;
    } cases[] = {
        {"musicgen", "config.json", R"({"model_type": "musicgen", "architectures": ["X"]})", 60'000'000, "music",
         "musicgen"},
        {"wan_2.2-t2v", "model_index.json", R"({"_class_name": "WanPipeline"})", 60'000'000, "video", "wanpipeline"},
        {"sdxl", "model_index.json", R"({"_class_name": "StableDiffusionXLPipeline"})", 60'000'000, "image",
         "stablediffusionxlpipeline"},
        {"fallback", "config.json", R"({"_class_name": 5, "model_type": "HunyuanVideo"})", 60'000'000, "video",
         "hunyuanvideo"},
        {"arch", "config.json", R"({"architectures": ["AudioLDM"]})", 60'000'000, "music", "audioldm"},
        {"broken", "modular_model_index.json", "not json", 50'000'000, "image", ""},
    };
    for (const Case& c : cases) {
        const nlohmann::json found = inspect_media_model_folder(pipeline(c.name, c.file, c.description, c.bytes));
        EXPECT_EQ(found["kind"], c.kind) << c.name;
        EXPECT_EQ(found["class"], c.cls) << c.name;
        EXPECT_EQ(found["is_file"], false);
        EXPECT_EQ(found["ok"], true);
        // Both sides are narrowed to float after the same division; an unrounded double on one
        // side would not compare equal.
        EXPECT_EQ(found["size_gb"], static_cast<float>(c.bytes / 1e9)) << c.name;
    }
    EXPECT_EQ(inspect_media_model_folder(dir / "wan_2.2-t2v")["label"], "wan 2");  // a folder's "extension" goes too
    // part_gb counts the weights file, not the folder: the sdxl description takes 44 bytes, so
    // this is 59'999'956 bytes against 60'000'000 for size_gb.
    EXPECT_EQ(inspect_media_model_folder(dir / "sdxl")["part_gb"],
              static_cast<float>(fs::file_size(dir / "sdxl/unet/weights.safetensors") / 1e9));

    // One byte under the limit is refused, although the message rounds the size to 50 MB.
    const fs::path thin = pipeline("thin", "model_index.json", "{}", 49'999'999);
    EXPECT_EQ(test::error_of([&] { inspect_media_model_folder(thin); }),
              "That folder holds a description of a model but not its weights (50 MB in all). The engine needs the "
              "whole model.");
    create_dirs(dir / "empty");
    EXPECT_EQ(test::error_of([&] { inspect_media_model_folder(dir / "empty"); }),
              "That folder is not a model the engine can read. A model folder holds a model_index.json (or "
              "config.json) with the model's parts beside it. A single checkpoint file works too.");
    EXPECT_EQ(test::error_of([&] { inspect_media_model_folder(dir / "nothing"); }),
              (dir / "nothing").string() + " was not found.");
}

TEST_F(MediaLocalModels, InspectingSingleFiles) {
    const std::string whole =
        " and is not a whole model: a checkpoint the engine can run on its own is a Stable Diffusion 1.5 (about 2 to "
        "4 GB) or XL (about 6 to 7 GB) file. A bigger file is one part of a model; its other parts live in a folder, "
        "so add the folder instead.";
    // An empty label marks a file that must be refused, and cls_or_error then holds the message
    // instead of a class. Size picks the class: 1.5 and 4.0 GB give 1.5, 6.9 GB gives XL, 1.4 and
    // 9.5 GB fit neither. The extension matches in any case, and only the last one is cut from the
    // label.
    struct Case {
        std::string name;
        uint64_t bytes;
        std::string cls_or_error;
        std::string label;
    } cases[] = {
        {"big.SAFETENSORS", 6'900'000'000, "stable-diffusion-xl", "big"},
        {"my_model.v2.safetensors", 4'000'000'000, "stable-diffusion-1.5", "my model.v2"},
        {"edge.safetensors", 1'500'000'000, "stable-diffusion-1.5", "edge"},
        {"huge.safetensors", 9'500'000'000, "That file is 9.5 GB" + whole, ""},
        {"small.safetensors", 1'400'000'000, "That file is 1.4 GB" + whole, ""},
        // Pickled checkpoints can run code when read: the engine reads safetensors only.
        {"old.ckpt", 2'000'000'000, "The engine reads model folders and .safetensors checkpoint files. old.ckpt is neither.", ""},
        {"model.gguf", 2'000'000'000, "The engine reads model folders and .safetensors checkpoint files. model.gguf is neither.", ""},
    };
    for (const Case& c : cases) {
        const fs::path file = dir / c.name;
        sparse(file, c.bytes);
        if (c.label.empty()) {
            EXPECT_EQ(test::error_of([&] { inspect_media_model_folder(file); }), c.cls_or_error) << c.name;
            continue;
        }
        const nlohmann::json found = inspect_media_model_folder(file);
        EXPECT_EQ(found, (nlohmann::json{{"class", c.cls_or_error}, {"is_file", true}, {"kind", "image"},
                                         {"label", c.label}, {"ok", true}, {"part_gb", static_cast<float>(c.bytes / 1e9)},
                                         {"size_gb", static_cast<float>(c.bytes / 1e9)}}))
            << c.name;
    }
}

TEST_F(MediaLocalModels, AddingAndForgetting) {
    const fs::path first = dir / "a" / "My_Model.safetensors";
    const fs::path second = dir / "b" / "My_Model.safetensors";
    const fs::path third = dir / "c" / "My_Model.safetensors";
    for (const auto& f : {first, second, third}) sparse(f, 2'000'000'000);
    std::vector<CustomMedia> custom{{"org/other", "image", "Other", "", 1, 1, false}};

    // With no kind and a blank label the add still works: the repo name is made from the file
    // name, lower-cased and with "_" turned into "-".
    EXPECT_EQ(add_local_media_model(custom, paths, first, "", "  "), "local/my-model");
    // Adding a known path again updates its entry instead of making a second one, which is why
    // four entries remain after four adds to a list of one. The label is trimmed to "Mine".
    EXPECT_EQ(add_local_media_model(custom, paths, first, "image", " Mine "), "local/my-model");  // same place, same repo
    EXPECT_EQ(add_local_media_model(custom, paths, second, "image", ""), "local/my-model-2");
    EXPECT_EQ(add_local_media_model(custom, paths, third, "Video", ""), "local/my-model-3");  // Video is a picture
    ASSERT_EQ(custom.size(), 4u);
    EXPECT_EQ(custom[0].repo, "org/other");
    EXPECT_EQ(custom[1], (CustomMedia{"local/my-model", "image", "Mine", "Your own copy", 2.0f, 2.0f, false}));
    EXPECT_EQ(custom[2].label, "My Model");
    EXPECT_EQ(custom[3].kind, "image");
    EXPECT_EQ(read_file(local_paths_file(paths)),
              "{\n  \"local/my-model\": \"" + first.string() + "\",\n  \"local/my-model-2\": \"" + second.string() +
                  "\",\n  \"local/my-model-3\": \"" + third.string() + "\"\n}");

    // Refused adds change nothing.
    const std::string before = read_file(local_paths_file(paths));
    // The path is already registered here, so a refusal that came too late could have altered its
    // entry; the size and file checks below would show a new entry or a rewritten path.
    EXPECT_EQ(test::error_of([&] { add_local_media_model(custom, paths, first, "music", ""); }),
              "A single checkpoint file is read as a picture model. For video or music, add the model's folder.");
    EXPECT_EQ(test::error_of([&] { add_local_media_model(custom, paths, dir / "gone", "image", ""); }),
              (dir / "gone").string() + " was not found.");
    EXPECT_EQ(custom.size(), 4u);
    EXPECT_EQ(read_file(local_paths_file(paths)), before);

    BlobsMeasures measures;
    EXPECT_EQ(media_model_bytes(paths, "local/my-model-2", measures), 2'000'000'000u);
    // Forgetting an unknown repo is harmless, so three paths less one leaves two. After the last
    // is forgotten the file stays, holding an empty object.
    forget_local_path(paths, "local/my-model-2");
    forget_local_path(paths, "local/never");
    EXPECT_EQ(read_local_paths(paths).size(), 2u);
    forget_local_path(paths, "local/my-model");
    forget_local_path(paths, "local/my-model-3");
    EXPECT_EQ(read_file(local_paths_file(paths)), "{}");
}

TEST_F(MediaLocalModels, UnfinishedHubDownloads) {
    EXPECT_FALSE(media_hub_partial(paths, "org/model"));  // never downloaded
    const fs::path blobs = media_hub_model_dir(paths, "org/model") / "blobs";
    create_dirs(blobs);
    write_file(blobs / "abc", "x");
    EXPECT_FALSE(media_hub_partial(paths, "org/model"));
    const fs::path snapshot = media_hub_model_dir(paths, "org/model") / "snapshots" / "main";
    create_dirs(snapshot);
    write_file(snapshot / "odd.incomplete", "12");  // only the blobs tell of an unfinished download
    EXPECT_FALSE(media_hub_partial(paths, "org/model"));
    // The name alone counts: this file is empty, and the finished blob "abc" beside it does not
    // outweigh it.
    write_file(blobs / "def.incomplete", "");
    EXPECT_TRUE(media_hub_partial(paths, "org/model"));
}

}  // namespace
}  // namespace corvane
