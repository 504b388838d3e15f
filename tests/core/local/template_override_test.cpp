#include <gtest/gtest.h>

#include "core/common/files.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/template_override.hpp"
#include "core/local/variants.hpp"
#include "support/error_of.hpp"
#include "support/gguf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

constexpr const char* kPersona =
    "{% if messages[0].role != 'system' %}<|im_start|>system\nYou are Qwen.\nBe kind.<|im_end|>\n{% endif %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";

TEST(TemplateOverride, StripsLinesFoundVerbatimAndListsTheRest) {
    StrippedTemplate out = strip_builtin_prompt(kPersona, "You are Qwen.\n  Be kind.  \n\n");
    EXPECT_EQ(out.text.find("You are Qwen."), std::string::npos);
    EXPECT_EQ(out.text.find("Be kind."), std::string::npos);
    EXPECT_TRUE(out.not_removed.empty());

    // A line the template builds from pieces is listed once, though the new template still shows it.
    const std::string pieces = "{% if messages[0].role != 'system' %}{{ 'You are ' + 'Qwen.' }}\n{% endif %}"
                               "{% for m in messages %}{{ m.content }}{% endfor %}";
    out = strip_builtin_prompt(pieces, "You are Qwen.\nAbsent line\nAbsent line");
    EXPECT_EQ(out.not_removed, (std::vector<std::string>{"You are Qwen.", "Absent line", "Absent line"}));
    EXPECT_EQ(out.text, pieces);
}

TEST(TemplateOverride, VariantsWriteTheOverrideFromTheHeader) {
    TempDir data;
    AppPaths paths{data.path(), data.path()};
    const fs::path dir = models_dir(paths);
    test::GgufBuilder().text("tokenizer.chat_template", kPersona).write(dir / "q.gguf");
    EXPECT_EQ(read_model_meta(paths, "q.gguf").header->builtin_prompt, "You are Qwen.\nBe kind.");

    Variant v;
    v.name = "kind";
    v.base_file = "q.gguf";
    v.remove_builtin = true;
    EXPECT_TRUE(save_variant(paths, v).empty());
    const fs::path override_path = template_path(paths, "q.gguf");
    EXPECT_EQ(override_path, dir / "templates" / "q.gguf.jinja");
    const std::string first = read_file(override_path);
    EXPECT_EQ(first.find("You are Qwen."), std::string::npos);

    // A second save rewrites the override from the header, not from the earlier override.
    put_file(override_path, "changed by hand");
    v.name = "other";
    save_variant(paths, v);
    EXPECT_EQ(read_file(override_path), first);

    // Deleting a variant leaves the override.
    delete_variant(paths, "kind");
    EXPECT_TRUE(fs::exists(override_path));

    put_file(dir / "broken.gguf", "not gguf");
    v.base_file = "broken.gguf";
    EXPECT_EQ(test::error_of([&] { save_variant(paths, v); }), "could not read the model file's header");
}

}  // namespace
}  // namespace corvane
