/*
 * Checks how models are rated against a computer's memory and graphics card, how a mixture model
 * is told from its name, and what the catalogue holds. The computers are made up by machine(), so
 * the ratings do not depend on the one running the tests. The same visible rows and computer go
 * through labels() and best_catalog_id, which ties each set of labels to its recommendation.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/local/catalog.hpp"
#include "core/local/fit.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

// Without vram_mb the card stays empty, and integrated then has no effect.
Hardware machine(uint64_t ram_mb, std::optional<uint64_t> vram_mb = std::nullopt, bool integrated = false) {
    Hardware hw;
    hw.ram_mb = ram_mb;
    if (vram_mb) hw.gpu = Gpu{"card", "nvidia", *vram_mb, integrated};
    return hw;
}

std::map<std::string, std::string> labels(const Hardware& hw) {
    std::map<std::string, std::string> out;
    for (const auto& row : visible_catalog()) out[row.id] = fit_label(row.size_bytes, row.active_b > 0, hw);
    return out;
}

TEST(Fit, CatalogueLabelsAndRecommendation) {
    struct Case {
        Hardware hw;
        std::vector<std::string> labels;  // in catalogue order
        std::optional<std::string> best;
    };
    // The pair 3614 and 3615 brackets a threshold: one more MiB on the card moves the first row
    // from "ram" to "gpu" and the recommendation from gemma4-12b to qwen3.5-4b. The integrated
    // card of 24576 MiB earns no "gpu", "split" or "moe" label.
    const Case cases[] = {
        {machine(16384), {"ram", "ram", "ram", "ram", "tight", "tight", "tight", "ram"}, "gemma4-12b"},
        {machine(8192), {"ram", "ram", "tight", "tight", "tight", "tight", "tight", "ram"}, "qwen3.5-4b"},
        {machine(16384, 7168), {"gpu", "gpu", "split", "split", "tight", "tight", "tight", "gpu"}, "gemma4-e4b"},
        {machine(32768, 24576), {"gpu", "gpu", "gpu", "gpu", "gpu", "moe", "gpu", "gpu"}, "qwen3.6-35b-a3b"},
        {machine(16384, 3614), {"ram", "ram", "ram", "ram", "tight", "tight", "tight", "ram"}, "gemma4-12b"},
        {machine(16384, 3615), {"gpu", "split", "split", "split", "tight", "tight", "tight", "gpu"}, "qwen3.5-4b"},
        {machine(32768, 24576, true), {"ram", "ram", "ram", "ram", "ram", "tight", "ram", "ram"}, "qwen3.8-27b"},
        {machine(0), {"tight", "tight", "tight", "tight", "tight", "tight", "tight", "tight"}, std::nullopt},
    };
    const auto rows = visible_catalog();
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& c : cases) {
        auto got = labels(c.hw);
        std::vector<std::string> ordered;
        // The map is sorted by id, so the labels are taken out again in row order to match the
        // lists above.
        for (const auto& row : rows) ordered.push_back(got[row.id]);
        EXPECT_EQ(ordered, c.labels) << c.hw.ram_mb;
        EXPECT_EQ(best_catalog_id(rows, c.hw), c.best) << c.hw.ram_mb;
    }
}

TEST(Fit, MixtureNames) {
    // An "a" with a size counts where a word begins, so "x_a22b" passes and "ba3b" below fails.
    // "gpt-oss-20b" has no such mark and still counts.
    for (const char* yes : {"Qwen3-30B-A3B-GGUF", "Mixtral-8x7B", "a3b-model", "x_a22b", "model a2.7b", "gpt-oss-20b"})
        EXPECT_TRUE(moe_by_name(yes)) << yes;
    for (const char* no : {"Llama-3.2-3B", "gemma-4-12b", "ba3b", "llama-2-7b"}) EXPECT_FALSE(moe_by_name(no)) << no;
}

TEST(ModelCatalogue, RowsAndLookups) {
    // Set before the catalogue is built, because the row addresses begin with it; its final slash
    // is not doubled in the expected address.
    ScopedEnv hub("MG_HUB_URL", "http://127.0.0.1:9/");
    const auto rows = model_catalog();
    ASSERT_EQ(rows.size(), 16u);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].hidden, i >= 8) << rows[i].id;
    EXPECT_EQ(rows[0].url, "http://127.0.0.1:9/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf");
    EXPECT_EQ(rows[7].picture_url, "");
    EXPECT_EQ(catalog_row_by_id("mistral-7b")->name, "Mistral 7B v0.3");
    EXPECT_EQ(catalog_row_by_file("Llama-3.2-3B-Instruct-Q4_K_M.gguf")->name, "Llama 3.2 3B");
    EXPECT_FALSE(catalog_row_by_file("qwen3.5-4b-q4_k_m.gguf"));  // exact comparison
    EXPECT_FALSE(catalog_row_by_file("google_gemma-3-12b-it-Q4_K_M.gguf"));
}

}  // namespace
}  // namespace corvane
