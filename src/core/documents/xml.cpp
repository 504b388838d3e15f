/*
 * Cuts XML into open, close and text tokens and converts between raw and decoded text.
 * XmlTokenizer keeps only a position in the input, and tokenize_xml runs it to the end and
 * collects what it gives. Tokens are views and byte offsets into the input, so a caller can find
 * and replace exact ranges. They stay undecoded: text and attribute values have to go through
 * xml_unescape to be read, and new text through one of the escape functions before it is put back.
 * Nesting is not checked.
 */
#include "core/documents/xml.hpp"

#include <cstdint>

#include "core/common/text.hpp"

namespace corvane {

// Each turn of the loop moves pos_ forward before it returns or continues, so the walk must end.
// For a w:t element holding "Hi", the calls give an Open token at 0 to 5, a Text at 5 to 7 and a
// Close at 7 to 13.
bool XmlTokenizer::next(XmlToken& token) {
    const std::string_view s = xml_;
    while (pos_ < s.size()) {
        if (s[pos_] != '<') {
            // The current byte is not "<", so a Text token is never empty; without a further "<"
            // it runs to the end of the input.
            size_t lt = s.find('<', pos_);
            if (lt == std::string_view::npos) lt = s.size();
            token = XmlToken{};
            token.kind = XmlToken::Kind::Text;
            token.start = pos_;
            token.end = lt;
            pos_ = lt;
            return true;
        }
        size_t gt = s.find('>', pos_ + 1);
        if (gt == std::string_view::npos) {
            // Moving to the end makes every later call return false as well.
            pos_ = s.size();
            return false;
        }
        const size_t start = pos_;
        std::string_view inner = s.substr(pos_ + 1, gt - pos_ - 1);
        pos_ = gt + 1;
        // pos_ is already past the ">", so the walk goes on behind the skipped markup. Text on its
        // two sides comes out as two tokens.
        if (!inner.empty() && (inner.front() == '!' || inner.front() == '?')) continue;
        token = XmlToken{};
        token.start = start;
        token.end = gt + 1;
        if (!inner.empty() && inner.front() == '/') {
            token.kind = XmlToken::Kind::Close;
            token.name = trim_whitespace(inner.substr(1));
            return true;
        }
        token.kind = XmlToken::Kind::Open;
        // Must be read before the slashes are removed below, which keeps them out of the name and
        // the attributes.
        token.self_closing = !inner.empty() && inner.back() == '/';
        while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
        size_t i = 0;
        while (i < inner.size()) {
            // Plain char may be signed, which would make bytes from 0x80 on negative and spoil the
            // range test below.
            unsigned char c = static_cast<unsigned char>(inner[i]);
            // Fast path: ASCII letters, digits and ":" never start white space.
            if (c > 0x20 && c < 0x80) {
                ++i;
                continue;
            }
            // Reached only for control bytes, the blank and non-ASCII bytes, where the slower test
            // is needed.
            if (whitespace_length_at(inner, i) > 0) break;
            ++i;
        }
        token.name = inner.substr(0, i);
        // Keeps its leading white space; empty when the name fills the whole tag.
        token.attributes = inner.substr(i);
        return true;
    }
    return false;
}

std::vector<XmlToken> tokenize_xml(std::string_view xml) {
    std::vector<XmlToken> tokens;
    XmlTokenizer tokenizer(xml);
    XmlToken token;
    while (tokenizer.next(token)) tokens.push_back(token);
    return tokens;
}

namespace {

// Digits of a character reference after "#" or "#x": an optional "+", then at least one digit.
std::optional<uint32_t> parse_number(std::string_view digits, int base) {
    // After the one optional sign, a second "+" fails as a character that is no digit.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * base + d;
        // Checked after every digit, so the value going into the next step fits 32 bits and its
        // product with the base cannot overflow 64 bits, however long the digits run.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// The text an entity name stands for, appended; false when it is not one that is decoded.
bool decode_entity(std::string_view name, std::string& out) {
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with('#')) {
        // Only a small "x" marks hexadecimal. "#x41" and "#65" both give "A", while "#X41" is read
        // as decimal and fails on the "X".
        std::optional<uint32_t> cp = name.starts_with("#x") ? parse_number(name.substr(2), 16)
                                                            : parse_number(name.substr(1), 10);
        // Surrogates and values above 0x10FFFF are no characters and have no valid UTF-8 form.
        // Nothing has been appended at this point, which xml_unescape_to relies on when it keeps
        // the reference as written.
        if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
        utf8_append(out, static_cast<char32_t>(*cp));
    } else {
        return false;
    }
    return true;
}

}  // namespace

void xml_unescape_to(std::string_view raw, std::string& out) {
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            return;
        }
        out.append(raw.substr(pos, amp - pos));
        size_t semi = raw.find(';', amp + 1);
        // With no ";" left, no later "&" can be a complete reference either, so the rest is copied
        // whole.
        if (semi == std::string_view::npos) {
            out.append(raw.substr(amp));
            return;
        }
        if (decode_entity(raw.substr(amp + 1, semi - amp - 1), out)) {
            pos = semi + 1;
        } else {
            // Only the "&" is copied and the search resumes right after it, because a real
            // reference may begin before the ";" that was found. In "a & b &lt;" the first "&"
            // pairs with the final ";" and fails, then the second decodes, giving "a & b <".
            out += '&';
            pos = amp + 1;
        }
    }
}

std::string xml_unescape(std::string_view raw) {
    std::string out;
    // Enough for any input, since a reference is always longer than what it decodes to.
    out.reserve(raw.size());
    xml_unescape_to(raw, out);
    return out;
}

namespace {

// Works byte by byte in one pass, so the "&" of an inserted reference is not escaped again. Bytes
// of multi-byte UTF-8 characters match no case and pass unchanged.
std::string escape_xml(std::string_view text, bool quote, bool apostrophe = false) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += quote ? "&quot;" : "\""; break;
            case '\'': out += apostrophe ? "&apos;" : "'"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string xml_escape(std::string_view text) { return escape_xml(text, false); }

std::string xml_escape_attribute(std::string_view text) { return escape_xml(text, true); }

std::string xml_escape_all(std::string_view text) { return escape_xml(text, true, true); }

std::optional<std::string_view> xml_attribute(std::string_view attributes, std::string_view name) {
    // The needle includes the equals sign and the double quote, so a value in single quotes or
    // with blanks around the "=" is not found.
    std::string needle(name);
    needle += "=\"";
    size_t at = attributes.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    size_t begin = at + needle.size();
    size_t quote = attributes.find('"', begin);
    if (quote == std::string_view::npos) return std::nullopt;
    // Still escaped as in the file. An empty value gives an empty view, which differs from the
    // nothing returned for an absent attribute.
    return attributes.substr(begin, quote - begin);
}

}  // namespace corvane
