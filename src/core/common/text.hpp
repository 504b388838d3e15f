// The one text module: UTF-8 validity (strict) and repair, cutting at character boundaries, Unicode
// lower case and the reading order of names, trimming, ASCII case, hex digits, percent and form
// decoding, base64, and small texts for people (folder names from display names, byte counts,
// one-star name patterns).
//
// Strict UTF-8 means well-formed as Unicode defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF. Repair replaces each maximal invalid subpart with one U+FFFD. Every module checks
// and repairs UTF-8 here; none keeps a decoder of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// A folder name made from a display name: ASCII letters (lowered) and digits kept, every run of
// other characters turned into one "-", none at either end. Empty when nothing is left.
std::string slugify(std::string_view text);

// The same for a name that is shown as it is made, so that it keeps the letters of every script:
// ASCII letters lowered, ASCII digits and every other character but Unicode white space kept
// (lowered as utf8_lower lowers), every run of white space or other ASCII characters one "-".
// "Phone of Maria" gives "phone-of-maria" as slugify does, "Телефон 2" gives "телефон-2". The
// text must be valid UTF-8.
std::string slugify_keeping_scripts(std::string_view text);

// `base` when `taken(base)` is false, else the first of "<base>-2", "<base>-3", ... that is not
// taken: the id of something new that must not land on one that exists.
template <class Taken>
std::string first_free_slug(const std::string& base, Taken&& taken) {
    if (!taken(base)) return base;
    for (int n = 2;; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

// The slug of a name when it can stand for the name: slugify(name) when that holds a letter from a
// to z or the name is ASCII alone ("007"), else empty. A name in another script keeps at most its
// digits in slugify ("Звіт 2026" gives "2026", and so does "Бюджет 2026"), so such a name takes a
// fallback instead: first_free_slug(name_slug(name).empty() ? "<thing>" : ..., taken).
std::string name_slug(std::string_view name);

// The longest slug a new folder is given: folder names end at 255 bytes, and room is left for the
// "-<n>" of first_free_slug and the hidden ".<slug>.cvn-tmp-<random>" a folder is made in.
inline constexpr size_t kMaxSlugLength = 64;

// name_slug(name) cut to at most kMaxSlugLength characters: the folder of something new named by a
// person. The cut is at the slug's last "-" when that keeps at least half the bound, else at the
// bound, and never leaves a "-" at the end; a slug within the bound is kept as it is. Only new
// folders are named so: folders made before, of any length, are still found by slugify.
std::string new_name_slug(std::string_view name);

// A byte count in decimal units: "999 bytes", "12 KB", "340 MB", "1.5 GB" (ties round to even).
std::string human_size(uint64_t bytes);

// Matches a name against a pattern with at most one meaningful "*" (the first; any later one is a
// plain character). Case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The text without white space (Unicode White_Space, UTF-8) at either end.
std::string_view trim_whitespace(std::string_view text);

// The length in bytes of the white-space character (Unicode White_Space) that begins at byte `i`,
// or 0 when none begins there.
size_t whitespace_length_at(std::string_view text, size_t i);

// The text without white space (Unicode White_Space, UTF-8) at its end; the start stays.
std::string_view trim_end_whitespace(std::string_view text);

// The text without the given ASCII characters at either end (by default the C locale's white space:
// blank, tab, CR, LF, form feed, vertical tab).
std::string_view trim_ascii(std::string_view text, std::string_view blanks = " \t\r\n\f\v");

// The text without the "/" characters at its end (a base address before a path is added).
std::string_view without_trailing_slashes(std::string_view text);

// ---- ASCII case and hex digits ----

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal but for the case of A-Z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Whether every byte is ASCII (below 0x80).
bool is_ascii(std::string_view bytes);

// The value of a hex digit (either case), or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes as lower-case hex digits, two per byte.
std::string hex_encode(std::string_view bytes);

// The bytes of a hex text (either case, nothing trimmed). Throws Error "odd number of hexadecimal
// digits" or "invalid hexadecimal digit at offset N" (N counted from 0); the text itself is never
// put into the error, since it may be a key.
std::string hex_decode(std::string_view hex);

// ---- UTF-8 ----

// Whether the bytes are strict UTF-8.
bool utf8_valid(std::string_view bytes);

// Decodes the character at `i` and moves `i` past it; nothing (and `i` unchanged) when the bytes
// there are not a well-formed character.
std::optional<char32_t> utf8_decode(std::string_view s, size_t& i);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

// At a byte where no well-formed character begins: how many bytes its maximal invalid subpart holds
// (at least 1). `ends_early` tells whether the text ends inside a sequence that was whole so far.
size_t utf8_invalid_length(std::string_view s, size_t i, bool* ends_early = nullptr);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// At most the first `count` characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t count);

// The longest start of the text that holds at most `max_bytes` bytes and does not split a UTF-8
// character (the cut steps back over continuation bytes; bytes that are no UTF-8 cut anywhere).
std::string_view utf8_cut(std::string_view text, size_t max_bytes);

// At most the last `count` characters (code points) of valid UTF-8 text.
std::string_view utf8_suffix(std::string_view text, size_t count);

// Unicode lower case of valid UTF-8 text.
std::string utf8_lower(std::string_view text);

// Orders names as a person reads them in a list, in any script: by the Unicode root collation with
// case and accents aside ("Ёлка" beside "Елена", both before "Яна"), digits by their number
// ("file 2" before "file 10"); names equal so by their bytes, so that the order is total. A copy
// shares its collator with the one it came from: make one per sort, never share it between threads.
class NameOrder {
public:
    NameOrder();
    bool operator()(std::string_view a, std::string_view b) const;

private:
    struct Collation;
    std::shared_ptr<const Collation> collation_;
};

// The text with its first character (a whole UTF-8 character) upper-cased: ASCII a-z as A-Z, any
// other character by its full Unicode upper-case mapping, which may be longer ("ß" gives "SS"); the
// rest follows unchanged. A text that does not begin with a valid character is returned as it is.
std::string utf8_upper_first(std::string_view text);

// ---- percent and form decoding ----

// "%XX" escapes decoded; nothing when a "%" is not followed by two hex digits or the result is not
// UTF-8. For path segments.
std::optional<std::string> percent_decode(std::string_view text);

// "%XX" escapes decoded (a "%" without two hex digits kept as it is, "+" kept), then invalid UTF-8
// repaired.
std::string percent_decode_lossy(std::string_view text);

// One component of form data (application/x-www-form-urlencoded): "+" read as a blank, then as
// percent_decode_lossy.
std::string form_decode(std::string_view text);

// The pieces of a query string between "&", in order, empty ones included, nothing decoded.
std::vector<std::string_view> query_pieces(std::string_view query);

// The name and value pairs of a query string (the part after "?"), in order: the non-empty pieces,
// each split at its first "=" (no "=": an empty value), both sides form-decoded.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// Calls `each(line)` for the lines of a text, cut at "\n" with a "\r" just before it dropped, and no
// empty line after a final "\n" (the empty text has none), until `each` gives false.
template <class F>
void for_each_line(std::string_view text, F each) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            each(text.substr(pos));
            return;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!each(line)) return;
        pos = nl + 1;
    }
}

// ---- base64 ----

enum class Base64 {
    standard,  // "+" and "/", padded with "="
    url,       // "-" and "_", no padding
};

// The bytes in base64.
std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);

// The bytes of a base64 text; nothing when it is not exactly that variant's form (no white space,
// padding as the variant has it).
std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::standard);

// base64_decode with the reason of a refusal: throws Error "invalid base64 character at offset N"
// (N counted from 0) or "invalid base64 length or padding". The text is never put into the error.
std::string base64_decode_checked(std::string_view text, Base64 variant = Base64::standard);

// Every byte but ASCII letters, digits, "-", ".", "_", "~" and the bytes of `also_keep` as "%" and
// two upper-case hex digits.
std::string percent_encode(std::string_view bytes, std::string_view also_keep = {});

// Every occurrence of `from` (not empty) in `text` replaced by `to`, left to right, in one pass: what
// is put in is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace corvane
