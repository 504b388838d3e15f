/*
 * Checks how one member is read out of a JSON object as a count or as a text, and what comes back
 * when the member is absent, of another type, or the value is no object at all.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/record/members.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A count is a whole number in range however it is written; nothing else is.
TEST(Members, CountRule) {
    struct Case {
        const char* text;
        std::optional<uint64_t> count;
    } cases[] = {
        {"3", 3},
        {"0", 0},
        {"3.0", 3},
        {"3e0", 3},
        {"-0.0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"1.8e19", 18000000000000000000ull},
        {"1.8446744073709552e19", std::nullopt},  // 2^64: one past the largest count
        {"2.5", std::nullopt},
        {"-1", std::nullopt},
        {"-1.0", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) {
        // Parsing the literal inside an object lets the parser pick the number type: "3" arrives
        // as an integer, "3.0" and "3e0" as doubles, and the three must give the same count.
        const json object = json::parse(std::string(R"({"n":)") + c.text + "}");
        EXPECT_EQ(member_count(object, "n"), c.count) << c.text;
    }
    EXPECT_EQ(member_count(json::object(), "n"), std::nullopt);
    EXPECT_EQ(member_count(json::array({3}), "n"), std::nullopt);
}

// A missing member, a null and a number all read as "", so a caller cannot tell them from an empty
// string.
TEST(Members, TextOnlyFromAString) {
    const json object = {{"s", "x"}, {"n", 3}, {"z", nullptr}};
    EXPECT_EQ(member_text(object, "s"), "x");
    EXPECT_EQ(member_text(object, "n"), "");
    EXPECT_EQ(member_text(object, "z"), "");
    EXPECT_EQ(member_text(object, "missing"), "");
    EXPECT_EQ(member_text(json("s"), "s"), "");
}

}  // namespace
}  // namespace corvane
