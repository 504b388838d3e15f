// A small XML tokenizer for the main parts of Word and OpenDocument files, with entity decoding and
// escaping. It never fails on malformed input: it makes what it can of it and stops at a "<" that
// has no ">". Quotes are not considered (a ">" inside an attribute value ends the tag); comments,
// CDATA, declarations and processing instructions end at their first ">" and make no token.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct XmlToken {
    enum class Kind { Open, Close, Text };
    Kind kind = Kind::Text;
    // Open: the element name with its prefix ("w:t"). Close: the text between "</" and ">", trimmed.
    std::string_view name;
    // Open: the raw tag text after the name, from the white space that ends the name on.
    std::string_view attributes;
    size_t start = 0;  // Open: offset of "<"; Text: offset of the first byte
    size_t end = 0;    // Open: offset just after ">"; Text: offset of the next "<" or the end
    bool self_closing = false;
};

// Walks the tokens of a text in document order. The views point into the text, which must outlive
// the tokens.
class XmlTokenizer {
public:
    explicit XmlTokenizer(std::string_view xml) : xml_(xml) {}
    // The next token, or false at the end.
    bool next(XmlToken& token);

private:
    std::string_view xml_;
    size_t pos_ = 0;
};

std::vector<XmlToken> tokenize_xml(std::string_view xml);

// Decodes &lt; &gt; &amp; &quot; &apos;, &#N; and &#xN; in one pass; anything else stays as written.
std::string xml_unescape(std::string_view raw);
// Appends the decoded text to `out`.
void xml_unescape_to(std::string_view raw, std::string& out);

// "&", "<" and ">" escaped, for element content.
std::string xml_escape(std::string_view text);

// The same with '"' as "&quot;", for an attribute's value in double quotes.
std::string xml_escape_attribute(std::string_view text);

// The same with "'" as "&apos;" too: safe in element content and in attributes of either quotes.
std::string xml_escape_all(std::string_view text);

// The raw value of `name="..."` in the attribute text of a tag (first occurrence, plain substring
// search); nothing when absent or unterminated.
std::optional<std::string_view> xml_attribute(std::string_view attributes, std::string_view name);

}  // namespace corvane
