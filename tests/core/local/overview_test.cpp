/*
 * Builds the answer for the local models page from a faked computer and checks its runner state,
 * catalogue cards, installed models and downloads. The tests put files into a temporary data
 * folder and entries into an in-memory registry, then ask for the whole overview or for one part
 * of it. Progress comes from two places, the registry for a running download and the size of the
 * partial file for one that stopped, and the tests set the two apart to show which one wins. Model
 * headers are read in the background, so the test for them asks twice.
 */
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/local/catalog.hpp"
#include "core/local/fit.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/overview.hpp"
#include "core/local/state.hpp"
#include "support/eventually.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::GgufBuilder;

// The registry is an ordinary map that lookup searches afresh at each call, so a test can change
// an entry between two questions. The lambda holds this, so it must not outlive the fixture.
struct Overview : ::testing::Test {
    TempDir data;
    std::shared_ptr<LocalModelState> state = new_model_runner_state(AppPaths{data.path(), data.path()}, nullptr);
    std::map<std::string, DownloadState> registry;
    DownloadLookup lookup = [this](const std::string& key) -> std::optional<DownloadState> {
        auto it = registry.find(key);
        if (it == registry.end()) return std::nullopt;
        return it->second;
    };

    Overview() {
        // 16,777,216 kB / 1024 gives the 16,384 expected as ram_mb below.
        put_file(data / "proc/meminfo", "MemTotal: 16777216 kB\n");  // 16 GiB, no card
        HardwareSources sources;
        sources.proc_root = data / "proc";
        sources.sys_root = data / "sys";
        // Commands the hardware probe would run give no answer, so tools installed on the test
        // computer cannot change the result.
        sources.run = [](const auto&, const auto&, auto) { return std::nullopt; };
        state->hardware.set_sources(sources);
    }
    fs::path models() const { return models_dir(state->paths); }
    void running(const std::string& key, uint64_t completed) {
        registry[key] = DownloadState{key, "Downloading", completed, 9000, false, 5, "running", std::nullopt};
    }
};

TEST_F(Overview, DownloadStateOfOnePartialFile) {
    const fs::path partial = data / "Qwen3.5-4B-Q4_K_M.gguf.part";
    EXPECT_TRUE(hub_file_download_state(lookup, partial).is_null());
    put_file(partial, "");
    EXPECT_TRUE(hub_file_download_state(lookup, partial).is_null());  // empty: nothing to resume
    put_file(partial, std::string(1000, 'x'));
    // With no registry entry the file alone speaks: its 1000 bytes are the progress, the state is
    // paused and the total is not known, given as 0.
    EXPECT_EQ(hub_file_download_state(lookup, partial).dump(),
              R"({"completed":1000,"key":"Qwen3.5-4B-Q4_K_M.gguf.part","speed":0,"state":"paused","total":0})");

    put_file(partial, std::string(5000, 'x'));
    // The registry says 7000 but 5000 bytes are on disk. The failed download reports the 5000 that
    // are really there; once the state is running, the registry's 7000 counts.
    registry["Qwen3.5-4B-Q4_K_M.gguf.part"] =
        DownloadState{"Qwen3.5-4B-Q4_K_M.gguf.part", "Downloading", 7000, 9000, false, 12, "failed", "cut off"};
    EXPECT_EQ(hub_file_download_state(lookup, partial).dump(),
              R"({"completed":5000,"error":"cut off","key":"Qwen3.5-4B-Q4_K_M.gguf.part","speed":12,"state":"failed",)"
              R"("total":9000})");
    registry["Qwen3.5-4B-Q4_K_M.gguf.part"].state = "running";
    registry["Qwen3.5-4B-Q4_K_M.gguf.part"].error.reset();
    EXPECT_EQ(hub_file_download_state(lookup, partial)["completed"], 7000);
    EXPECT_TRUE(hub_file_download_state(lookup, partial)["error"].is_null());
}

TEST_F(Overview, ComputerWithoutRunnerOrModels) {
    const auto answer = local_models_overview(*state, OverviewSources{lookup, false});
    EXPECT_EQ(answer["runtime"].dump(),
              R"({"active":null,"download":null,"downloading":false,"failed":null,"installed":false,"path":")" +
                  (data / "runtime/llama/llama-server").string() + R"(","port":)" +
                  std::to_string(state->runner_port) + R"(,"running":false,"version":""})");
    EXPECT_EQ(answer["supported"], true);
    EXPECT_EQ(answer["installed"].size(), 0u);
    EXPECT_EQ(answer["downloading"].size(), 0u);
    EXPECT_EQ(answer["variants"].size(), 0u);
    EXPECT_EQ(answer["engine_parts"].size(), 0u);
    EXPECT_EQ(answer["hardware"]["ram_mb"], 16384);
    ASSERT_EQ(answer["components"].size(), 4u);
    EXPECT_EQ(answer["components"][0].begin().key(), "id");  // a record keeps its declared order

    std::string keys;
    for (const auto& [key, value] : answer.items()) keys += key + " ";
    // The whole set of top-level keys is compared, so adding or removing one must change this text
    // too.
    EXPECT_EQ(keys, "catalog components downloading engine_parts free_disk_bytes hardware installed runtime supported "
                    "variants ");
}

