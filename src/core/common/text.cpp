/*
 * Turns text and bytes into other forms: slugs, readable sizes, trimmed views, hex, percent and
 * base64 codings, and UTF-8 that is checked, repaired, cut or changed in case. Functions that
 * return a view point into the caller's text, which must outlive it. Strict decoders give nothing
 * or throw on bad input, while the lossy ones pass their bytes through utf8_lossy and so give
 * valid UTF-8. utf8_decode and utf8_invalid_length hold the same byte ranges and must change
 * together, since the repair loop calls the second exactly where the first refuses.
 */
#include "core/common/text.hpp"

#include <array>

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/common/error.hpp"
#include "core/common/sodium.hpp"

namespace corvane {

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// n / unit rounded to the nearest whole number, an exact half going to the even neighbour.
uint64_t div_round_half_even(uint64_t n, uint64_t unit) {
    uint64_t q = n / unit;
    uint64_t r = n % unit;
    uint64_t rest = unit - r;  // compare r with unit / 2 without overflow or truncation
    // With a unit of 1000, 2500 leaves r = rest = 500 and an even q, so it stays 2, while 3500
    // goes up from 3 to 4.
    if (r > rest || (r == rest && (q % 2) == 1)) ++q;
    return q;
}

// The characters Unicode counts as white space. Zero-width ones such as U+200B are not among them,
// so trimming leaves those in place.
bool is_space_code_point(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length in bytes of a white-space character starting at s[i], or 0 when there is none there.
size_t space_at(std::string_view s, size_t i) {
    // `i` must lie inside `s`, as this byte is read unchecked; whitespace_length_at is the form
    // that checks.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_space_code_point(c) ? 1 : 0;
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    if ((c & 0xE0) == 0xC0 && cont(1)) {
        // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, the no-break space, so the answer is 2.
        char32_t cp = (char32_t(c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        return is_space_code_point(cp) ? 2 : 0;
    }
    if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        return is_space_code_point(cp) ? 3 : 0;
    }
    // Four-byte characters, stray continuation bytes and sequences cut short end here; no white
    // space lies above U+FFFF.
    return 0;
}

// Start of the last character of s[0, end): steps back over UTF-8 continuation bytes.
size_t last_char_start(std::string_view s, size_t end) {
    // `end` must be above 0. The walk goes back at most three bytes, the most continuation bytes a
    // character can have, so a long run of stray ones costs no more than that.
    size_t i = end - 1;
    while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

}  // namespace

// A separator is written only after a letter or digit, which drops leading ones and collapses
// runs; the one that may be left at the end is taken off last. " Big  Cat!" becomes "big-cat".
std::string slugify(std::string_view text) {
    // A non-ASCII character is several bytes, each of them a separator; runs collapse, so going
    // byte by byte gives the same slug as going character by character.
    std::string slug;
    slug.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (is_ascii_alnum(c)) {
            slug.push_back(static_cast<char>(c));
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');
        }
    }
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

// An empty result means that the slug would not stand for the name. Two Chinese characters
// followed by "7" slug to "7", which many other names would share, so nothing is given.
std::string name_slug(std::string_view name) {
    std::string slug = slugify(name);
    for (char c : slug)
        if (c >= 'a' && c <= 'z') return slug;
    // Digits alone stand for a name made of ASCII alone ("007"), not for one with letters beyond.
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return {};
    return slug;
}

std::string new_name_slug(std::string_view name) {
    std::string slug = name_slug(name);
    if (slug.size() <= kMaxSlugLength) return slug;
    // A "-" just past the bound ends a whole word, so the cut keeps every character before it. Runs
    // of "-" were made one, so neither cut leaves one at the end.
    const size_t dash = slug.rfind('-', kMaxSlugLength);
    // The cut at a word's end is taken only when it keeps at least half of the bound. Were the
    // bound 40, a last "-" at 25 would leave 25 characters, while one at 12 would be passed over
    // for a hard cut at 40.
    slug.resize(dash != std::string::npos && dash >= kMaxSlugLength / 2 ? dash : kMaxSlugLength);
    return slug;
}

// Unlike slugify, this keeps characters beyond ASCII, punctuation among them. Only white space of
// any script and ASCII characters other than letters and digits separate words.
std::string slugify_keeping_scripts(std::string_view text) {
    std::string slug;
    slug.reserve(text.size());
    auto separate = [&slug] {
        if (!slug.empty() && slug.back() != '-') slug.push_back('-');
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // This test has to come before the one for bytes beyond ASCII, or a blank such as U+3000
        // would be copied into the slug instead of separating words.
        if (const size_t blank = whitespace_length_at(text, i)) {
            separate();
            i += blank;
        } else if (c >= 0x80) {
            // The rest of a character beyond ASCII: its continuation bytes.
            size_t end = i + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            slug.append(text.substr(i, end - i));
            i = end;
        } else {
            if (is_ascii_alnum(c)) slug.push_back(ascii_lower(static_cast<char>(c)));
            else separate();
            ++i;
        }
    }
    if (!slug.empty() && slug.back() == '-') slug.pop_back();
    // The ASCII letters are lower-case already; this pass is for the other scripts. It also turns
    // bytes that are not valid UTF-8 into U+FFFD.
    return utf8_lower(slug);
}

std::string human_size(uint64_t bytes) {
    if (bytes >= 1'000'000'000) {
        // Counting in tenths keeps the arithmetic whole: 1,250,000,000 bytes are 12.5 tenths,
        // which round to the even 12 and print as "1.2 GB".
        uint64_t tenths = div_round_half_even(bytes, 100'000'000);
        return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
    }
    // The unit is chosen from the exact count, before rounding, so 999,999 bytes are still given
    // in KB and print as "1000 KB".
    if (bytes >= 1'000'000) return fmt::format("{} MB", div_round_half_even(bytes, 1'000'000));
    if (bytes >= 1'000) return fmt::format("{} KB", div_round_half_even(bytes, 1'000));
    return fmt::format("{} bytes", bytes);
}

// Only the first "*" is a wildcard; a later one is part of the suffix and matches itself. Without
// any, the name must equal the pattern.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == name;
    std::string_view prefix = pattern.substr(0, star);
    std::string_view suffix = pattern.substr(star + 1);
    // Keeps the prefix and suffix from sharing characters: "ab*ba" must not match "aba", though it
    // both starts and ends the right way. It also keeps the subtraction below from wrapping.
    if (name.size() < prefix.size() + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix) return false;
    if (name.substr(name.size() - suffix.size()) != suffix) return false;
    // Between two texts the star must stand for at least one character, so "a*b" refuses "ab". At
    // either end it may stand for nothing: "a*" takes "a".
    if (!prefix.empty() && !suffix.empty() && name.size() == prefix.size() + suffix.size()) return false;
    return true;
}

std::string_view trim_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = last_char_start(text, end);
        // A stray continuation byte right after a trimmed blank makes the step back land before
        // `begin`, where the blank was already cut off. The length test makes sure that the white
        // space fills everything up to `end`.
        if (start < begin || space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

size_t whitespace_length_at(std::string_view text, size_t i) { return i < text.size() ? space_at(text, i) : 0; }

std::string_view trim_end_whitespace(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        size_t start = last_char_start(text, end);
        // Where no white space starts, space_at gives 0, which never equals the distance to `end`,
        // so the loop stops there. It also stops when stray bytes follow the white-space
        // character.
        if (space_at(text, start) != end - start) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
    const size_t begin = text.find_first_not_of(blanks);
    // A text of blanks alone must leave here, since `begin` would otherwise be npos in the
    // arithmetic below.
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// ---- ASCII ----

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Branch-free, so that the compiler can do many bytes at a time.
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        // The subtraction wraps within a byte, so one comparison tests both ends of the range: "A"
        // to "Z" give 0 to 25, "@" gives 255, and bytes beyond ASCII give 63 or more and stay as
        // they are.
        c = static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string hex_decode(std::string_view hex) {
    // Checked before any digit is read, so that hex[i + 1] in the loop is always inside the text.
    if (hex.size() % 2 != 0) throw Error("odd number of hexadecimal digits");
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        if (high < 0) throw Error(fmt::format("invalid hexadecimal digit at offset {}", i));
        const int low = hex_value(hex[i + 1]);
        if (low < 0) throw Error(fmt::format("invalid hexadecimal digit at offset {}", i + 1));
        out[i / 2] = static_cast<char>(high * 16 + low);
    }
    return out;
}

// ---- UTF-8 ----

std::optional<char32_t> utf8_decode(std::string_view s, size_t& i) {
    // `i` must be below s.size(). It moves only when a whole character was read; on failure it
    // stays where it was, and utf8_lossy relies on that to measure the bad bytes from the same
    // place.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out as lead bytes because they could only begin overlong forms of ASCII
    // characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return std::nullopt;
        // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

namespace {

// Whether the 8 bytes at p are all ASCII.
bool ascii_word(const char* p) {
    uint64_t w;
    // The copy allows any alignment of p. The mask looks at the top bit of each byte, so byte
    // order does not matter. Eight bytes must be readable at p.
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (!ascii_word(bytes.data() + i)) return false;
    // The last bytes, at most seven, are too few for a word and go one by one.
    for (; i < n; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
    return true;
}

bool utf8_valid(std::string_view bytes) {
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        // Tried again at each position, so after a character beyond ASCII the fast steps resume
        // wherever the text then stands. A word that mixes both kinds falls through to the single
        // steps below.
        if (i + 8 <= n && ascii_word(bytes.data() + i)) {
            i += 8;
            continue;
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // On success utf8_decode has moved `i` past the character itself.
        if (!utf8_decode(bytes, i)) return false;
    }
    return true;
}

// `cp` must be a Unicode scalar value, at most U+10FFFF and no surrogate; it is not checked here.
// U+00E9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Measures the bad bytes at `i` that count as one error: the longest run that could still have
// begun a character, and at least one byte, so that a caller's loop moves on. For E2 82 followed
// by "A" the answer is 2, and the "A" is kept. It is meant for a place where utf8_decode failed;
// `i` must be inside `s`.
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
            // Set only when the text ran out while every byte so far fitted. A reader that gets
            // its text in parts can tell by it that the rest may still come.
            if (ends_early) *ends_early = true;
            break;
        }
        unsigned char x = b(i + k);
        unsigned char lo = 0x80, hi = 0xBF;
        if (k == 1) {
            if (c == 0xE0) lo = 0xA0;
            else if (c == 0xED) hi = 0x9F;
            else if (c == 0xF0) lo = 0x90;
            else if (c == 0xF4) hi = 0x8F;
        }
        if (x < lo || x > hi) break;
    }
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
        const size_t start_of_char = i;
        if (utf8_decode(bytes, i)) {
            out.append(bytes.data() + start_of_char, i - start_of_char);
        } else {
            // U+FFFD, once for each run that utf8_invalid_length measures. It takes three bytes,
            // so the result can be longer than the input and than the space reserved above.
            out += "\xEF\xBF\xBD";
            i += utf8_invalid_length(bytes, i);
        }
    }
    return out;
}

// Characters are counted by their first bytes, without checking the UTF-8. A `count` beyond the
// end gives the whole text, and 0 gives an empty view.
std::string_view utf8_prefix(std::string_view text, size_t count) {
    size_t i = 0;
    for (size_t c = 0; c < count && i < text.size(); ++c) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

std::string_view utf8_cut(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The character that holds the byte at the cut begins at most three bytes earlier; when that is
    // a lead byte whose sequence reaches past the cut, the cut moves before it.
    size_t start = max_bytes;
    while (start > 0 && max_bytes - start < 3 && (byte(start) & 0xC0) == 0x80) --start;
    // The byte at the cut begins a character, so the cut falls between two characters and can
    // stay.
    if (start == max_bytes) return text.substr(0, max_bytes);
    unsigned char lead = byte(start);
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Take "a" and the euro sign (61 E2 82 AC) cut at 3 bytes: the walk back ends at the lead byte
    // at 1, and 1 + 3 > 3, so only "a" is kept. When the sequence ends by the cut, the byte there
    // is a stray one and the cut stays.
    return text.substr(0, start + length > max_bytes ? start : max_bytes);
}

std::string_view utf8_suffix(std::string_view text, size_t count) {
    size_t start = text.size();
    for (size_t c = 0; c < count && start > 0;) {
        --start;
        // Going backwards, a character counts once its first byte is reached, so the view never
        // begins inside a character of valid text.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++c;
    }
    return text.substr(start);
}

// The root locale makes the result the same on every machine: "I" becomes "i" even where the
// system language is Turkish. The length in bytes may change, so offsets into `text` do not carry
// over to the result.
std::string utf8_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

struct NameOrder::Collation {
    std::unique_ptr<icu::Collator> collator;
};

NameOrder::NameOrder() {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_shared<Collation>();
    made->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (made->collator) {
        // Primary strength compares base letters only, leaving case and accents aside. Numeric
        // collation compares runs of digits by value, so "file 9" comes before "file 10".
        made->collator->setStrength(icu::Collator::PRIMARY);
        made->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    }
    // A missing collator and a failed attribute are both caught here, so a NameOrder that was
    // constructed has a collator to call.
    if (U_FAILURE(status) || !made->collator)
        throw Error(std::string("the collation of names could not be made: ") + u_errorName(status));
    collation_ = std::move(made);
}

bool NameOrder::operator()(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult order = collation_->collator->compareUTF8(
        icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
        icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    // Names that differ only in case or accents are equal to the collator. Comparing their bytes
    // keeps them apart, so a sorted container holds both "Ana" and "ana". A failed comparison
    // falls back to bytes too.
    if (U_FAILURE(status) || order == UCOL_EQUAL) return a < b;
    return order == UCOL_LESS;
}

// A text of slashes alone becomes empty, so "/" gives "".
std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string utf8_upper_first(std::string_view text) {
    if (text.empty()) return {};
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (first < 0x80) {
        std::string out(text);
        if (first >= 'a' && first <= 'z') out[0] = static_cast<char>(first - 'a' + 'A');
        return out;
    }
    size_t next = 0;
    const std::optional<char32_t> cp = utf8_decode(text, next);
    // A text that begins with a broken sequence is given back unchanged rather than repaired.
    if (!cp) return std::string(text);
    std::string out;
    // Mapping a string instead of a single code point allows for characters that grow: a leading
    // German sharp s becomes "SS".
    icu::UnicodeString(static_cast<UChar32>(*cp)).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    out.append(text.substr(next));
    return out;
}

// ---- percent and form decoding ----

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: for "%4" at the end, i + 2 equals the size and the text is
        // refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Only the whole result can be checked, because one character may come as several escapes,
    // such as "%C3%A9".
    if (!utf8_valid(out)) return std::nullopt;
    return out;
}

namespace {

// A "%" without two hexadecimal digits after it is kept as it stands, so "100%" survives. Each
// input byte is looked at once: in form decoding "a+b%2Bc" gives "a b+c", and the decoded plus
// does not turn into a blank.
std::string unescape_lossy(std::string_view text, bool plus_is_blank) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_blank) {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) { return unescape_lossy(text, false); }

std::string form_decode(std::string_view text) { return unescape_lossy(text, true); }

// Gives one piece more than there are "&", empty ones included: "a&&b" yields "a", "" and "b", and
// an empty query yields one empty piece. Nothing is decoded.
std::vector<std::string_view> query_pieces(std::string_view query) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        const size_t amp = query.find('&', start);
        pieces.push_back(query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return pieces;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays part of its name or value. Only
// the first "=" divides: "k=a=b" gives "k" and "a=b". "k" and "k=" both give an empty value;
// repeated names are all kept, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::string_view piece : query_pieces(query)) {
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) pairs.emplace_back(form_decode(piece), std::string());
        else pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

// ---- base64 ----

void sodium_ready() {
    static const int ready = sodium_init();
    (void)ready;
}

std::string base64_encode(std::string_view bytes, Base64 variant) {
    const char* alphabet = variant == Base64::url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t whole = bytes.size() / 3 * 3, rest = bytes.size() - whole;
    const bool padded = variant == Base64::standard;
    // The size must be exact, as the digits are written by index. Five bytes make one whole group
    // and a rest of 2: 4 + 3 = 7 digits for url, 4 + 4 = 8 with padding.
    std::string out(whole / 3 * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1), '\0');
    auto byte = [&](size_t i) -> uint32_t { return static_cast<unsigned char>(bytes[i]); };
    size_t o = 0;
    for (size_t i = 0; i < whole; i += 3) {
        const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    if (rest > 0) {
        // The missing bytes count as zero, which leaves the unused low bits of the last digit
        // zero, as base64_decode demands. "M" alone gives "TQ==" or "TQ".
        const uint32_t v = byte(whole) << 16 | (rest == 2 ? byte(whole + 1) << 8 : 0);
        out[o++] = alphabet[v >> 18];
        out[o++] = alphabet[(v >> 12) & 63];
        if (rest == 2) out[o++] = alphabet[(v >> 6) & 63];
        if (padded) {
            if (rest == 1) out[o++] = '=';
            out[o++] = '=';
        }
    }
    return out;
}

namespace {

// The value of each byte as a digit of the variant (0 to 63), 0xff for every other byte ("=" too).
struct Base64Digits {
    std::array<uint8_t, 256> value{};
    explicit Base64Digits(const char* alphabet) {
        value.fill(0xff);
        for (uint8_t i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = i;
    }
};

const Base64Digits& base64_digits(Base64 variant) {
    static const Base64Digits standard("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    static const Base64Digits url("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    return variant == Base64::url ? url : standard;
}

}  // namespace

// A table decoder (libsodium's constant-time one is several times slower on whole files). The forms
// taken are exactly those base64_encode writes: the standard variant padded to a multiple of four
// with at most two "=", the url variant unpadded, and the bits after the last byte zero.
std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
    const auto& digit = base64_digits(variant).value;
    size_t digits = text.size();
    if (variant == Base64::standard) {
        if (digits % 4 != 0) return std::nullopt;
        if (digits > 0 && text[digits - 1] == '=') --digits;
        // A second "=" is taken off only when the first one was, which leaves digits % 4 at 3. Any
        // other "=" stays among the digits and is refused by the table.
        if (digits > 0 && text[digits - 1] == '=' && digits % 4 == 3) --digits;
    }
    // A single digit left over holds six bits, too few for a byte.
    if (digits % 4 == 1) return std::nullopt;
    std::string out(digits / 4 * 3 + (digits % 4 == 0 ? 0 : digits % 4 - 1), '\0');
    auto at = [&](size_t i) -> uint32_t { return digit[static_cast<unsigned char>(text[i])]; };
    size_t i = 0, o = 0;
    for (; i + 4 <= digits; i += 4) {
        const uint32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
        // Values of real digits stay within six bits when combined, while 0xff lifts the result
        // above 63, so one test covers all four.
        if ((a | b | c | d) > 63) return std::nullopt;
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[o++] = static_cast<char>(v >> 16);
        out[o++] = static_cast<char>(v >> 8);
        out[o++] = static_cast<char>(v);
    }
    if (digits - i == 2) {
        const uint32_t a = at(i), b = at(i + 1);
        // Two digits hold twelve bits for one byte, so the last four must be zero. "TQ==" gives
        // "M", but "TR==" is refused, which leaves each byte string a single accepted spelling.
        if ((a | b) > 63 || (b & 15) != 0) return std::nullopt;
        out[o++] = static_cast<char>(a << 2 | b >> 4);
    } else if (digits - i == 3) {
        const uint32_t a = at(i), b = at(i + 1), c = at(i + 2);
        if ((a | b | c) > 63 || (c & 3) != 0) return std::nullopt;
        const uint32_t v = a << 12 | b << 6 | c;
        out[o++] = static_cast<char>(v >> 10);
        out[o++] = static_cast<char>(v >> 2);
    }
    return out;
}

std::string base64_decode_checked(std::string_view text, Base64 variant) {
    // The text is searched for a culprit only after decoding failed, so good input pays nothing
    // for the messages. What the search does not explain, such as a misplaced "=" in the standard
    // variant or leftover bits, is reported as length or padding.
    if (auto bytes = base64_decode(text, variant)) return std::move(*bytes);
    const bool url = variant == Base64::url;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool symbol = url ? (c == '-' || c == '_') : (c == '+' || c == '/' || c == '=');
        if (!letter_or_digit && !symbol) throw Error(fmt::format("invalid base64 character at offset {}", i));
    }
    throw Error("invalid base64 length or padding");
}

// Unreserved characters and those in `also_keep` pass through; every other byte is escaped, so a
// character beyond ASCII becomes several escapes. With "/" kept, "a b/c" gives "a%20b/c";
// otherwise its slash becomes "%2F".
std::string percent_encode(std::string_view bytes, std::string_view also_keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || also_keep.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` is found at every position without moving `start` on, so the loop below
    // would never end.
    if (from.empty()) return;
    size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // The search goes on in the old text after each match, so what was put in is never searched:
    // "a" to "aa" turns "aba" into "aabaa". Matches do not overlap.
    for (; pos != std::string::npos; pos = text.find(from, start)) {
        out.append(text, start, pos - start);
        out.append(to);
        start = pos + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

}  // namespace corvane
