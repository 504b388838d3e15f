#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"

namespace corvane {
namespace {

TEST(JsonStrict, RefusesRepeatedMembersAtAnyDepth) {
    EXPECT_EQ(parse_json_strict(R"({"a":{"b":[1,{"c":true}]},"d":null})"),
              nlohmann::json::parse(R"({"a":{"b":[1,{"c":true}]},"d":null})"));
    EXPECT_EQ(parse_json_strict(" [ ] "), nlohmann::json::array());
    EXPECT_EQ(parse_json_strict(R"([{"a":1},{"a":2}])").size(), 2u);  // same key in sibling objects is fine
    const std::pair<const char*, const char*> dups[] = {
        {R"({"all":[],"all":[]})", "duplicate field `all`"},
        {R"({"x":{"devices":{},"devices":1}})", "duplicate field `devices`"},
        {R"([1,{"k":1,"j":2,"k":3}])", "duplicate field `k`"},
    };
    for (const auto& [text, message] : dups) {
        try {
            parse_json_strict(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    for (const char* bad : {"", "{", "[1,]", "{} {}", "nul", "\"\xFF\""}) EXPECT_THROW(parse_json_strict(bad), Error) << bad;
}

}  // namespace
}  // namespace corvane
