/*
 * Works on UTF-8 byte by byte, except for lower-casing, which goes through ICU. utf8_lossy and
 * trim_unicode share valid_sequence as the test of what counts as a character, and utf8_lossy asks
 * utf8_invalid_length how far to skip when that test fails. trim_unicode and utf8_prefix return
 * views into their argument, which must outlive them.
 */
#include "core/providers/text_util.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t valid_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t min;
    uint32_t cp;
    // C0 and C1 could only start overlong forms, and bytes from F5 up would pass U+10FFFF, so none
    // of them is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) {
        // A truncated sequence: still invalid, but only as long as its valid prefix (checked by caller).
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects what the bit patterns alone let through: overlong forms, surrogates and values past
    // the last code point. E2 82 AC gives 0x20AC and passes; ED A0 80 gives 0xD800 and fails.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool is_unicode_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Checks nothing itself: `n` must be the non-zero length that valid_sequence gave for this
// position.
uint32_t decode_at(std::string_view s, size_t i, size_t n) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (n == 1) return b(i);
    uint32_t cp = b(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return cp;
}

}  // namespace

// Expects `i` inside the text, at a sequence already found invalid. The result is at least 1, so a
// caller that skips by it always moves forward. `ends_early` is set only when the text stops
// inside a sequence that was well formed so far.
size_t utf8_invalid_length(std::string_view s, size_t i, bool* ends_early) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (ends_early) *ends_early = false;
    unsigned char c = b(i);
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return 1;
    size_t k = 1;
    for (; k < n; ++k) {
        if (i + k >= s.size()) {
            if (ends_early) *ends_early = true;
            break;
        }
        unsigned char x = b(i + k);
        unsigned char lo = 0x80, hi = 0xBF;
        // After these four first bytes the second byte has a narrower range, which shuts out
        // overlong forms, surrogates and values that are too large.
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            else if (c == 0xED) hi = 0x9F;
            else if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;
        }
        if (x < lo || x > hi) break;
    }
    // For E2 82 41 this is 2: the broken pair is skipped as one, and the 41 is read again as "A".
    return k;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII.
        size_t start = i;
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
        out.append(bytes.data() + start, i - start);
        if (i >= bytes.size()) break;
        size_t n = valid_sequence(bytes, i);
        if (n) {
            out.append(bytes.data() + i, n);
            i += n;
        } else {
            // U+FFFD takes three bytes, so the result can be longer than the input.
            out += "\xEF\xBF\xBD";
            i += utf8_invalid_length(bytes, i);
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    // Leading.
    size_t i = 0;
    while (i < text.size()) {
        size_t n = valid_sequence(text, i);
        // An invalid byte is not a space and ends the trimming.
        if (!n || !is_unicode_space(decode_at(text, i, n))) break;
        i += n;
    }
    text.remove_prefix(i);
    // Trailing: step back over one code point at a time.
    while (!text.empty()) {
        // Goes back over at most three continuation bytes to find where the last character starts.
        // For "a" followed by E3 80 80, j goes from 3 to 1, and the three bytes of U+3000 are
        // removed together.
        size_t j = text.size() - 1;
        while (j > 0 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80 && text.size() - j < 4) --j;
        size_t n = valid_sequence(text, j);
        if (!n || j + n != text.size() || !is_unicode_space(decode_at(text, j, n))) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view utf8_prefix(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t c = 0; c < count && i < text.size(); ++c) {
        // Takes the first byte, then its continuation bytes, without validating: the first 2
        // characters of "héllo" are 3 bytes. A text shorter than `count` comes back whole.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

std::string utf8_lower(std::string_view text) {
    std::string out;
    // The root locale keeps the result the same on every computer, whatever its language settings.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace corvane
