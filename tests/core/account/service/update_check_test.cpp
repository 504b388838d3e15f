// The update check: version comparison and the answer made of a manifest.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/account/service/update_check.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(UpdateCheck, VersionsCompareByTheirNumbers) {
    const struct {
        const char* candidate;
        bool newer;  // than 1.0.0
    } cases[] = {
        {"1.0.1", true},  {"1.0.0", false},      {"1.0", false},      {"1.0.0.1", true},  {"v2.0.0", false},
        {" 2 . 0 ", true}, {"+2.0", true},        {"-2.0", false},     {"2.-1", true},     {"0.9.9", false},
        {"1.0.0.0", true}, {"18446744073709551616.0", false},        {"", false},        {"1..1", true},
        {"1.1", true},    {"\xE2\x80\x83" "3", true},  {"+", false},  {"10", true},       {"1.0.0.0.0.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, "1.0.0"), c.newer) << c.candidate;
    EXPECT_FALSE(is_newer_version("1.0.0", "1.0.0.1"));
    EXPECT_TRUE(is_newer_version("1.0.0.1", "1.0"));
}

// Version and file count only as texts: the number 2 becomes 0.0.0, while the number 7 and an
// empty file name become null. A url of 5 or notes in a list pass unchanged.
TEST(UpdateCheck, TheAnswerTakesWhatTheManifestHas) {
    const std::string at = "http://h/version.json";
    const struct {
        const char* manifest;
        const char* answer;
    } cases[] = {
        {R"({"version":"1.0.1"})",
         R"({"current":"1.0.0","file":null,"latest":"1.0.1","newer":true,"notes":null,"runtime_build":null,"url":null})"},
        {R"({"version":2,"files":{"linux":""},"url":5,"notes":null})",
         R"({"current":"1.0.0","file":null,"latest":"0.0.0","newer":false,"notes":null,"runtime_build":null,"url":5})"},
        {R"({"version":"3.0","files":{"linux":"corvane-3.0.deb"},"runtime_build":{"b":1},"notes":["a"]})",
         R"({"current":"1.0.0","file":"http://h/downloads/corvane-3.0.deb","latest":"3.0","newer":true,)"
         R"("notes":["a"],"runtime_build":{"b":1},"url":null})"},
        {R"({"files":{"linux":7}})",
         R"({"current":"1.0.0","file":null,"latest":"0.0.0","newer":false,"notes":null,"runtime_build":null,"url":null})"},
        {"[]", R"({"current":"1.0.0","file":null,"latest":"0.0.0","newer":false,"notes":null,"runtime_build":null,"url":null})"},
        {R"("1.9")", R"({"current":"1.0.0","file":null,"latest":"0.0.0","newer":false,"notes":null,"runtime_build":null,"url":null})"},
    };
    // Whole dumped texts are compared, so key order, value types and the 1.0.0 under "current" all
    // have to match.
    for (const auto& c : cases) EXPECT_EQ(update_answer(json::parse(c.manifest), at).dump(), c.answer) << c.manifest;
}

}  // namespace
}  // namespace corvane
