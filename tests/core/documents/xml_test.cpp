/*
 * Pins down a lenient XML reader that splits markup into tokens, decodes entities and finds
 * attributes by searching. Tokens carry offsets into the source string, so the tests cut the
 * original text with them. Malformed input is passed over or left as it stands rather than
 * reported.
 */
#include <gtest/gtest.h>

#include "core/documents/xml.hpp"

namespace corvane {
namespace {

TEST(Xml, TokensOfTagsTextAndSkippedMarkup) {
    std::string xml = R"(<?xml version="1.0"?><w:p a="1"><!-- x --><w:t>a &amp; b</w:t><w:br/></ w:p >tail<broken)";
    auto tokens = tokenize_xml(xml);
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_EQ(tokens[0].kind, XmlToken::Kind::Open);
    EXPECT_EQ(tokens[0].name, "w:p");
    EXPECT_EQ(tokens[0].attributes, R"( a="1")");
    // The range of a tag includes its angle brackets, while a text token's range covers the raw
    // characters, entities still encoded.
    EXPECT_EQ(xml.substr(tokens[0].start, tokens[0].end - tokens[0].start), R"(<w:p a="1">)");
    EXPECT_EQ(tokens[1].name, "w:t");
    EXPECT_EQ(tokens[2].kind, XmlToken::Kind::Text);
    EXPECT_EQ(xml.substr(tokens[2].start, tokens[2].end - tokens[2].start), "a &amp; b");
    EXPECT_EQ(tokens[3].kind, XmlToken::Kind::Close);
    EXPECT_EQ(tokens[4].name, "w:br");
    EXPECT_TRUE(tokens[4].self_closing);
    EXPECT_EQ(tokens[4].attributes, "");
    EXPECT_EQ(tokens[5].kind, XmlToken::Kind::Close);
    EXPECT_EQ(tokens[5].name, "w:p");
    EXPECT_EQ(tokens[6].kind, XmlToken::Kind::Text);  // "tail"; the unclosed "<broken" gives nothing

    // A ">" inside a comment ends it; the rest is character data.
    auto comment = tokenize_xml("<!-- a > b -->");
    ASSERT_EQ(comment.size(), 1u);
    EXPECT_EQ(comment[0].kind, XmlToken::Kind::Text);
    // Every "/" at the end goes; the name ends at any Unicode white space.
    auto odd = tokenize_xml("<x\xC2\xA0y=\"1\"//>");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].name, "x");
    EXPECT_EQ(odd[0].attributes, "\xC2\xA0y=\"1\"");
    EXPECT_TRUE(odd[0].self_closing);
}

TEST(Xml, EntitiesAreDecodedOnceAndOnlyKnownForms) {
    // Code points that are no characters, such as the surrogate D800 or anything above 10FFFF,
    // leave the reference untouched. Decoding is a single pass: "&amp;amp;" becomes "&amp;" and
    // stops there.
    const std::pair<const char*, const char*> cases[] = {
        {"&#x41;&#65;&#x+41;&#+65;", "AAAA"},
        {"&#X41;", "&#X41;"},
        {"&foo;", "&foo;"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"AT&T", "AT&T"},
        {"&amp;amp;", "&amp;"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"a&b&amp;", "a&b&"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#;", "&#;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_unescape(in), out) << in;
    // Quotes are left alone, so the output is meant for element text.
    EXPECT_EQ(xml_escape("a&b<c>\"'"), "a&amp;b&lt;c&gt;\"'");
}

TEST(Xml, AttributeLookUpIsAPlainSearch) {
    EXPECT_EQ(xml_attribute(R"( text:style-name="P1" text:c="3")", "text:c"), "3");
    // The name is matched as a substring, so a longer name ending in it is found as well. The
    // value must be enclosed in double quotes, or the result is empty.
    EXPECT_EQ(xml_attribute(R"( xtext:c="9")", "text:c"), "9");
    EXPECT_EQ(xml_attribute(R"( text:c='3')", "text:c"), std::nullopt);
    EXPECT_EQ(xml_attribute(R"( text:c="3)", "text:c"), std::nullopt);
}

}  // namespace
}  // namespace corvane
