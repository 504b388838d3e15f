/*
 * Runs a table of JSON texts through the compact-and-sorted check and compares each verdict with
 * the expected one. A text that should be taken is also parsed and dumped by nlohmann, and must
 * come back byte for byte.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/record/json_writer.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// A text taken as compact and sorted is exactly what reading and writing it gives; texts the keyed
// writer would write otherwise are never taken.
TEST(JsonWriter, CompactSortedTexts) {
    struct Case {
        std::string text;
        bool taken;
    };
    // The last accepted text and the last refused one mark the nesting limit: 64 open brackets
    // pass, 65 do not, although both are valid JSON. The integer limits are tested the same way,
    // with the largest and smallest 64-bit values taken and their neighbours refused.
    const Case cases[] = {
        {"{}", true},
        {"[]", true},
        {"null", true},
        {"true", true},
        {"0", true},
        {"-12", true},
        {"18446744073709551615", true},
        {"-9223372036854775808", true},
        {R"({"a":1,"b":[1,"two",null,{"c":false}],"c":{}})", true},
        {"\"q\\\" s\\\\ b\\b f\\f n\\n r\\r t\\t \\u0001\\u001f / \x7f é 😀\"", true},
        {"{\"Z\":1,\"a\":2,\"é\":3}", true},  // by bytes
        {R"({"\n":1,"A":2})", true},         // by the names read, not as written
        {std::string(64, '[') + std::string(64, ']'), true},

        {R"({"b":1,"a":2})", false},
        {R"({"A":1,"\n":2})", false},
        {R"({"a":1,"a":2})", false},
        {R"({ "a":1})", false},
        {"[1, 2]", false},
        {"1 ", false},
        {R"("\/")", false},
        {R"("\u0041")", false},
        {R"("\u001F")", false},
        {R"("\u0008")", false},
        {R"("\ud83d\ude00")", false},
        {"\"raw\ttab\"", false},
        {"\"\xff\"", false},
        {"\"\xed\xa0\x80\"", false},  // a surrogate
        {"1.0", false},
        {"1e5", false},
        {"-0", false},
        {"01", false},
        {"18446744073709551616", false},
        {"-9223372036854775809", false},
        {"", false},
        {"nul", false},
        {"[1,]", false},
        {R"({"a"})", false},
        {R"({"a":1)", false},
        {R"("abc)", false},
        {R"("\u00)", false},
        {std::string(65, '[') + std::string(65, ']'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rec::is_compact_sorted_json(c.text), c.taken);
        // The round trip is limited to taken texts because json::parse throws on broken ones such
        // as "[1,]".
        if (c.taken) EXPECT_EQ(json::parse(c.text).dump(-1, ' ', false, json::error_handler_t::replace), c.text);
    }
}

}  // namespace
}  // namespace corvane
