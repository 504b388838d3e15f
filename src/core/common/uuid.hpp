// Random identifiers.
#pragma once
#include <string>
#include <string_view>

namespace corvane {

// A new random UUID version 4 in lower-case hex with hyphens (8-4-4-4-12).
std::string new_uuid_v4();

// The same without hyphens: 32 lower-case hex digits.
std::string new_uuid_v4_hex();

// Whether the text has the form of new_uuid_v4: 8-4-4-4-12 hexadecimal digits (either case) and
// hyphens, nothing else. Such a text is safe as one path component.
bool is_uuid_form(std::string_view text);

}  // namespace corvane
