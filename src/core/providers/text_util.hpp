// Small text helpers of the provider clients: reading bytes as UTF-8 text, trimming, cutting by
// characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// At a byte where no well-formed character begins: how many bytes its maximal invalid subpart holds
// (at least 1). `ends_early` tells whether the text ends inside a sequence that was whole so far.
size_t utf8_invalid_length(std::string_view s, size_t i, bool* ends_early = nullptr);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space at both ends (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view text);

// At most the first `count` characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t count);

// Unicode lower case of valid UTF-8 text.
std::string utf8_lower(std::string_view text);

}  // namespace corvane
