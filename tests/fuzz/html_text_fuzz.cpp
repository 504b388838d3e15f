// What the web tools make of a page: HTML turned into plain text, and an answer body decoded by the
// charset its Content-Type names before that. The first byte picks the way: even, the rest is the
// HTML; odd, the rest is a Content-Type value, a line feed and the body.
//
// Properties: decoding gives UTF-8 whatever the bytes and the charset name; the text of UTF-8 HTML is
// UTF-8; the text has no white space but single blanks inside lines and line feeds between them, no
// blank or white space at either end of a line or of the whole, and never two blank lines in a row.
#include "core/common/charset.hpp"
#include "core/common/text.hpp"
#include "core/tools/html_text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

void text_shape(std::string_view html, const std::string& text) {
    if (utf8_valid(html) && !utf8_valid(text)) broken("the text of UTF-8 HTML is not UTF-8", html);
    if (text.find("\n\n\n") != std::string::npos) broken("two blank lines in a row", html);
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t space = whitespace_length_at(text, i);
        if (space == 0) continue;
        if (text[i] != ' ' && text[i] != '\n') broken("white space other than a blank or a line feed", html);
        if (i == 0 || i + 1 == text.size()) broken("white space at an end of the text", html);
        if (text[i] == ' ' && (text[i - 1] == ' ' || text[i - 1] == '\n' || text[i + 1] == ' ' || text[i + 1] == '\n'))
            broken("a blank beside a blank or at a line's end", html);
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    if (choice % 2 == 0) {
        text_shape(rest, html_to_text(rest));
        return;
    }
    const size_t line_end = rest.find('\n');
    const std::string_view content_type = rest.substr(0, line_end);
    const std::string_view body = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    const std::string decoded = decode_charset(body, content_type_charset(content_type));
    if (!utf8_valid(decoded)) broken("a decoded body is not UTF-8", rest);
    text_shape(decoded, html_to_text(decoded));
}
