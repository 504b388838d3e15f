// Text in a named character set turned into UTF-8, for bodies of outside answers that name their
// charset ("text/html; charset=iso-8859-1"). Pure; never fails.
#pragma once
#include <string>
#include <string_view>

namespace corvane {

// The bytes decoded from `charset` (any name or alias ICU knows, letters in any case) into UTF-8,
// bytes that do not decode replaced by U+FFFD. An empty or unknown name reads as UTF-8, invalid
// sequences repaired.
std::string decode_charset(std::string_view bytes, std::string_view charset);

// The value of the "charset" parameter of a Content-Type value (quotes removed), or the empty text.
std::string content_type_charset(std::string_view content_type);

}  // namespace corvane
