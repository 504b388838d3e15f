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

// Appends a number as the JSON values of the record forms write it; null when it is not finite.
void append_json_number(std::string& out, double value);

}  // namespace corvane::rec
