// Random identifiers.
#pragma once
#include <string>

namespace corvane {

// A new random UUID version 4 in lower-case hex with hyphens (8-4-4-4-12).
std::string new_uuid_v4();

// The same without hyphens: 32 lower-case hex digits.
std::string new_uuid_v4_hex();

}  // namespace corvane
