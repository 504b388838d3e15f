// The answer of Google's token endpoint, to a code exchange or a refresh, read strictly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Every member optional; null counts as absent; unknown members are skipped.
struct TokenResp {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<uint64_t> expires_in;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    bool operator==(const TokenResp&) const = default;
};

// One JSON object and nothing but white space after it; a member given twice, a text member that is
// not a text, or an `expires_in` that is not a whole number from 0 up is refused. Throws Error
// "error decoding response body: <cause>" (json_decode_error_text).
TokenResp read_token_resp(std::string_view body);

}  // namespace corvane
