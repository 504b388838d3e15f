/*
 * Checks two things about media models: whether a kind of media is made by a cloud service, and
 * how many bytes a model takes up on disk. The first is decided from the settings alone. The
 * second adds up a model's hub folder and local folder, or follows a recorded path for models
 * added from elsewhere. One measures object is passed to every size query, so the steps build on
 * each other and their order matters.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/media/media_choice.hpp"
#include "core/runtime/model_files.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(MediaChoice, CloudOnlyWhenChosenAndSetUp) {
    // Two conditions must hold together: the kind's model is exactly "cloud", and the cloud map
    // has an entry for that kind. "Cloud" with a capital does not count.
    MediaConfig media;
    media.image_model = "cloud";
    media.music_model = "cloud";
    EXPECT_FALSE(media_uses_cloud(media, "image"));  // no cloud entry yet
    media.cloud["image"] = CloudMedia{"openai", "", "", ""};
    media.cloud["music"] = CloudMedia{"fal", "", "", ""};
    media.cloud["video"] = CloudMedia{"fal", "", "", ""};
    EXPECT_TRUE(media_uses_cloud(media, "image"));
    EXPECT_FALSE(media_uses_cloud(media, "video"));  // video_model is not "cloud"
    media.video_model = "Cloud";
    EXPECT_FALSE(media_uses_cloud(media, "video"));
    EXPECT_TRUE(media_uses_cloud(media, "music"));
    // Any other kind reads music_model, and needs its own cloud entry.
    EXPECT_FALSE(media_uses_cloud(media, "sound"));
    media.cloud["sound"] = CloudMedia{"fal", "", "", ""};
    EXPECT_TRUE(media_uses_cloud(media, "sound"));
}

TEST(MediaModelFiles, BytesOnDisk) {
    TempDir tmp;
    AppPaths paths{tmp / "account", tmp / "data"};
    // Kept for the whole test on purpose: a remembered size that is not renewed after a change
    // would show up as a wrong total further down.
    BlobsMeasures measures;
    EXPECT_EQ(media_hub_model_dir(paths, "org/model"), tmp / "data/models/media/hub/hub/models--org--model");
    EXPECT_EQ(media_local_model_dir(paths, "org/model"), tmp / "data/models/media/local/org--model");
    EXPECT_TRUE(fs::is_directory(tmp / "data/models/media"));

    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 0u);  // never downloaded
    create_dirs(media_hub_model_dir(paths, "org/model") / "blobs");
    write_file(media_hub_model_dir(paths, "org/model") / "blobs" / "a", std::string(1000, 'x'));
    create_dirs(media_local_model_dir(paths, "org/model"));
    write_file(media_local_model_dir(paths, "org/model") / "b", std::string(24, 'y'));
    // The hub and local copies are added together: 1000 + 24.
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 1024u);

    // A hub download's blobs are measured again whenever an entry comes or goes, and every time while
    // a download into them is unfinished (its file grows without the folder changing).
    const fs::path blobs = media_hub_model_dir(paths, "org/model") / "blobs";
    write_file(blobs / "c", std::string(1, 'c'));
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 1025u);
    fs::remove(blobs / "a");
    // Removing the 1000-byte blob leaves 1 byte in the hub folder and 24 in the local one.
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 25u);
    write_file(blobs / "d.incomplete", std::string(10, 'd'));
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 35u);
    append_file(blobs / "d.incomplete", std::string(10, 'd'));
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 45u);
    // The rename keeps the 20 bytes but ends the unfinished state. With the 2 bytes of notes.txt,
    // which lies outside blobs, the total is 1 + 20 + 2 + 24 = 47.
    fs::rename(blobs / "d.incomplete", blobs / "d");
    create_dirs(media_hub_model_dir(paths, "org/model") / "snapshots" / "main");
    write_file(media_hub_model_dir(paths, "org/model") / "snapshots" / "main" / "notes.txt", "12");
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 47u);
    fs::remove_all(media_hub_model_dir(paths, "org/model"));
    EXPECT_EQ(media_model_bytes(paths, "org/model", measures), 24u);

    // Models added from elsewhere: a file, a folder, a file that was deleted, one never recorded.
    write_file(tmp / "model.safetensors", std::string(300, 'z'));
    create_dirs(tmp / "pipeline" / "unet");
    write_file(tmp / "pipeline" / "unet" / "w", std::string(70, 'w'));
    write_file(tmp / "pipeline" / "model_index.json", "{}");
    // Raw string pieces are joined with the real temporary paths. The number under "local/odd" is
    // not a path and is dropped on reading, while "local/gone" stays listed although its file does
    // not exist, hence three entries.
    write_file(local_paths_file(paths), R"({"local/file": ")" + (tmp / "model.safetensors").string() +
                                            R"(", "local/dir": ")" + (tmp / "pipeline").string() +
                                            R"(", "local/gone": ")" + (tmp / "gone.ckpt").string() +
                                            R"(", "local/odd": 5})");
    EXPECT_EQ(read_local_paths(paths).size(), 3u);
    EXPECT_EQ(media_model_bytes(paths, "local/file", measures), 300u);
    // A folder is counted with its subfolders: 70 bytes in unet plus the 2 of "{}".
    EXPECT_EQ(media_model_bytes(paths, "local/dir", measures), 72u);
    EXPECT_EQ(media_model_bytes(paths, "local/gone", measures), 0u);
    EXPECT_EQ(media_model_bytes(paths, "local/odd", measures), 0u);
    EXPECT_EQ(media_model_bytes(paths, "local/never", measures), 0u);

    // A list that cannot be parsed reads as empty, so a model that measured 300 bytes a moment ago
    // now measures 0 and nothing is thrown.
    write_file(local_paths_file(paths), "not json");
    EXPECT_TRUE(read_local_paths(paths).empty());
    EXPECT_EQ(media_model_bytes(paths, "local/file", measures), 0u);
}

}  // namespace
}  // namespace corvane