TEST_F(Overview, CatalogueCards) {
    const auto rows = visible_catalog();
    ASSERT_EQ(rows.size(), 8u);
    // Row 1 is installed, row 0 has only a partial file, row 2 is running and row 3 failed; the
    // other rows have nothing at this point.
    put_file(models() / rows[1].file, "model");
    put_file(models() / (rows[0].file + ".part"), std::string(1000, 'x'));  // after a restart: paused
    running(rows[2].file + ".part", 700);
    put_file(models() / (rows[2].file + ".part"), std::string(10, 'x'));
    registry[rows[3].file + ".part"] = DownloadState{rows[3].file + ".part", "D", 1, 2, false, 0, "failed", "x"};
    put_file(models() / (rows[3].file + ".part"), std::string(10, 'x'));

    const auto answer = local_models_overview(*state, OverviewSources{lookup, false});
    const auto& cards = answer["catalog"];
    ASSERT_EQ(cards.size(), rows.size());
    int best = 0;
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(cards[i]["id"], rows[i].id);
        EXPECT_EQ(cards[i]["sees_pictures"], i < 7);
        EXPECT_EQ(cards[i]["installed"], i == 1);
        EXPECT_FALSE(cards[i]["repo"].get<std::string>().empty());
        // The address must read hub address, "/", repo, "/resolve/", so the repo is found at the
        // hub address's length plus 1 for the slash.
        EXPECT_EQ(rows[i].url.find(cards[i]["repo"].get<std::string>() + "/resolve/"), model_hub_address().size() + 1);
        // The flag adds 0 or 1, so the sum counts the cards marked best. None is allowed, more
        // than one is not.
        best += cards[i]["best"].get<bool>();
    }
    EXPECT_LE(best, 1);
    EXPECT_EQ(cards[0]["download"]["state"], "paused");
    EXPECT_EQ(cards[0]["download"]["completed"], 1000);
    EXPECT_EQ(cards[2]["download"]["completed"], 700);
    EXPECT_TRUE(cards[4]["download"].is_null());
    EXPECT_EQ(answer["downloading"], nlohmann::ordered_json::array({rows[2].file}));  // not the failed or paused ones

    // The picture part's partial file is measured on its own: 3 bytes, reported without a registry
    // entry.
    put_file(image_part_partial_path(state->paths, rows[5].file), "xyz");
    EXPECT_EQ(catalog_card(rows[5], {}, state->hardware.probe(), std::nullopt, state->paths, lookup)
                  ["picture_download"]["completed"],
              3);
}

TEST_F(Overview, RunnerDownloadAndCurrentModel) {
    running("llama.part", 123);
    state->set_current_model(CurrentModel{"a.gguf", std::nullopt});
    const auto runtime = local_models_overview(*state, OverviewSources{lookup, true})["runtime"];
    EXPECT_EQ(runtime["active"], "a.gguf");
    EXPECT_EQ(runtime["running"], true);
    EXPECT_EQ(runtime["downloading"], true);
    // This record keeps its declared order and writes an absent error as null, while the paused
    // partial-file state above has sorted keys and leaves error out.
    EXPECT_EQ(runtime["download"].dump(),
              R"({"key":"llama.part","label":"Downloading","completed":123,"total":9000,"approx":false,"speed":5,)"
              R"("state":"running","error":null})");
}

TEST_F(Overview, InstalledModelEntries) {
    GgufBuilder()
        .text("general.architecture", "qwen3moe")
        .u32("qwen3moe.block_count", 48)
        .u32("qwen3moe.expert_count", 128)
        .u32("general.file_type", 15)
        .text("general.license", "apache-2.0")
        .write(models() / "Mixed-30B-A3B-Q4_K_M.gguf");
    put_file(models() / "broken.gguf", "not a model");
    // The picture part beside the model is what makes sees_images true below, although the model's
    // own header cannot be read.
    put_file(image_part_path(state->paths, "broken.gguf"), "picture part");

    // The first overview answers at once with what is known without reading the models; their
    // headers are read in the background, and the next overview has them.
    const auto first = local_models_overview(*state, OverviewSources{})["installed"];
    // Upper case sorts before lower case, so the "Mixed" model is entry 0 and "broken" is entry 1.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["arch"], "");
    EXPECT_EQ(first[0]["size_bytes"], fs::file_size(models() / "Mixed-30B-A3B-Q4_K_M.gguf"));
    // The metadata file is the sign that the background read has delivered; asking again earlier
    // could still give an empty arch.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(model_meta_path(state->paths, "Mixed-30B-A3B-Q4_K_M.gguf")); }));

    const auto installed = local_models_overview(*state, OverviewSources{})["installed"];
    ASSERT_EQ(installed.size(), 2u);
    const auto& mixed = installed[0];
    EXPECT_EQ(mixed["file"], "Mixed-30B-A3B-Q4_K_M.gguf");
    EXPECT_EQ(mixed["arch"], "qwen3moe");
    EXPECT_EQ(mixed["layers"], 48);
    EXPECT_EQ(mixed["quant"], "Q4_K_M");
    EXPECT_EQ(mixed["license"], "apache-2.0");
    EXPECT_EQ(mixed["mixture"], true);
    EXPECT_EQ(mixed["name"], "Mixed 30B A3B");
    EXPECT_EQ(mixed["sees_images"], false);
    EXPECT_EQ(mixed["can_see_images"], false);

    const auto& broken = installed[1];
    EXPECT_EQ(broken["arch"], "");
    EXPECT_EQ(broken["layers"], 0);
    EXPECT_EQ(broken["quant"], "");
    EXPECT_EQ(broken["has_template"], false);
    EXPECT_EQ(broken["mixture"], false);
    EXPECT_EQ(broken["sees_images"], true);
    // "not a model" is 11 bytes long, and the fit is worked out from that size even with no
    // readable header.
    EXPECT_EQ(broken["size_bytes"], 11);
    EXPECT_EQ(broken["fit"], fit_label(11, false, state->hardware.probe()));
}

}  // namespace
}  // namespace corvane
