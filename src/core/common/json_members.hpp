// Reading members of JSON values that come from outside (tool arguments, service answers): a member
// of the wrong type, or a value that is not an object, counts as a missing member.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// The member of an object, or null when `j` is not an object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& j, std::string_view key);

// The member when it is a string.
const std::string* json_text(const nlohmann::json& j, std::string_view key);

// A copy of the member when it is a string; nothing otherwise.
std::optional<std::string> json_str_field(const nlohmann::json& j, std::string_view key);

}  // namespace corvane
