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

// The text of an answer whose status says it failed: "HTTP status client error (404 Not Found) for url
// (<url>)" for 400-499, "HTTP status server error (...)" for 500-599.
std::string http_status_error_text(int status, std::string_view url);

}  // namespace corvane
