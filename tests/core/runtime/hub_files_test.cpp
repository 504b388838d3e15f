/*
 * Checks functions that build hub addresses and judge the names and sizes in a repository's JSON
 * listing, all without a server. For the picture part, one function filters the listing to
 * candidates and another picks one of them by its format.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/runtime/hub_files.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(HubFiles, NamesAddressesAndSizes) {
    for (const char* bad : {"owner", "../x", "owner/../x", ""}) EXPECT_FALSE(is_hub_repo_name(bad)) << bad;
    EXPECT_TRUE(is_hub_repo_name("org/Model-GGUF"));
    EXPECT_EQ(hub_tree_address("http://h", "org/m"), "http://h/api/models/org/m/tree/main?recursive=true");
    EXPECT_EQ(hub_file_address("http://h", "org/m", "Q8_0/m-00001-of-00002.gguf"),
              "http://h/org/m/resolve/main/Q8_0/m-00001-of-00002.gguf");

    // A valid plain size wins over the one under "lfs". A negative size counts as absent, so -1
    // falls back to 7, and a fraction with no fallback gives 0.
    EXPECT_EQ(hub_entry_size(json{{"size", 5}, {"lfs", {{"size", 9}}}}), 5u);
    EXPECT_EQ(hub_entry_size(json{{"lfs", {{"size", 123}}}}), 123u);
    EXPECT_EQ(hub_entry_size(json{{"size", -1}, {"lfs", {{"size", 7}}}}), 7u);
    EXPECT_EQ(hub_entry_size(json{{"size", 1.5}}), 0u);
    EXPECT_EQ(hub_entry_size(json{{"path", "x.gguf"}}), 0u);
    EXPECT_EQ(hub_entry_size(json(3)), 0u);

    // Only a string path at the root with a lowercase ".gguf" ending counts.
    EXPECT_EQ(root_gguf_name(json{{"path", "m.gguf"}}), "m.gguf");
    for (const json& entry : {json{{"path", "Q4/m.gguf"}}, json{{"path", "M.GGUF"}}, json{{"path", 3}}, json("m.gguf")})
        EXPECT_EQ(root_gguf_name(entry), std::nullopt) << entry.dump();

    for (const char* name : {"imatrix.gguf", "Model.imatrix.gguf", "mtp-Model.gguf", "MMPROJ-f16.gguf"})
        EXPECT_FALSE(is_offered_gguf_name(name)) << name;
    EXPECT_TRUE(is_offered_gguf_name("Model-Q4_K_M.gguf"));

    // Only the last path component is judged, so a folder called mmproj-dir does no harm.
    EXPECT_TRUE(is_main_gguf_name("mmproj-dir/model.gguf"));
    EXPECT_FALSE(is_main_gguf_name("dir/mmproj-model.gguf"));
    EXPECT_FALSE(is_main_gguf_name("dir/model.GGUF"));
}

TEST(HubFiles, ThePicturePartPrefersF16ThenBf16ThenQ8) {
    json tree = json::array({json{{"path", "Model-Q4_K_M.gguf"}}, json{{"path", "mmproj-Q8_0.gguf"}},
                             json{{"path", "sub/mmproj-F16.gguf"}}, json{{"path", "MMPROJ-BF16.gguf"}},
                             json{{"path", "mmproj-F16.gguf"}}});
    // Candidates keep the listing's order and spelling; the prefix matches in either case, and the
    // file in the subfolder is left out.
    EXPECT_EQ(picture_part_candidates(tree),
              (std::vector<std::string>{"mmproj-Q8_0.gguf", "MMPROJ-BF16.gguf", "mmproj-F16.gguf"}));
    EXPECT_EQ(picture_part_candidates(json::object()), std::vector<std::string>{});

    using Names = std::vector<std::string>;
    struct Case {
        Names candidates;
        std::optional<std::string> chosen;
    };
    // "BF16" contains "F16", so a plain search for "F16" would take the first name of the second
    // row. With no known format the first candidate is taken.
    for (const Case& c : std::vector<Case>{
             {{"mmproj-Q8_0.gguf", "mmproj-F16.gguf"}, "mmproj-F16.gguf"},
             {{"mmproj-BF16.gguf", "mmproj-F16.gguf"}, "mmproj-F16.gguf"},
             {{"mmproj-BF16.gguf", "mmproj-Q8_0.gguf"}, "mmproj-BF16.gguf"},
             {{"mmproj-Q4.gguf", "mmproj-q8_0.gguf"}, "mmproj-q8_0.gguf"},
             {{"mmproj-Q4.gguf", "mmproj-Q5.gguf"}, "mmproj-Q4.gguf"},
             {{}, std::nullopt},
         })
        EXPECT_EQ(choose_picture_part(c.candidates), c.chosen);
}

}  // namespace
}  // namespace corvane
