/*
 * Checks the forecast shown before a training run: whether the computer can do it, on which
 * device, how long it takes and how much disk it needs. Made-up hardware and a model size go into
 * estimate_training, and the tests compare the fields it returns, including the refusal sentences
 * word for word. The last test covers the step before that, finding the parameter count from the
 * catalogue or from the size of a model file, with real files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "core/training/estimate.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

Hardware processor(uint64_t ram_mb) {
    Hardware h;
    h.ram_mb = ram_mb;
    return h;
}

// Main memory is fixed at 32000 MB, so rows with a card differ only in the card's kind, its memory
// and whether it is integrated.
Hardware card(std::string kind, uint64_t vram_mb, bool integrated = false) {
    Hardware h = processor(32000);
    h.gpu = Gpu{"Card", std::move(kind), vram_mb, integrated};
    return h;
}

std::vector<std::string> smaller_ids(const TrainingEstimate& e) {
    std::vector<std::string> ids;
    for (const SmallerModel& m : e.smaller) ids.push_back(m.id);
    return ids;
}

// Steps are lessons times epochs divided by 8, rounded up and at least 1: 100 lessons at 3 epochs
// give 37.5, so 38, and 10 lessons at 0.5 give 0.625, so 1. Without a given epoch count it is 3
// below 200 lessons, 2 below 2000 and 1 from there. The rank changes from 8 to 16 at 100 lessons.
TEST(TrainingEstimates, PassesStepsAndRankFollowTheLessonCount) {
    struct Case {
        uint64_t lessons;
        std::optional<double> epochs;
        double epochs_used, steps;
        uint32_t rank;
    } cases[] = {
        {0, std::nullopt, 3.0, 1, 8},      {99, std::nullopt, 3.0, 38, 8},   {100, std::nullopt, 3.0, 38, 16},
        {199, std::nullopt, 3.0, 75, 16},  {200, std::nullopt, 2.0, 50, 16}, {1999, std::nullopt, 2.0, 500, 16},
        {2000, std::nullopt, 1.0, 250, 16}, {10, 0.5, 0.5, 1, 8},            {100, 2.0, 2.0, 25, 16},
    };
    for (const Case& c : cases) {
        const TrainingEstimate e = estimate_training(0.5f, "M", processor(16000), c.lessons, c.epochs, 0);
        EXPECT_EQ(e.epochs, c.epochs_used) << c.lessons;
        EXPECT_EQ(e.steps, c.steps) << c.lessons;
        EXPECT_EQ(e.rank, c.rank) << c.lessons;
        EXPECT_EQ(e.lr, 0.0002);
    }
}

// Only an NVIDIA card counts as a training device; with an AMD or other card the processor rules
// apply. There the size limit comes first: 1.6 billion parameters are refused even with 64000 MB
// of memory. The memory a computer has is rounded down in the text, so 8000 MB reads as 7 GB and
// 1999 MB as 1 GB.
TEST(TrainingEstimates, VerdictsOnTheProcessorAndOnACard) {
    struct Case {
        float params;
        Hardware hardware;
        uint64_t lessons;
        bool ok;
        std::string device;
        double minutes;
        std::string reason;
    } cases[] = {
        {1.5f, processor(16000), 100, true, "processor", 24, ""},
        {1.5f, processor(8750), 100, true, "processor", 24, ""},
        {1.5f, processor(8000), 100, false, "processor", 0,
         "Training M on the processor needs about 8 GB of memory; this computer has 7 GB."},
        {1.6f, processor(64000), 100, false, "processor", 0,
         "Without an NVIDIA graphics card, training works for small models (about 1.5 billion parameters or less). M is "
         "about 1.6 billion."},
        {8, card("amd", 24000), 100, false, "processor", 0,
         "Without an NVIDIA graphics card, training works for small models (about 1.5 billion parameters or less). M is "
         "about 8.0 billion."},
        {0.1f, card("other", 2000, true), 100, true, "processor", 4, ""},
        {8, card("nvidia", 6144), 500, false, "graphics card", 0,
         "M needs about 7 GB of graphics memory to train; this card has 6 GB. Start from a smaller model."},
        {8, card("nvidia", 8192), 500, true, "graphics card", 10, ""},
        {0, processor(2000), 100, true, "processor", 4, ""},
        {0, processor(1999), 100, false, "processor", 0,
         "Training M on the processor needs about 1 GB of memory; this computer has 1 GB."},
        {0, card("nvidia", 1500), 100, true, "graphics card", 1, ""},
    };
    for (const Case& c : cases) {
        const TrainingEstimate e = estimate_training(c.params, "M", c.hardware, c.lessons, std::nullopt, 5);
        EXPECT_EQ(e.ok, c.ok) << c.reason;
        EXPECT_EQ(e.device, c.device) << c.params;
        EXPECT_EQ(e.minutes, c.minutes) << c.params;
        EXPECT_EQ(e.reason, c.reason) << c.params;
        // The free disk space is passed through as given and does not affect the verdict in these
        // rows.
        EXPECT_EQ(e.free_disk_bytes, 5u);
    }
    // An unknown size, given as 0, asks for no disk space. Otherwise it is 3.2 GB per billion
    // parameters: 1.5 times 3.2 is 4.8 GB.
    EXPECT_EQ(estimate_training(0, "M", processor(4000), 1, std::nullopt, 0).disk_needed_bytes, 0u);
    EXPECT_EQ(estimate_training(1.5f, "M", processor(4000), 1, std::nullopt, 0).disk_needed_bytes, 4'800'000'000u);
}

TEST(TrainingEstimates, SmallerCatalogueModelsAndTheWrittenForm) {
    // Without an NVIDIA card only the small rows; with one every offered row below the start.
    EXPECT_EQ(smaller_ids(estimate_training(8, "M", processor(64000), 100, std::nullopt, 0)),
              (std::vector<std::string>{"qwen2.5-0.5b"}));
    EXPECT_EQ(smaller_ids(estimate_training(8, "M", card("nvidia", 4000), 100, std::nullopt, 0)),
              (std::vector<std::string>{"qwen3.5-4b", "gemma4-e4b", "qwen2.5-0.5b"}));
    // Only models strictly smaller than the start are listed. A start of 4 billion drops both 4
    // billion rows, and the start of 0.5 below leaves nothing.
    EXPECT_EQ(smaller_ids(estimate_training(4, "M", card("nvidia", 4000), 100, std::nullopt, 0)),
              (std::vector<std::string>{"qwen2.5-0.5b"}));
    EXPECT_TRUE(smaller_ids(estimate_training(0.5f, "M", card("nvidia", 4000), 100, std::nullopt, 0)).empty());

    // The text is compared whole, with keys in the alphabetical order that nlohmann::json keeps.
    // The size is a float, so 7.6 is written as 7.599999904632568, and the disk figure comes from
    // that value: times 3.2 billion and cut to a whole number, 24319999694.
    const TrainingEstimate e = estimate_training(7.6f, "M", card("nvidia", 16000), 100, std::nullopt, 9);
    EXPECT_EQ(training_estimate_to_json(e).dump(),
              R"({"device":"graphics card","disk_needed_bytes":24319999694,"epochs":3.0,"free_disk_bytes":9,)"
              R"("lr":0.0002,"minutes":3.0,"ok":true,"params_b":7.599999904632568,"rank":16,"reason":"",)"
              R"("smaller":[{"id":"qwen3.5-4b","name":"Qwen 3.5 4B","params_b":4.0},)"
              R"({"id":"gemma4-e4b","name":"Gemma 4 E4B","params_b":4.0},)"
              R"({"id":"qwen2.5-0.5b","name":"Qwen 2.5 0.5B","params_b":0.5}],"steps":38.0})");
}

// For a file outside the catalogue the count is its size divided by the bytes per parameter of its
// type label: 2'140'000'000 bytes at 1.07 are 2 billion. An empty label counts as 0.6.
TEST(TrainingEstimates, ParametersComeFromTheCatalogueOrTheFileSize) {
    struct Case {
        std::string label;
        double bytes_per_parameter;
    } cases[] = {{"Q4_K_M", 0.6}, {"Q3_K_M", 0.6}, {"Q2_K", 0.6}, {"Q5_K_S", 0.72}, {"Q6_K", 0.85},
                 {"Q8_0", 1.07},  {"F16", 2.0},    {"BF16", 2.0}, {"F32", 4.0},     {"", 0.6}};
    for (const Case& c : cases) {
        ModelMeta meta;
        meta.header = GgufMeta{};
        meta.header->file_type = c.label;
        EXPECT_EQ(training_model_params("mine.gguf", meta, 2'140'000'000),
                  static_cast<float>(2'140'000'000 / c.bytes_per_parameter / 1e9))
            << c.label;
    }
    // Without a header the 0.6 applies as well: 600'000'000 / 0.6 is 1 billion.
    EXPECT_EQ(training_model_params("mine.gguf", ModelMeta{}, 600'000'000), 1.0f);
    // A catalogue name settles the count, whatever the size: this file is said to have one byte
    // and still gives 1.5.
    EXPECT_EQ(training_model_params("qwen2.5-1.5b-instruct-q4_k_m.gguf", ModelMeta{}, 1), 1.5f);

    TempDir dir;
    const AppPaths paths{dir.path() / "account", dir.path() / "data"};
    std::string file = test::GgufBuilder().text("general.architecture", "llama").u32("general.file_type", 7).bytes();
    // Zeros after the header bring the file to a known size. The label read from it has to stand
    // for 1.07 bytes per parameter, so 1'070'000 bytes are a million parameters, or 0.001 billion.
    file.resize(1'070'000, '\0');
    write_file(models_dir(paths) / "mine.gguf", file);
    EXPECT_FLOAT_EQ(training_model_params(paths, "mine.gguf"), 0.001f);
    // A missing file gives 0, the unknown size, and no exception.
    EXPECT_EQ(training_model_params(paths, "absent.gguf"), 0.0f);
    // The same bytes gave 0.001 inside the models folder, so the 0 below comes from the path
    // leading out of it and not from an unreadable file.
    write_file(dir.path() / "outside.gguf", file);
    EXPECT_EQ(training_model_params(paths, "../../outside.gguf"), 0.0f);
    // No metadata file may appear beside a model outside the folder either. The check is repeated
    // after check_training, which takes the same file name by another way.
    EXPECT_FALSE(fs::exists(dir.path() / "outside.gguf.meta.json"));
    EXPECT_EQ(check_training(paths, processor(4000), "../../outside.gguf", 10, std::nullopt).params_b, 0.0);
    EXPECT_FALSE(fs::exists(dir.path() / "outside.gguf.meta.json"));
}

}  // namespace
}  // namespace corvane
