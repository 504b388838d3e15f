// Small text helpers shared across the program: folder names made from display names, byte counts
// for people, one-star file name patterns and white-space trimming.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// A folder name made from a display name: ASCII letters (lowered) and digits kept, every run of
// other characters turned into one "-", none at either end. Empty when nothing is left.
std::string slugify(std::string_view text);

// A byte count in decimal units: "999 bytes", "12 KB", "340 MB", "1.5 GB" (ties round to even).
std::string human_size(uint64_t bytes);

// Matches a name against a pattern with at most one meaningful "*" (the first; any later one is a
// plain character). Case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view name);

// The text without white space (Unicode White_Space, UTF-8) at either end.
std::string_view trim_whitespace(std::string_view text);

}  // namespace corvane
