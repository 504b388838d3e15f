// Small text helpers shared across the program: folder names made from display names, byte counts
// for people, one-star file name patterns and white-space trimming.
#pragma once
#include <cstddef>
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

// Unicode lower case of valid UTF-8 text.
std::string utf8_lower(std::string_view text);

// The text with ASCII letters lower-cased and every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace corvane
