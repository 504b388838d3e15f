#include <gtest/gtest.h>

#include "core/common/text.hpp"

namespace corvane {
namespace {

TEST(Text, Slugify) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello, World!", "hello-world"},
        {"  --Data  Analyst--", "data-analyst"},
        {"\xC3\x9c" "ber Caf\xC3\xA9 2", "ber-caf-2"},
        {"!!!", ""},
        {"", ""},
        {"a__b", "a-b"},
        {"MiXeD123", "mixed123"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(slugify(in), out) << in;
}

TEST(Text, HumanSizeStepsAndRoundsHalfToEven) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {2'500, "2 KB"},
        {3'500, "4 KB"},
        {999'499, "999 KB"},
        {999'500, "1000 KB"},
        {1'000'000, "1 MB"},
        {2'500'000, "2 MB"},
        {999'999'999, "1000 MB"},
        {1'000'000'000, "1.0 GB"},
        {1'500'000'000, "1.5 GB"},
        {1'050'000'000, "1.0 GB"},
        {1'150'000'000, "1.2 GB"},
        {1'049'999'999, "1.0 GB"},
        {18'446'744'073'709'551'615ull, "18446744073.7 GB"},
    };
    for (const auto& [n, out] : cases) EXPECT_EQ(human_size(n), out) << n;
}

TEST(Text, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"a*b", "ab", false},        {"a*b", "axb", true},     {"*", "", true},
        {"abc", "abc", true},        {"abc", "abcd", false},   {"*.gguf", ".gguf", true},
        {"model*", "model", true},   {"voices-*.bin", "voices-.bin", false},
        {"voices-*.bin", "voices-en.bin", true},              {"*.GGUF", "x.gguf", false},
        {"a*b*c", "axb*c", true},    {"a*b*c", "axbyc", false}, {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(Text, TrimWhitespaceIncludingUnicodeSpaces) {
    EXPECT_EQ(trim_whitespace("  guest\n"), "guest");
    EXPECT_EQ(trim_whitespace("\t a b \r\n"), "a b");
    EXPECT_EQ(trim_whitespace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim_whitespace("\xC3\xA9"), "\xC3\xA9");        // a letter ending in a continuation byte
    EXPECT_EQ(trim_whitespace(" \n "), "");
}

TEST(Text, Utf8CutNeverSplitsACharacter) {
    const std::string euro = "a\xE2\x82\xAC" "b";  // a, a three-byte character, b
    const std::tuple<std::string, size_t, std::string> cases[] = {
        {euro, 10, euro},
        {euro, 5, euro},
        {euro, 4, "a\xE2\x82\xAC"},
        {euro, 3, "a"},
        {euro, 2, "a"},
        {euro, 1, "a"},
        {euro, 0, ""},
        {"\xF0\x9F\x98\x80", 3, ""},                      // a four-byte character
        {"ab\x80\x80\x80\x80", 4, "ab\x80\x80"},          // stray continuation bytes cut anywhere
        {"a\xFF\xFF", 2, "a\xFF"},
    };
    for (const auto& [text, max, cut] : cases) EXPECT_EQ(utf8_cut(text, max), cut) << text << " at " << max;
}

}  // namespace
}  // namespace corvane
