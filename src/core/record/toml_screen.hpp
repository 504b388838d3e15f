// What the TOML library may be given to read. toml++ 3.3 asserts (and, built without asserts, reads
// on with undefined behaviour) on a table header whose "[" is followed by anything but a key, and its
// test for Unicode white space reaches an unreachable branch for most non-ASCII characters, which it
// applies to every character outside strings and comments and to a few inside multi-line strings.
//
// screen_toml() follows the strings and comments of a text the way TOML defines them and stops at
// those places before the library sees them: a non-ASCII character outside strings and comments
// (never valid TOML), a header "[" not followed by a key, and in a multi-line basic string a
// backslash followed by a non-ASCII character. The one valid form among them, a non-ASCII character
// first on the line after a line-ending backslash, is handed on written as its \u escape, which
// reads as the same string; places in the rewritten text are mapped back to the original.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/value.hpp"

namespace corvane::rec {

struct ScreenedToml {
    // The text to read instead of the original, when one was written.
    std::optional<std::string> rewritten;
    // Per rewritten line: the column of the escape and how many columns it added.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> added;

    // A line and column of the text read, as a line and column of the original.
    uint32_t original_column(uint32_t line, uint32_t column) const;
};

// Throws ReadError, at the place in the original text, for what the library must not read.
ScreenedToml screen_toml(std::string_view text);

}  // namespace corvane::rec
