/*
 * Writes the starter workflow files into a fresh temporary data directory and checks two things: a
 * second write leaves existing files alone and restores missing ones, and the listing turns the
 * folder into sorted names with their placeholders and descriptions. What the calls share is the
 * workflows folder on disk, which does not exist until write_default_workflows has run.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/media/workflows.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(MediaWorkflows, StarterFilesAreWrittenOnlyWhenMissing) {
    TempDir dir;
    const AppPaths paths{dir / "account", dir / "data"};
    write_default_workflows(paths);
    const fs::path folder = dir / "data" / "workflows";
    // The exact byte counts pin the starter texts: adding or removing even one character there
    // needs a new number here.
    EXPECT_EQ(fs::file_size(folder / "image.json"), 958u);
    EXPECT_EQ(fs::file_size(folder / "music.json"), 1535u);
    EXPECT_EQ(fs::file_size(folder / "README.md"), 745u);
    EXPECT_TRUE(read_file(folder / "image.json").starts_with("{\n  \"_description\": \"Text to image, SDXL/SD1.5"));
    EXPECT_TRUE(read_file(folder / "image.json").ends_with("\"images\": [\"8\", 0]}}\n}"));

    write_file(folder / "image.json", "");  // edited, even emptied: kept
    fs::remove(folder / "music.json");      // deleted: back at the next start
    write_default_workflows(paths);
    EXPECT_EQ(read_file(folder / "image.json"), "");
    EXPECT_EQ(read_file(folder / "music.json"), starter_music_workflow());
}

TEST(MediaWorkflows, Listing) {
    TempDir dir;
    const AppPaths paths{dir / "account", dir / "data"};
    EXPECT_TRUE(list_comfy_workflows(paths).empty());  // no folder yet
    write_default_workflows(paths);
    const fs::path folder = dir / "data" / "workflows";
    // Blanks inside the braces do not count and a repeated placeholder is listed once, so both
    // mentions together give just "prompt".
    write_file(folder / "b-video.json", R"({"_description": "Clips", "1": {"text": "{{ prompt }} and {{prompt}}"}})");
    // From here on only cut.json gets listed: the extension must be lower case with a name before
    // it, the bytes must be valid UTF-8, and a folder does not count.
    write_file(folder / "IMAGE.JSON", "{}");
    write_file(folder / ".json", "{}");
    write_file(folder / "bad.json", std::string("{\"x\": \"\xff\"}"));
    // Not JSON, yet listed: the unclosed "{{ c" is dropped, which leaves a and b.
    write_file(folder / "cut.json", "{{ a }} {{b}} {{ c");
    create_dirs(folder / "folder.json");

    const auto listed = list_comfy_workflows(paths);
    std::vector<std::string> names;
    for (const auto& w : listed) names.push_back(w.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b-video", "cut", "image", "music"}));
    EXPECT_EQ(listed[0], (WorkflowInfo{"b-video", {"prompt"}, "Clips"}));
    EXPECT_EQ(listed[1].placeholders, (std::vector<std::string>{"a", "b"}));
    // The starter files hold bare placeholders: not JSON before filling, so no description.
    EXPECT_EQ(listed[2], (WorkflowInfo{"image", {"seed", "steps", "cfg", "ckpt", "width", "height", "prompt", "negative"}, ""}));
    EXPECT_EQ(listed[3].placeholders, (std::vector<std::string>{"tags", "lyrics", "seconds", "seed", "steps"}));
    EXPECT_EQ(workflow_info_to_json(listed[0]).dump(),
              R"({"name":"b-video","placeholders":["prompt"],"description":"Clips"})");
}

}  // namespace
}  // namespace corvane
