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

// Compact JSON text; invalid UTF-8 in strings is replaced rather than refused.
std::string dump_compact(const nlohmann::json& j);

// A service's JSON answer; a body that is not JSON throws the client's decode error text.
nlohmann::json parse_answer(const std::string& body);

// Logs at WARN that a model service refused a chat request with `status`: the provider id, the status and the first 300
// characters of its answer (`answer`, already UTF-8), on one line. The service's key, wherever the
// answer repeats it, is written as "***"; the request's headers are never written. (Model-list and
// key-test failures are not logged here: the list refresh keeps them at debug, and a key test shows
// its failure to the person.)
void log_service_failure(std::string_view provider, int status, std::string_view answer,
                         const std::optional<std::string>& key);

// A 32-bit temperature widened to a 64-bit JSON number (null when it is not finite).
nlohmann::json temperature_value(float t);

}  // namespace corvane::providers_detail
