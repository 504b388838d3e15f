// Single members of JSON values that come from outside (tool arguments, service answers, streamed
// pieces of a model service, stored records), read leniently: a member of the wrong type, or a value
// that is not an object, counts as missing. The one reader of a member out of a plain JSON object;
// records with a field table are read by the record readers instead.
//
// Two forms: a pointer into the value (null when missing), for readers that must tell a missing
// member from an empty one without copying (the stream parsers), and copies (a text with "" for a
// missing one, an optional text, a count).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// The member of an object, or null when `j` is not an object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& j, std::string_view key);

// The member when it is a string; null otherwise.
const std::string* json_text(const nlohmann::json& j, std::string_view key);

// A copy of the member when it is a string; nothing otherwise.
std::optional<std::string> json_str_field(const nlohmann::json& j, std::string_view key);

// The member when it is a string; "" otherwise.
std::string member_text(const nlohmann::json& j, std::string_view key);

// The member when it is a count: a whole number from 0 to 2^64 - 1, written as an integer (3) or as
// a number with a fraction that is whole (3.0, 3e0). A negative number, a fraction (2.5), a
// string ("3") or anything else is no count.
std::optional<uint64_t> member_count(const nlohmann::json& j, std::string_view key);

// The member when it is written as an integer that fits a signed 64-bit value (-5, 512); a number
// with a fraction (512.0, 512.5), a string or anything else is none.
std::optional<int64_t> member_integer(const nlohmann::json& j, std::string_view key);

// A JSON value as a count by the rule of member_count.
std::optional<uint64_t> json_count(const nlohmann::json& value);

}  // namespace corvane
