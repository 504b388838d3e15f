// The standard reason phrases of HTTP status codes, for texts that name a status ("401
// Unauthorized"). Knows nothing of any transport.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The standard reason phrase of a status ("Unauthorized" for 401); nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);

// "401 Unauthorized": the code, a blank and its standard reason phrase, or "<unknown status code>".
std::string http_status_text(int status);

}  // namespace corvane
