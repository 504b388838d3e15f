/*
 * Checks how the system prompt built into a chat template is found: the template is rendered, and
 * what stands before the user marker is stripped of its control tokens. The first test hands
 * finished renderings straight to that parser, while the later ones run real template text through
 * the sandboxed renderer. A template that fails yields a result without text, or an empty prompt
 * when probed, rather than an exception. Batches are held against single calls, so the two ways
 * must keep agreeing.
 */
#include <gtest/gtest.h>

#include "core/local/chat_template.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// The "tail" after the marker must never show up in a prompt.
std::string before_user(std::string text) { return text + std::string(kUserMarker) + "tail"; }

TEST(ChatTemplate, ReadsTheBuiltInPromptOffTheRenderings) {
    struct Case {
        std::string first;
        std::string prompt;
    };
    // Bracketed tokens go, nested ones included, and the spaces around them stay: "Keep [x[y]z]
    // this" keeps two spaces. An unclosed "<" drops the rest, while stray closing brackets are
    // plain text. A line holding just a role word is dropped, but "USER: kept" is not.
    const Case cases[] = {
        {before_user(""), ""},
        {before_user("<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\n"), "You are helpful."},
        {before_user("[INST] "), ""},
        {before_user("<a<b>c>Keep [x[y]z] this\r\n  USER: kept\nSYSTEM\n\n"), "Keep  this\nUSER: kept"},
        {before_user("Prose with 1 < 2 and more"), "Prose with 1"},
        {"no marker at all", "no marker at all"},
        {before_user("a > b ] c"), "a > b ] c"},
    };
    for (const auto& c : cases) EXPECT_EQ(builtin_prompt_from_renderings(c.first, "").prompt, c.prompt) << c.first;
    // The second rendering decides this alone: the template supports system messages if the marker
    // survives in it.
    EXPECT_TRUE(builtin_prompt_from_renderings("", std::string("x") + std::string(kSystemMarker)).has_system_role);
    EXPECT_FALSE(builtin_prompt_from_renderings("", "x").has_system_role);
    EXPECT_EQ(kUserMarker.size(), 15u);
    EXPECT_EQ(kSystemMarker.size(), 18u);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A ChatML-style template with a default persona, as many models carry.
constexpr const char* kChatMl =
    "{% if messages[0].role != 'system' %}<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n{% endif %}"
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

TEST(ChatTemplate, ProbesTheBuiltInPromptInASandboxedRenderer) {
    EXPECT_EQ(probe_builtin_prompt(kChatMl), (BuiltinPrompt{"You are a helpful assistant.", true}));
    // Nothing before the user turn; a template that drops system messages.
    EXPECT_EQ(probe_builtin_prompt("{% for m in messages %}{% if m.role == 'user' %}{{ m.content }}{% endif %}{% endfor %}"),
              (BuiltinPrompt{"", false}));
    // A refusal renders nothing and goes on.
    EXPECT_EQ(probe_builtin_prompt("{% if messages[0].role == 'system' %}{{ raise_exception('no system') }}{% endif %}"
                                   "[INST]{% for m in messages %}{{ m.content }}{% endfor %}"),
              (BuiltinPrompt{"", true}));
    // A syntax error: nothing at all.
    EXPECT_EQ(probe_builtin_prompt("{% for m in messages %}"), (BuiltinPrompt{"", false}));
    // The sandbox refuses what a template must not reach.
    EXPECT_EQ(probe_builtin_prompt("{{ ''.__class__.__mro__[1].__subclasses__() }}{{ messages[0].content }}"),
              (BuiltinPrompt{"", false}));
}

TEST(ChatTemplate, ABatchRendersEveryTemplateAndAFailureStaysWithItsTemplate) {
    const std::vector<std::string> templates = {
        kChatMl,
        "{% for m in messages %}",                           // does not compile
        "{{ 'x' * 1000000000 }}{{ messages[0].content }}",   // runs out of the renderer's memory
        "{{ ''.__class__.__mro__[1].__subclasses__() }}",     // refused by the sandbox
        "{{ messages | length }}:{{ messages[0].content }}",
    };
    // Results are indexed by template first, then by message list; with one list, each template
    // has a single result at 0.
    const std::vector<nlohmann::json> lists = {nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})};
    auto rendered = render_chat_templates(templates, lists);
    ASSERT_EQ(rendered.size(), templates.size());
    for (size_t i : {1u, 2u, 3u}) EXPECT_FALSE(rendered[i].at(0).text) << i;
    // The error must name the memory limit, which shows that the renderer reported the failure and
    // lived on.
    EXPECT_NE(rendered[2][0].error.find("Memory"), std::string::npos) << rendered[2][0].error;
    // The last template comes after three failures and must still render.
    EXPECT_EQ(rendered[4].at(0).text, "1:hi");
    EXPECT_EQ(rendered[0].at(0).text, render_chat_template(kChatMl, lists).at(0).text);

    // The probes of a batch are the probes of the templates one by one.
    auto probes = probe_builtin_prompts(templates);
    ASSERT_EQ(probes.size(), templates.size());
    for (size_t i = 0; i < templates.size(); ++i) EXPECT_EQ(probes[i], probe_builtin_prompt(templates[i])) << i;
    EXPECT_TRUE(render_chat_templates({}, lists).empty());
}

TEST(ChatTemplate, AdditionsBehaveAsDocumented) {
    // Folds both outcomes into one string, so rfind("error: ", 0) == 0 below means that the
    // rendering failed.
    auto render = [](const std::string& text) {
        auto results = render_chat_template(text, {nlohmann::json::array({{{"role", "user"}, {"content", "é"}}})});
        return results.at(0).text ? *results[0].text : "error: " + results[0].error;
    };
    // The output is compact, without spaces after separators, and é is not escaped.
    EXPECT_EQ(render("{{ {'a': [1, 'x\"'], 'b': messages[0].content} | tojson }}"), R"({"a":[1,"x\""],"b":"é"})");
    EXPECT_EQ(render("{{ 1 | tojson(indent=2) }}").rfind("error: ", 0), 0u);
    // strftime_now gives an empty string between the brackets, as do both tokens; tools and
    // enable_thinking print as None and False.
    EXPECT_EQ(render("[{{ strftime_now('%Y') }}]{{ bos_token }}{{ eos_token }}{{ tools }}{{ enable_thinking }}"),
              "[]NoneFalse");
    EXPECT_EQ(render("{{ strftime_now() }}").rfind("error: ", 0), 0u);
    // The adjacent literals join into "Éa-b"; upper must handle letters beyond ASCII.
    EXPECT_EQ(render("{{ messages[0].content | upper }}{{ 'a,b'.split(',') | join('-') }}"), "É" "a-b");
}

}  // namespace
}  // namespace corvane
