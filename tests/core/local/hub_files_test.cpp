/*
 * Checks how a model repository's file tree becomes a list of models to offer. The first tests
 * cover the single steps: names, addresses, sizes, and the choice of the picture part that goes
 * with a model. The listing tests then run hub_listing on a whole tree, where pieces of split
 * models are joined, unsuitable entries dropped and the rest sorted by size. Each listing also
 * depends on the hardware in the context and on the files in the models folder, which the test
 * changes between calls.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/hub_files.hpp"
#include "core/runtime/copies.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(HubFiles, NamesAddressesAndSizes) {
    // A name needs an owner and a model, and ".." is refused as a part because the name is later
    // put into an address path.
    for (const char* bad : {"owner", "../x", "owner/../x", ""}) EXPECT_FALSE(is_hub_repo_name(bad)) << bad;
    EXPECT_TRUE(is_hub_repo_name("org/Model-GGUF"));
    EXPECT_EQ(hub_tree_address("http://h", "org/m"), "http://h/api/models/org/m/tree/main?recursive=true");
    EXPECT_EQ(hub_file_address("http://h", "org/m", "Q8_0/m-00001-of-00002.gguf"),
              "http://h/org/m/resolve/main/Q8_0/m-00001-of-00002.gguf");

    // The entry's own size wins over the one under "lfs". That one is used when the first is
    // absent or negative; a fraction, no size at all or an entry that is no object gives 0.
    EXPECT_EQ(hub_entry_size(json{{"size", 5}, {"lfs", {{"size", 9}}}}), 5u);
    EXPECT_EQ(hub_entry_size(json{{"lfs", {{"size", 123}}}}), 123u);
    EXPECT_EQ(hub_entry_size(json{{"size", -1}, {"lfs", {{"size", 7}}}}), 7u);
    EXPECT_EQ(hub_entry_size(json{{"size", 1.5}}), 0u);
    EXPECT_EQ(hub_entry_size(json{{"path", "x.gguf"}}), 0u);
    EXPECT_EQ(hub_entry_size(json(3)), 0u);

    EXPECT_EQ(root_gguf_name(json{{"path", "m.gguf"}}), "m.gguf");
    // Refused in turn: a file in a folder, an ending in capitals, a path that is no string, and an
    // entry that is no object.
    for (const json& entry : {json{{"path", "Q4/m.gguf"}}, json{{"path", "M.GGUF"}}, json{{"path", 3}}, json("m.gguf")})
        EXPECT_EQ(root_gguf_name(entry), std::nullopt) << entry.dump();

    for (const char* name : {"imatrix.gguf", "Model.imatrix.gguf", "mtp-Model.gguf", "MMPROJ-f16.gguf"})
        EXPECT_FALSE(is_offered_gguf_name(name)) << name;
    EXPECT_TRUE(is_offered_gguf_name("Model-Q4_K_M.gguf"));

    // The prefix is looked for in the last part of the path, so a folder called "mmproj-dir" does
    // not rule out the model inside it.
    EXPECT_TRUE(is_main_gguf_name("mmproj-dir/model.gguf"));
    EXPECT_FALSE(is_main_gguf_name("dir/mmproj-model.gguf"));
    EXPECT_FALSE(is_main_gguf_name("dir/model.GGUF"));
}

TEST(HubFiles, ThePicturePartPrefersF16ThenBf16ThenQ8) {
    json tree = json::array({json{{"path", "Model-Q4_K_M.gguf"}}, json{{"path", "mmproj-Q8_0.gguf"}},
                             json{{"path", "sub/mmproj-F16.gguf"}}, json{{"path", "MMPROJ-BF16.gguf"}},
                             json{{"path", "mmproj-F16.gguf"}}});
    // The candidates keep the order and spelling of the tree. The prefix matches in either case,
    // and the F16 file in "sub" is left out because it is not at the top level.
    EXPECT_EQ(picture_part_candidates(tree),
              (std::vector<std::string>{"mmproj-Q8_0.gguf", "MMPROJ-BF16.gguf", "mmproj-F16.gguf"}));
    EXPECT_EQ(picture_part_candidates(json::object()), std::vector<std::string>{});

    using Names = std::vector<std::string>;
    struct Case {
        Names candidates;
        std::optional<std::string> chosen;
    };
    // The preference goes by type and not by position, and ignores case, as "mmproj-q8_0.gguf"
    // shows. When no preferred type is present the first candidate is taken, so Q4 comes out
    // before Q5; no candidates give no choice.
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

// A listing context over a temporary models folder, on a computer with 16 GiB of memory and a
// dedicated 8 GiB card.
struct Listing {
    // Owned here so that the folder lasts as long as the context whose data_dir names it.
    TempDir dir;
    HubListingContext context;
    Listing() {
        context.hub = "http://h";
        context.repo = "org/Model-GGUF";
        context.hardware.ram_mb = 16384;
        context.hardware.gpu = Gpu{"card", "amd", 8192, false};
        context.paths.data_dir = dir.path();
    }
    // The context is read at each call, so a test can change the repository or the models folder
    // and list again.
    std::vector<json> list(const json& tree) { return hub_listing(tree, context); }
    static json entry(const std::string& path, uint64_t size) { return json{{"path", path}, {"size", size}}; }
};

TEST(HubListing, SingleFilesAndSplitModelsSmallestFirst) {
    Listing l;
    const uint64_t gib = 1ull << 30;
    // Each entry that must vanish has a size or name that would show in the result if it were
    // kept. Folder B comes before A in the tree, so that the listing cannot get A's pieces merely
    // by taking the first ones it meets.
    const json tree = json::array({
        Listing::entry("Model-Q8_0.gguf", 8 * gib),
        Listing::entry("Model-Q4_K_M.gguf", 4 * gib),
        Listing::entry("mmproj-Model-f16.gguf", 100),
        Listing::entry("imatrix.gguf", 1),
        Listing::entry("mtp-Model.gguf", 1),
        Listing::entry("Q4_K_M/Model-Q4_K_M.gguf", 1),  // a single file in a folder
        Listing::entry("Q8_0/Model-Q8_0-00002-of-00002.gguf", 3 * gib),
        Listing::entry("Q8_0/Model-Q8_0-00001-of-00002.gguf", 5 * gib),
        Listing::entry("B/Big-00001-of-00002.gguf", 1),  // taken after the same names in folder A
        Listing::entry("B/Big-00002-of-00002.gguf", 1),
        Listing::entry("A/Big-00001-of-00002.gguf", 10),
        Listing::entry("A/Big-00002-of-00002.gguf", 10),
        Listing::entry("Half-00002-of-00002.gguf", 1),   // piece 1 missing
        Listing::entry("Twice-00001-of-00002.gguf", 1),  // piece 1 listed twice
        Listing::entry("Twice-00001-of-00002.gguf", 1),
        json{{"path", "Lfs.gguf"}, {"lfs", {{"size", 123}}}},
        json{{"path", "None.gguf"}},
        json{{"path", 3}},
        json("text"),
    });
    // The first piece of the split model is already installed, the second not.
    write_file(models_dir(l.context.paths) / "Model-Q8_0-00001-of-00002.gguf", "x");
    write_file(models_dir(l.context.paths) / "Model-Q4_K_M.gguf", "x");

    const std::vector<json> list = l.list(tree);
    std::vector<std::string> files;
    // Sizes in order are 0, 10 + 10 = 20, 123, 4 GiB, and 8 GiB twice. Had the pieces of folder B
    // been taken, "Big" would have a size of 2.
    for (const auto& f : list) files.push_back(f["file"]);
    // Equal sizes keep their order: single files before split models.
    EXPECT_EQ(files, (std::vector<std::string>{"None.gguf", "Big-00001-of-00002.gguf", "Lfs.gguf", "Model-Q4_K_M.gguf",
                                               "Model-Q8_0.gguf", "Model-Q8_0-00001-of-00002.gguf"}));

    const std::string mmproj = "http://h/org/Model-GGUF/resolve/main/mmproj-Model-f16.gguf";
    // 4 GiB fits on the 8 GiB card, hence "gpu". The picture part is no row of its own; its
    // address is attached to the model instead.
    EXPECT_EQ(list[3], (json{{"download", nullptr},
                             {"file", "Model-Q4_K_M.gguf"},
                             {"fit", "gpu"},
                             {"installed", true},
                             {"mixture", false},
                             {"mmproj_url", mmproj},
                             {"size_bytes", 4 * gib},
                             {"url", "http://h/org/Model-GGUF/resolve/main/Model-Q4_K_M.gguf"}}));
    EXPECT_FALSE(list[3].contains("parts"));
    // The folder stays in the address, while "file" holds the bare name under which a piece is
    // looked up in the models folder.
    EXPECT_EQ(list[1]["parts"][0]["url"], "http://h/org/Model-GGUF/resolve/main/A/Big-00001-of-00002.gguf");
    EXPECT_EQ(list[2]["size_bytes"], 123u);

    const json& split = list[5];
    EXPECT_EQ(split["size_bytes"], 8 * gib);
    EXPECT_EQ(split["url"], "http://h/org/Model-GGUF/resolve/main/Q8_0/Model-Q8_0-00001-of-00002.gguf");
    // A split model counts as installed when its pieces are all there; here only the first is.
    EXPECT_EQ(split["installed"], false);
    // The pieces are judged by their sum: 5 + 3 = 8 GiB is too much for the 8 GiB card alone, but
    // not for card and main memory together.
    EXPECT_EQ(split["fit"], "split");
    EXPECT_EQ(split["mmproj_url"], mmproj);
    EXPECT_EQ(split["parts"], (json::array({json{{"file", "Model-Q8_0-00001-of-00002.gguf"},
                                                  {"size_bytes", 5 * gib},
                                                  {"url", "http://h/org/Model-GGUF/resolve/main/Q8_0/"
                                                          "Model-Q8_0-00001-of-00002.gguf"}},
                                             json{{"file", "Model-Q8_0-00002-of-00002.gguf"},
                                                  {"size_bytes", 3 * gib},
                                                  {"url", "http://h/org/Model-GGUF/resolve/main/Q8_0/"
                                                          "Model-Q8_0-00002-of-00002.gguf"}}})));

    // A partial download shows as paused with its bytes; a tree that is not an array lists nothing.
    write_file(models_dir(l.context.paths) / "Model-Q8_0.gguf.part", "12345");
    // Row 4 is Model-Q8_0.gguf. The five bytes in its ".part" file are the count expected as
    // completed, and no download has to be running for the row to show one.
    EXPECT_EQ(l.list(tree)[4]["download"]["state"], "paused");
    EXPECT_EQ(l.list(tree)[4]["download"]["completed"], 5);
    EXPECT_TRUE(l.list(json::object()).empty());

    // A mixture repository with the same file is "moe" where the card and memory hold it together.
    l.context.repo = "org/Mixtral-GGUF";
    // Row 5 is still the 8 GiB split model that was "split" before. Its file names are unchanged,
    // so the mixture flag here comes from the repository name.
    EXPECT_EQ(l.list(tree)[5]["fit"], "moe");
    EXPECT_EQ(l.list(tree)[5]["mixture"], true);
}

}  // namespace
}  // namespace corvane
