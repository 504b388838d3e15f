/*
 * Checks the built-in media models, the rows made from models a person adds, and the functions
 * that judge a model: gating, file patterns, fit on a card and in memory, and how it takes
 * pictures. Each test builds its input in place and compares returned values, with no server or
 * folder set up. Rows are reached by position, so the id order asserted in the first test is what
 * gives the later indexes their meaning.
 */
#include <gtest/gtest.h>

#include "core/runtime/catalog.hpp"

namespace corvane {
namespace {

// The defaults let a test name just the fields it is about; an empty license and sizes of 0 bring
// out the values the catalog fills in by itself.
CustomMedia added(std::string repo, std::string kind, std::string label = "Mine", std::string license = "",
                  float size = 0, float part = 0, bool gated = false) {
    return CustomMedia{std::move(repo), std::move(kind), std::move(label), std::move(license), size, part, gated};
}

TEST(MediaCatalog, BuiltInRows) {
    const auto& rows = builtin_media_catalog();
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // The whole list is compared in order, so a row inserted in the middle fails here and also
    // shifts the fixed indexes 5, 6, 10 and 12 used below.
    EXPECT_EQ(ids, (std::vector<std::string>{"z-image-turbo", "flux2-klein-4b", "flux3-klein", "qwen-image-21-turbo",
                                             "flux2-klein-9b", "sdxl", "sd15", "wan22-5b", "wan-1.3b", "ace-step-15",
                                             "musicgen-small", "flux-schnell", "ltx-video", "musicgen-medium"}));
    const MediaModel& sd15 = rows[6];
    EXPECT_EQ(sd15.repo, "stable-diffusion-v1-5/stable-diffusion-v1-5");
    EXPECT_TRUE(sd15.cpu_ok && sd15.commercial && sd15.fp16_variant && !sd15.legacy);
    EXPECT_EQ(sd15.files.size(), 12u);
    EXPECT_EQ(sd15.part_gb, 1.7f);
    const MediaModel& ltx = rows[12];
    EXPECT_EQ(ltx.size_gb, 0.0f);
    EXPECT_EQ(ltx.files, std::vector<std::string>{"none"});
    EXPECT_TRUE(ltx.legacy);
    EXPECT_EQ(rows[10].files, (std::vector<std::string>{"*.json", "model.safetensors", "spiece.model"}));
    int gated = 0;
    // The result counts as 0 or 1, so the sum is the number of gated rows.
    for (const auto& r : rows) gated += media_gated(r);
    EXPECT_EQ(gated, 2);  // flux3-klein and flux2-klein-9b
    EXPECT_EQ(media_catalog_entries({}), rows);
}

TEST(MediaCatalog, AddedModels) {
    const auto entries = media_catalog_entries({
        added("org/vid", "Video"),
        added("org/none", "", "None", "MIT", 4.5f, 0, true),
        added("stabilityai/stable-diffusion-xl-base-1.0", "image", "Copy of SDXL"),
        added("org/music", "music", "First", "", 1, 2),
        added("org/music", "music", "Second"),
        added("local/my-model", "video", "Local", "Your own copy", 2, 1, true),
    });
    // Six models go in and four rows come out: the SDXL repo is already built in and org/music is
    // given twice, so 14 + 6 - 2 = 18. Added rows follow the built-in ones in the order given, at
    // 14 to 17.
    ASSERT_EQ(entries.size(), 14u + 4u);
    const MediaModel& vid = entries[14];
    EXPECT_EQ(vid.id, "hf:org/vid");
    EXPECT_EQ(vid.kind, "image");  // the kind is compared exactly
    EXPECT_EQ(vid.license, "see its page");
    EXPECT_EQ(vid.blurb, "Added from the Hugging Face library (org/vid).");
    EXPECT_EQ(vid.files, standard_pipeline_patterns());
    EXPECT_FALSE(vid.cpu_ok || vid.commercial || vid.fp16_variant || vid.legacy);
    const MediaModel& none = entries[15];
    EXPECT_EQ(none.kind, "image");
    EXPECT_EQ(none.blurb,
              "Added from the Hugging Face library (org/none). Its maker asks you to accept its terms on Hugging Face "
              "first.");
    EXPECT_TRUE(media_gated(none));
    // With only a size of 4.5 given, the total and the largest part both take that value.
    EXPECT_EQ((std::tuple{none.size_gb, none.total_gb, none.part_gb}), (std::tuple{4.5f, 4.5f, 4.5f}));
    const MediaModel& music = entries[16];
    // Of two entries for one repo the first wins, and a part size that is given, here 2, is kept
    // even above the size of 1.
    EXPECT_EQ((std::tuple{music.label, music.kind, music.part_gb}), (std::tuple{"First", "music", 2.0f}));
    const MediaModel& local = entries[17];
    EXPECT_EQ(local.id, "hf:local/my-model");
    // This entry was added with gated set, yet the text for a local copy has no sentence about
    // accepting terms.
    EXPECT_EQ(local.blurb,
              "Added from a file or folder on this computer. It stays where it is; the app never copies or deletes it.");
    EXPECT_EQ(entries[5].label, "Stable Diffusion XL");  // the built-in row keeps its own
}

TEST(MediaCatalog, FilePatterns) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    } cases[] = {
        {"vae/*", "vae/diffusion_pytorch_model.safetensors", true},
        {"vae/*", "vae/sub/deeper/file.bin", true},
        {"vae/*", "vae", false},
        {"vae/*", "vae2/x", false},
        {"model_index.json", "model_index.json", true},
        {"model_index.json", "sub/model_index.json", false},
        {"*.json", "config.json", false},  // the program's own matching knows no other wildcard
    };
    for (const Case& c : cases) EXPECT_EQ(file_pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

TEST(MediaCatalog, FitOnThisComputer) {
    auto model = [](const char* kind, float total, float part, bool cpu_ok = false) {
        MediaModel m;
        m.kind = kind;
        m.total_gb = total;
        m.part_gb = part;
        m.cpu_ok = cpu_ok;
        return m;
    };
    // An empty card means no graphics card. In the table, an image model of 10 in total with a
    // part of 8 does not fit a card of 3, so it runs from memory at 24 but is tight at 23. Without
    // cpu_ok even 64 of memory does not help.
    struct Case {
        MediaModel model;
        std::optional<float> card;
        float ram;
        std::string fit;
    } cases[] = {
        {model("image", 9, 6), 12.0f, 32, "gpu"},
        {model("video", 9, 6), 12.0f, 32, "gpu"},  // 12 >= 9 + 3, just
        {model("image", 12, 8), 12.0f, 32, "offload"},
        {model("video", 16, 10), 12.0f, 32, "split"},
        {model("image", 12, 8), 12.0f, 15, "tight"},  // the part fits, memory does not: never split
        {model("image", 5, 3, true), 12.0f, 15, "gpu"},
        {model("image", 10, 8, true), 3.0f, 24, "ram"},
        {model("image", 10, 8, true), 3.0f, 23, "tight"},
        {model("image", 2.7f, 1.7f, true), std::nullopt, 9.5f, "ram"},
        {model("image", 2.7f, 1.7f, false), std::nullopt, 64, "tight"},
    };
    // A missing card prints as -1 in the failure text.
    for (const Case& c : cases)
        EXPECT_EQ(media_fit(c.model, c.card, c.ram), c.fit)
            << c.model.kind << " " << c.model.total_gb << " " << c.card.value_or(-1) << " " << c.ram;
}

TEST(MediaCatalog, PicturesHearingAndVoices) {
    MediaModel m;
    m.kind = "image";
    for (const auto& [repo, mark] : std::vector<std::pair<std::string, std::string>>{
             {"black-forest-labs/FLUX.2-klein-4B", "edits"}, {"Qwen/Qwen-Image-2.1-Turbo", "edits"},
             {"black-forest-labs/flux-3-image-klein", "edits"}, {"black-forest-labs/flux.2-klein", "redraws"},
             {"stabilityai/sdxl", "redraws"}}) {
        m.repo = repo;
        EXPECT_EQ(media_pictures(m), mark) << repo;
    }
    // The repo is still the last one from the loop, which gave "redraws"; changing the kind alone
    // empties the mark.
    m.kind = "video";
    EXPECT_EQ(media_pictures(m), "");

    ASSERT_EQ(hearing_sizes().size(), 5u);
    // Ids and labels are C strings, so they need the STREQ form; EXPECT_EQ would compare pointers.
    EXPECT_STREQ(hearing_sizes()[4].id, "large-v3");
    // The lookup wants the whole id: "large" does not find "large-v3" and gives null.
    EXPECT_EQ(find_hearing_size("large"), nullptr);
    EXPECT_EQ(find_hearing_size("small")->gigabytes, 0.5f);
    ASSERT_EQ(kokoro_voices().size(), 27u);
    EXPECT_STREQ(kokoro_voices()[0].id, "af_heart");
    EXPECT_STREQ(kokoro_voices()[0].label, "Heart (American, female)");
    EXPECT_STREQ(kokoro_voices()[26].label, "Fable (British, male)");
}

}  // namespace
}  // namespace corvane
