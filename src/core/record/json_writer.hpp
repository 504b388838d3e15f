// Compact JSON text written straight into a growing output text, for the record writers.
#pragma once
#include <string>
#include <string_view>

namespace corvane::rec {

// The two-character escape that JSON and TOML strings share for a byte ("\\n" for a line feed; the
// quotation mark, reverse solidus, backspace, tab, line feed, form feed, carriage return); nullptr
// for every other byte.
const char* short_escape(char c);

// Appends one JSON string, quotes included: the two-character escapes for the quotation mark, the
// reverse solidus, backspace, tab, line feed, form feed and carriage return, "\u00xx" (lower-case
// hex) for every other byte below 0x20, every other byte as it is (the solidus and UTF-8 included).
void append_json_string(std::string& out, std::string_view text);

// Appends a text as the keyed JSON value's compact writer (nlohmann::json, invalid UTF-8 replaced)
// writes a string: append_json_string's form for valid UTF-8, and otherwise that writer's own, each
// invalid part replaced by U+FFFD.
void append_json_text(std::string& out, std::string_view text);

// Appends a number as the JSON values of the record forms write it; null when it is not finite.
void append_json_number(std::string& out, double value);

// Whether `text` is already exactly what reading it as a keyed JSON value (nlohmann::json, members
// sorted by name) and writing that compactly (invalid UTF-8 replaced) would give, so that it can be
// copied into a larger compact text as it is: no white space, members in strictly ascending byte
// order (none twice), strings of valid UTF-8 with append_json_string's escapes and no other, whole
// numbers without a sign on 0 that fit in 64 bits, the three literals, at most 64 levels deep. A
// number with a fraction or an exponent is never taken (the writer chooses its digits), nor anything
// that does not read. False sends the caller to reading and writing the value; it never misjudges the
// other way.
bool is_compact_sorted_json(std::string_view text);

}  // namespace corvane::rec
