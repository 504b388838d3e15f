/*
 * Checks the rules that turn file names in the models folder into models: which names count, how
 * split pieces and partial downloads are named, what the list of installed models holds and how a
 * name is made readable. The name checks compare plain strings and paths, while the listing test
 * fills a temporary data folder and asks again after a missing piece arrives.
 */
#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/local/models_dir.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

TEST(ModelsDir, ModelFileAndSplitPieceNames) {
    for (const char* yes : {"Q4.gguf", "a.b.gguf"}) EXPECT_TRUE(is_model_file_name(yes)) << yes;
    for (const char* no : {".gguf", "x.GGUF", "x.gguf.part", "..", "gguf", ""}) EXPECT_FALSE(is_model_file_name(no)) << no;
    EXPECT_FALSE(is_plain_model_file_name("sub/x.gguf"));
    EXPECT_FALSE(is_plain_model_file_name("../x.gguf"));

    EXPECT_EQ(split_part_name("m-00001-of-00001.gguf"), (SplitPart{"m", 1, 1}));
    // The numbers are read from the end of the name, so the stem may be empty or hold "-of-"
    // itself.
    EXPECT_EQ(split_part_name("-00001-of-00002.gguf"), (SplitPart{"", 1, 2}));
    EXPECT_EQ(split_part_name("a-of-b-00001-of-00002.gguf"), (SplitPart{"a-of-b", 1, 2}));
    // Piece numbers start at 1, may not pass the count and need all five digits.
    for (const char* no : {"m-00000-of-00002.gguf", "m-00003-of-00002.gguf", "m-0001-of-00002.gguf", "m.gguf",
                           "m-00001-of-00002.part"})
        EXPECT_FALSE(split_part_name(no)) << no;

    EXPECT_EQ(split_part_files("m-00002-of-00003.gguf"),
              (std::vector<std::string>{"m-00001-of-00003.gguf", "m-00002-of-00003.gguf", "m-00003-of-00003.gguf"}));
    EXPECT_EQ(split_part_files("m.gguf"), std::vector<std::string>{"m.gguf"});

    // The partial name replaces the last extension here, whereas a picture part's keeps the whole
    // model name, so the one for "llama.gguf" cannot collide with a file called "llama.part".
    EXPECT_EQ(partial_path_for("/m/image-parts/Qwen3.5-4B-Q4_K_M.gguf"), fs::path("/m/image-parts/Qwen3.5-4B-Q4_K_M.part"));
    EXPECT_EQ(partial_path_for("/m/noext"), fs::path("/m/noext.part"));
    EXPECT_EQ(image_part_partial_path(AppPaths{"/d/a", "/d"}, "llama.gguf"),
              fs::path("/d/models/image-parts/llama.gguf.mmproj.part"));
}

TEST(ModelsDir, ListsInstalledModelsOnly) {
    TempDir data;
    AppPaths paths{data.path(), data.path()};
    const fs::path dir = models_dir(paths);
    // Nothing else has made these folders: the models_dir call above creates them.
    EXPECT_TRUE(fs::is_directory(dir / "variants"));
    EXPECT_TRUE(fs::is_directory(dir / "templates"));
    auto put = [&](const std::string& name, size_t size) { put_file(dir / name, std::string(size, 'x')); };
    put("b.gguf", 10);
    put("a.gguf", 5);
    put("Y.GGUF", 1);
    put("c.gguf", 3);
    put("c.gguf.part", 1);  // still downloading
    put("d.gguf", 3);
    put("d.part", 1);  // its picture-part style partial name hides it too
    put("s-00001-of-00002.gguf", 7);
    put("s-00002-of-00002.gguf", 8);
    put("t-00001-of-00002.gguf", 7);  // its second piece is missing
    put("a.gguf.meta.json", 2);

    EXPECT_EQ(list_installed_models(paths),
              (std::vector<InstalledModel>{{"a.gguf", 5}, {"b.gguf", 10}, {"s-00001-of-00002.gguf", 15}}));
    put("t-00002-of-00002.gguf", 1);
    EXPECT_EQ(list_installed_models(paths).back(), (InstalledModel{"t-00001-of-00002.gguf", 8}));
    EXPECT_TRUE(list_installed_models(AppPaths{data / "none", data / "none"}).empty());
}

TEST(ModelsDir, ReadableNames) {
    // Hyphens separate the parts that can be dropped. In "v0.2.Q4_0" a dot joins the label to the
    // version, so it stays and only its underscore becomes a space. A name that is nothing but a
    // label is kept whole.
    const std::pair<const char*, const char*> cases[] = {
        {"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Llama 3.2 3B Instruct"},
        {"gemma-4-E4B-it-Q4_K_M.gguf", "Gemma 4 E4B"},
        {"Qwen3-30B-A3B-UD-Q4_K_XL-00001-of-00002.gguf", "Qwen3 30B A3B"},
        {"phi_chat_model.gguf", "Phi Chat Model"},
        {"Q4_K_M.gguf", "Q4_K_M"},
        {"mistral-7b-chat-v0.2.Q4_0.gguf", "Mistral 7B V0.2.Q4 0"},
        {"qwen2.5-1.5b-instruct.gguf.gguf", "Qwen2.5 1.5B Instruct"},
    };
    for (const auto& [file, name] : cases) EXPECT_EQ(model_name_from_file(file), name) << file;

    for (const char* yes : {"Q4", "q8_0", "IQ4_XS", "q5_k_m", "BF16", "gguf", "UD", "F32"}) EXPECT_TRUE(is_quant_label(yes)) << yes;
    for (const char* no : {"Q", "IQ", "Q4_K_M_XXL", "QA", "7B"}) EXPECT_FALSE(is_quant_label(no)) << no;
}

}  // namespace
}  // namespace corvane
