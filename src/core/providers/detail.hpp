// Helpers shared by the provider clients' implementations (not for use outside providers/).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/record/members.hpp"

namespace corvane::providers_detail {

// The address with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

// The member of an object, or null when `j` is not an object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& j, std::string_view key) { return json_member(j, key); }

// The member when it is a string.
inline const std::string* text_member(const nlohmann::json& j, std::string_view key) { return json_text(j, key); }

// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
std::string dump_compact(const nlohmann::json& j);

// A service's JSON answer; a body that is not JSON throws the client's decode error text.
nlohmann::json parse_answer(const std::string& body);

// A 32-bit temperature widened to a 64-bit JSON number (null when it is not finite).
nlohmann::json temperature_value(float t);

}  // namespace corvane::providers_detail
