/*
 * Checks how a model's header, origin and display name are kept in a JSON sidecar, when the cache
 * reads them again, and how variants are named and stored. The fixture writes small GGUF models
 * into a temporary folder; tests compare what the readers answer with the raw sidecar on disk,
 * since the two may differ. A block count of 7 is the mark that a header really came from the
 * model file. The listing test collects background jobs and runs them by hand, so it can look at
 * the state before and after.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/change_stamp.hpp"
#include "core/common/files.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/variants.hpp"
#include "support/error_of.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;
using test::GgufBuilder;

struct Models : ::testing::Test {
    TempDir data;
    AppPaths paths{data.path(), data.path()};
    fs::path dir = models_dir(paths);

    void model(const std::string& file, const std::string& arch = "llama") {
        GgufBuilder().text("general.architecture", arch).u32(arch + ".block_count", 7).write(dir / file);
    }
    // Parses the file on disk directly, so that values filled in by read_model_meta are not
    // mistaken for stored ones.
    nlohmann::json sidecar(const std::string& file) { return nlohmann::json::parse(read_file(model_meta_path(paths, file))); }
};

TEST_F(Models, OriginJsonDefaultsAndDuplicates) {
    Origin origin = origin_from_json_text("{}");
    EXPECT_EQ(origin, Origin{});
    // Unset members are written as null, not left out, and source comes first: the members do not
    // follow the alphabetical order of a plain nlohmann::json.
    EXPECT_EQ(origin_to_json(origin).dump(),
              R"({"source":"","hf_repo":null,"hub_file":null,"trained_from":null,"dataset":null,"hf_dir":null,)"
              R"("created":null,"generation":0,"mmproj_url":null,"mmproj_none":false})");
    // A plain parse into nlohmann::json accepts two equal names silently, so the reader has to
    // raise this error itself. Comparing the position with 0 checks how the message begins and
    // leaves the rest open.
    EXPECT_EQ(error_of([] { origin_from_json_text(R"({"source":"a","source":"b"})"); }).find("duplicate field `source`"), 0u);
    EXPECT_EQ(error_of([] { model_meta_from_json_text(R"({"header":{"architecture":"x"}})"); }).find("missing field `name`"), 0u);
    // A header without v and head_dim still parses, with 0 for both; name, in contrast, is
    // required.
    GgufMeta old = model_meta_from_json_text(R"({"header":{"architecture":"a","name":"","license":"","size_label":"",)"
                                             R"("block_count":1,"context_length":2,"chat_template":"","builtin_prompt":"",)"
                                             R"("has_system_role":true,"file_type":""}})")
                       .header.value();
    EXPECT_EQ(old.v, 0u);
    EXPECT_EQ(old.head_dim, 0u);
}

TEST_F(Models, FirstReadWritesTheSidecarAndCatalogueFilesReadAsCatalog) {
    model("Qwen3.5-4B-Q4_K_M.gguf");
    ModelMeta meta = read_model_meta(paths, "Qwen3.5-4B-Q4_K_M.gguf");
    ASSERT_TRUE(meta.header);
    EXPECT_EQ(meta.header->block_count, 7u);
    EXPECT_EQ(meta.origin.source, "catalog");
    EXPECT_EQ(meta.origin.hf_repo, "Qwen/Qwen3.5-4B");
    auto stored = sidecar("Qwen3.5-4B-Q4_K_M.gguf");
    EXPECT_EQ(stored["origin"]["source"], "");  // the filling-in is not written
    // 3 is the current header version; the next test writes 2 to make a header count as old.
    EXPECT_EQ(stored["header"]["v"], 3);
    EXPECT_TRUE(stored["display_name"].is_null());
    EXPECT_NE(read_file(model_meta_path(paths, "Qwen3.5-4B-Q4_K_M.gguf")).find("\n  \"header\": {"), std::string::npos);

    model("other.gguf");
    EXPECT_EQ(read_model_meta(paths, "other.gguf").origin.source, "");
}

TEST_F(Models, OlderOrDamagedSidecarsAreReadAgain) {
    model("m.gguf", "gemma");
    // An older header keeps the origin and display name when it is read again.
    Origin origin;
    origin.source = "hub";
    model_meta_sidecar_write(paths, "m.gguf", origin, "Mine");
    auto stored = sidecar("m.gguf");
    // The older version must cause a new reading. The false architecture shows whether it took
    // place, as gemma has to come back from the model file.
    stored["header"]["v"] = 2;
    stored["header"]["architecture"] = "stale";
    put_file(model_meta_path(paths, "m.gguf"), stored.dump());
    ModelMeta meta = read_model_meta(paths, "m.gguf");
    EXPECT_EQ(meta.header->architecture, "gemma");
    EXPECT_EQ(meta.origin.source, "hub");
    EXPECT_EQ(meta.display_name, "Mine");
    EXPECT_EQ(sidecar("m.gguf")["header"]["v"], 3);

    // Without a display name the stored one stays; with one it is replaced.
    model_meta_sidecar_write(paths, "m.gguf", Origin{}, std::nullopt);
    EXPECT_EQ(read_model_meta(paths, "m.gguf").display_name, "Mine");
    model_meta_sidecar_write(paths, "m.gguf", Origin{}, "New");
    EXPECT_EQ(read_model_meta(paths, "m.gguf").display_name, "New");

    // Damaged (not JSON, or a header that lacks a required member): origin and name are lost.
    for (const char* damaged : {"{not json", R"({"header":{"v":3},"origin":{"source":"hub"},"display_name":"X"})"}) {
        // The second text is valid JSON with the current version, but its header lacks other
        // members, so the sidecar counts as damaged as a whole and its origin and name are not
        // rescued.
        put_file(model_meta_path(paths, "m.gguf"), damaged);
        meta = read_model_meta(paths, "m.gguf");
        EXPECT_EQ(meta.origin, Origin{}) << damaged;
        EXPECT_FALSE(meta.display_name) << damaged;
        EXPECT_EQ(sidecar("m.gguf")["header"]["architecture"], "gemma") << damaged;
    }
}

TEST_F(Models, TheCacheReadsAChangedSidecarAgain) {
    model("m.gguf");
    ModelMetaCache cache;
    EXPECT_EQ(cache.read(paths, "m.gguf").header->block_count, 7u);  // writes the sidecar
    EXPECT_FALSE(cache.read(paths, "m.gguf").display_name);

    model_meta_sidecar_write(paths, "m.gguf", Origin{}, "Mine");  // another size
    EXPECT_EQ(cache.read(paths, "m.gguf").display_name, "Mine");
    std::string text = read_file(model_meta_path(paths, "m.gguf"));
    text.replace(text.find("Mine"), 4, "Ours");  // the same size, a later change time
    // Mine and Ours have equal length, so the size cannot give the edit away. The change time is
    // set one second ahead because two quick writes may get the same time on a coarse file system
    // clock.
    const auto before = fs::last_write_time(model_meta_path(paths, "m.gguf"));
    put_file(model_meta_path(paths, "m.gguf"), text);
    fs::last_write_time(model_meta_path(paths, "m.gguf"), before + std::chrono::seconds(1));
    EXPECT_EQ(cache.read(paths, "m.gguf").display_name, "Ours");

    put_file(dir / "broken.gguf", "not a model");  // no header: never kept
    EXPECT_FALSE(cache.read(paths, "broken.gguf").header);
    // The answer without a header was not kept, so the finished file is found here; a kept one
    // would hide it.
    model("broken.gguf");
    EXPECT_TRUE(cache.read(paths, "broken.gguf").header);
}

TEST_F(Models, UnreadableModelFilesLeaveTheSidecarAlone) {
    put_file(dir / "bad.gguf", "<html>");
    // The sidecar lacks a header, but none can be read from this model, so the text must stay byte
    // for byte while its origin is still answered.
    const std::string text = R"({"header":null,"origin":{"source":"import"},"display_name":null})";
    put_file(model_meta_path(paths, "bad.gguf"), text);
    ModelMeta meta = read_model_meta(paths, "bad.gguf");
    EXPECT_FALSE(meta.header);
    EXPECT_EQ(meta.origin.source, "import");
    EXPECT_EQ(read_file(model_meta_path(paths, "bad.gguf")), text);
    EXPECT_FALSE(fs::exists(model_meta_path(paths, "missing.gguf")));
    EXPECT_FALSE(read_model_meta(paths, "missing.gguf").header);
}

TEST_F(Models, ListingsAnswerWithWhatIsKnownAndTheWaitingModelsAreReadTogether) {
    // The template adds its own text when the first message is not from the system; the header
    // must report that text as builtin_prompt, without the line end.
    constexpr const char* kWithPrompt =
        "{% if messages[0].role != 'system' %}Be brief.\n{% endif %}{% for m in messages %}{{ m.content }}{% endfor %}";
    const int count = 12;
    for (int i = 0; i < count; ++i) {
        // Every third template fails to compile: it must not spoil the others of its batch.
        GgufBuilder()
            .text("general.architecture", "llama")
            .u32("llama.block_count", 7)
            .text("tokenizer.chat_template", i % 3 == 2 ? "{% for m in messages %}" : kWithPrompt)
            .write(dir / ("m" + std::to_string(i) + ".gguf"));
    }
    put_file(dir / "partial.gguf", "not a model yet");
    model("Qwen3.5-4B-Q4_K_M.gguf");

    std::vector<std::function<void()>> posted;
    ModelMetaCache cache;
    cache.set_background([&](std::function<void()> job) { posted.push_back(std::move(job)); });
    // The second round asks for the same files again and must not post another job while the first
    // still waits.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < count; ++i) EXPECT_FALSE(cache.read_known(paths, "m" + std::to_string(i) + ".gguf").header);
        EXPECT_FALSE(cache.read_known(paths, "partial.gguf").header);
        EXPECT_EQ(cache.read_known(paths, "Qwen3.5-4B-Q4_K_M.gguf").origin.source, "catalog");
    }
    // Nothing was read from a model: one background reading waits for all of them.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_FALSE(fs::exists(model_meta_path(paths, "m0.gguf")));

    const uint64_t stamp = changes::change_stamp();
    posted.front()();
    EXPECT_GT(changes::change_stamp(), stamp);
    for (int i = 0; i < count; ++i) {
        const std::string file = "m" + std::to_string(i) + ".gguf";
        ASSERT_TRUE(fs::exists(model_meta_path(paths, file))) << file;
        ModelMeta meta = cache.read_known(paths, file);
        ASSERT_TRUE(meta.header) << file;
        // Files 2, 5, 8 and 11 have the loop without an end: they still get a header, but with an
        // empty prompt and no system role.
        EXPECT_EQ(meta.header->builtin_prompt, i % 3 == 2 ? "" : "Be brief.") << file;
        EXPECT_EQ(meta.header->has_system_role, i % 3 != 2) << file;
    }
    EXPECT_FALSE(fs::exists(model_meta_path(paths, "partial.gguf")));
    EXPECT_EQ(cache.read_known(paths, "Qwen3.5-4B-Q4_K_M.gguf").header->block_count, 7u);

    // Read once: nothing waits any more but the file that is not a model yet.
    posted.clear();
    for (int i = 0; i < count; ++i) cache.read_known(paths, "m" + std::to_string(i) + ".gguf");
    cache.read_known(paths, "partial.gguf");
    // The new job comes from partial.gguf: it got no header before, so listing it asks for a
    // reading again.
    ASSERT_EQ(posted.size(), 1u);
    const uint64_t after = changes::change_stamp();
    posted.front()();
    EXPECT_EQ(changes::change_stamp(), after);  // nothing written, so no window needs to load again
}

TEST_F(Models, Variants) {
    model("base.gguf");
    Variant v;
    v.name = "My Qwen (fast)!";
    v.base_file = "base.gguf";
    v.temperature = 0.5f;
    EXPECT_TRUE(save_variant(paths, v).empty());
    // ordered_json keeps the members in the file's order. The name is reduced to a key in lower
    // case with dashes, and the typed name becomes the label. 0.5 is exact in a float, so it
    // prints without extra digits.
    auto stored = nlohmann::ordered_json::parse(read_file(dir / "variants" / "my-qwen-fast.json"));
    EXPECT_EQ(stored.dump(), R"({"name":"my-qwen-fast","label":"My Qwen (fast)!","base_file":"base.gguf","system":"",)"
                             R"("temperature":0.5,"top_p":null,"ctx":null,"notes":"","remove_builtin":false})");

    v.name = "  Spaced  ";
    v.label = "   ";
    save_variant(paths, v);
    EXPECT_EQ(list_variants(paths).back().label, "Spaced");

    Variant bad = v;
    bad.name = "!!!";
    // Both members are wrong here and the name is reported first. The path that leaves the models
    // folder then gets the same answer as a file that is absent.
    bad.base_file = "../etc/x.gguf";
    EXPECT_EQ(error_of([&] { save_variant(paths, bad); }), "give it a name");
    bad.name = "ok";
    EXPECT_EQ(error_of([&] { save_variant(paths, bad); }), "the model file is not installed");
    bad.base_file = "absent.gguf";
    EXPECT_EQ(error_of([&] { save_variant(paths, bad); }), "the model file is not installed");

    // Remove the built-in prompt of a model whose prompt is empty: no override, no lines.
    v.name = "plain";
    v.remove_builtin = true;
    EXPECT_TRUE(save_variant(paths, v).empty());
    EXPECT_FALSE(fs::exists(dir / "templates" / "base.gguf.jinja"));

    put_file(dir / "variants" / "broken.json", "not json");
    put_file(dir / "variants" / "nobase.json", R"({"name":"nobase"})");
    put_file(dir / "variants" / "min.json", R"({"name":"min","base_file":"base.gguf"})");
    std::vector<std::string> names;
    for (const auto& each : list_variants(paths)) names.push_back(each.name);
    // The list is sorted by name and passes over broken.json and nobase.json without an error,
    // while min.json shows that a name and a base file are enough.
    EXPECT_EQ(names, (std::vector<std::string>{"min", "my-qwen-fast", "plain", "spaced"}));
    Variant min = list_variants(paths).front();
    EXPECT_EQ(min, (Variant{"min", std::nullopt, "base.gguf", "", std::nullopt, std::nullopt, std::nullopt, "", false}));
    EXPECT_TRUE(fs::exists(dir / "variants" / "broken.json"));

    // Takes the name as typed and reduces it to the same key as saving does.
    delete_variant(paths, "My Qwen (fast)!");
    EXPECT_FALSE(fs::exists(dir / "variants" / "my-qwen-fast.json"));
    EXPECT_EQ(error_of([&] { delete_variant(paths, "gone"); }), "No such file or directory");
}

TEST_F(Models, VariantsNamedAlikeOrInAnotherScriptStayApart) {
    model("base.gguf");
    Variant v;
    v.base_file = "base.gguf";
    // The last one is the first saved again: it replaces its own variant, as an edit by key does.
    for (const char* name : {"Qwen — листи", "Qwen — код", "Мій помічник", "Мій помічник 2", "Qwen — код"}) {
        v.name = name;
        // system repeats the name, so the table at the end shows which save wrote which variant.
        v.system = name;
        save_variant(paths, v);
    }
    // Here the name is an existing key, so that variant is changed in place although its label is
    // new.
    v.name = "variant";
    v.label = "Мій помічник (edited)";
    v.system = "edited";
    save_variant(paths, v);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const Variant& each : list_variants(paths)) saved.emplace_back(each.name, each.label.value_or("") + " / " + each.system);
    // Both Qwen names reduce to qwen, so the second gets -2, and saving it again makes no third. A
    // name without Latin letters or digits falls back to variant.
    EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::string>>{
                         {"qwen", "Qwen — листи / Qwen — листи"},
                         {"qwen-2", "Qwen — код / Qwen — код"},
                         {"variant", "Мій помічник (edited) / edited"},
                         {"variant-2", "Мій помічник 2 / Мій помічник 2"},
                     }));
}

}  // namespace
}  // namespace corvane
