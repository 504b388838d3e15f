/*
 * Holds the strict JSON reader to what it refuses beyond plain syntax errors: a member repeated
 * within one object, and nesting past 127 levels. Accepted text must give the same value as
 * nlohmann's own parser. Both refusals go through two entry points: parse_json_strict throws an
 * Error whose text is compared, while try_parse_json_strict gives a discarded value.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
    // `{} {}` is refused for what follows a complete value, and the last text for byte 0xFF, which
    // cannot occur in UTF-8.
    for (const char* bad : {"", "{", "[1,]", "{} {}", "nul", "\"\xFF\""}) EXPECT_THROW(parse_json_strict(bad), Error) << bad;
}

// Outside text may nest without end: the reader takes 127 levels and refuses the next at once,
// without going deeper itself.
TEST(JsonStrict, RefusesNestingDeeperThan127Levels) {
    auto nested = [](size_t depth, char open, const char* inner, char close) {
        std::string text;
        // An object level needs a key to open but only a brace to close: depth 2 around 1 gives
        // {"a":{"a":1}}.
        for (size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"a\":" : "[";
        text += inner;
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // dump() adds no spaces, so 127 brackets on each side and the digit make 255 characters.
    EXPECT_EQ(parse_json_strict(nested(127, '[', "1", ']')).dump().size(), 2 * 127 + 1u);
    EXPECT_TRUE(parse_json_strict(nested(127, '{', "1", '}')).is_object());
    for (const std::string& text : {nested(128, '[', "1", ']'), nested(128, '{', "1", '}'), std::string(200'000, '['),
                                    nested(200'000, '[', "", ']')}) {
        try {
            parse_json_strict(text);
            ADD_FAILURE() << text.substr(0, 20);
        } catch (const Error& e) {
            EXPECT_NE(std::string_view(e.what()).find("recursion limit exceeded"), std::string_view::npos) << e.what();
        }
        EXPECT_TRUE(try_parse_json_strict(text).is_discarded());
    }
    EXPECT_EQ(try_parse_json_strict(R"({"a":[1]})"), nlohmann::json::parse(R"({"a":[1]})"));
    EXPECT_TRUE(try_parse_json_strict(R"({"a":1,"a":2})").is_discarded());
}

}  // namespace
}  // namespace corvane
