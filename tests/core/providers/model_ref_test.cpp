/*
 * Pins how a reference such as openai/gpt-4o is split into a provider and a model, and how that
 * pair is written as JSON. The plain split takes its text as it stands, while the remote form
 * first trims it and resolves a computer named after an @ sign. Both give no value when there is
 * nothing to split.
 */
#include <gtest/gtest.h>

#include "core/providers/model_ref.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(ModelRef, SplitsAtTheFirstSlash) {
    struct Case {
        const char* ref;
        std::optional<ModelRef> parts;
    };
    for (const auto& c : {Case{"openai/gpt-4o", ModelRef{"openai", "gpt-4o"}},
                          Case{"openrouter/meta/llama-3", ModelRef{"openrouter", "meta/llama-3"}},
                          Case{"gpt-4o", std::nullopt}, Case{"/x", ModelRef{"", "x"}}, Case{"x/", ModelRef{"x", ""}},
                          Case{" openai/gpt-4o", ModelRef{" openai", "gpt-4o"}}})
        EXPECT_EQ(split_model_ref(c.ref), c.parts) << c.ref;
}

TEST(ModelRef, ReadsReferencesPinnedToAComputer) {
    const std::string self = "0f3c9a1e-7b2d-4c55-9e11-2a3b4c5d6e7f";
    struct Case {
        std::string ref;
        std::optional<ModelRef> parts;
    };
    // The own id drops out, so the rest splits into local and model.gguf. Another computer's id
    // becomes the provider: Node-42ABCdefghXYZ loses its dash, turns to lower case and is cut to
    // ten characters, giving pc-node42abcd, and everything after it is the model.
    for (const auto& c : {Case{"  openai/gpt-4o \n", ModelRef{"openai", "gpt-4o"}},
                          Case{"@" + self + "/local/model.gguf", ModelRef{"local", "model.gguf"}},
                          Case{"@Node-42ABCdefghXYZ/local/model.gguf", ModelRef{"pc-node42abcd", "local/model.gguf"}},
                          Case{"@" + self, std::nullopt}, Case{"", std::nullopt}, Case{"   ", std::nullopt},
                          Case{"gpt-4o", std::nullopt}})
        EXPECT_EQ(parse_remote_model_ref(c.ref, self), c.parts) << c.ref;
    EXPECT_EQ(computer_provider_id("--"), "pc-");
}

TEST(ModelRef, ProviderModelJsonKeepsItsMemberOrder) {
    // An unset size_bytes or label is left out, not written as null.
    nlohmann::ordered_json j = make_provider_model("openai", "gpt-4o", Locality::cloud);
    EXPECT_EQ(j.dump(), R"({"provider":"openai","model":"gpt-4o","key":"openai/gpt-4o","locality":"cloud"})");
    ProviderModel full{"ol", "llama3", "ol/llama3", Locality::local, 123, "Llama 3"};
    j = full;
    EXPECT_EQ(j.dump(),
              R"({"provider":"ol","model":"llama3","key":"ol/llama3","locality":"local","size_bytes":123,"label":"Llama 3"})");
}

}  // namespace
}  // namespace corvane
