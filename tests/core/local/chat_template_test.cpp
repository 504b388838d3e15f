#include <gtest/gtest.h>

#include "core/local/chat_template.hpp"

namespace corvane {
namespace {

std::string before_user(std::string text) { return text + std::string(kUserMarker) + "tail"; }

TEST(ChatTemplate, ReadsTheBuiltInPromptOffTheRenderings) {
    struct Case {
        std::string first;
        std::string prompt;
    };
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
    EXPECT_TRUE(builtin_prompt_from_renderings("", std::string("x") + std::string(kSystemMarker)).has_system_role);
    EXPECT_FALSE(builtin_prompt_from_renderings("", "x").has_system_role);
    EXPECT_EQ(kUserMarker.size(), 15u);
    EXPECT_EQ(kSystemMarker.size(), 18u);
}

}  // namespace
}  // namespace corvane
