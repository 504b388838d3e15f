// The environment settings' table and the README's list of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/common/env_settings.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

// The README's section of these settings: its lines that list one.
std::string readme_list() {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/README.md");
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.starts_with("## ")) inside = line == "## Settings from the environment";
        else if (inside && line.starts_with("- `")) out += line + "\n";
    }
    return out;
}

TEST(EnvSettings, TheReadmeListsExactlyTheTable) {
    // When this fails, write the table's list (env_settings_list) into the README's section.
    EXPECT_EQ(readme_list(), env_settings_list());
    for (size_t i = 0; i < std::size(kEnvSettings); ++i)
        for (size_t j = i + 1; j < std::size(kEnvSettings); ++j) EXPECT_NE(kEnvSettings[i].name, kEnvSettings[j].name);
}

TEST(EnvSettings, UnsetEmptyAndFilledValues) {
    {
        test::ScopedEnv unset("MG_OLLAMA_BIN", std::nullopt);
        EXPECT_EQ(env_text("MG_OLLAMA_BIN"), nullptr);
        EXPECT_EQ(env_filled("MG_OLLAMA_BIN"), std::nullopt);
    }
    {
        test::ScopedEnv empty("MG_OLLAMA_BIN", "");
        ASSERT_NE(env_text("MG_OLLAMA_BIN"), nullptr);
        EXPECT_EQ(env_filled("MG_OLLAMA_BIN"), std::nullopt);
    }
    test::ScopedEnv filled("MG_OLLAMA_BIN", "/opt/ollama");
    EXPECT_EQ(env_filled("MG_OLLAMA_BIN"), "/opt/ollama");
}

}  // namespace
}  // namespace corvane
