// The token endpoint's answers to a code exchange or a refresh. The first byte is unused.
//
// Properties: an answer reads or is refused with the decoding text, nothing else; what reads again
// from its own members reads the same.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/connectors/token_resp.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t, std::string_view body) {
    TokenResp read;
    try {
        read = read_token_resp(body);
    } catch (const Error& e) {
        if (!std::string_view(e.what()).starts_with("error decoding response body: ")) broken("another refusal", e.what());
        return;
    }
    nlohmann::json again = nlohmann::json::object();
    if (read.access_token) again["access_token"] = *read.access_token;
    if (read.refresh_token) again["refresh_token"] = *read.refresh_token;
    if (read.expires_in) again["expires_in"] = *read.expires_in;
    if (read.error) again["error"] = *read.error;
    if (read.error_description) again["error_description"] = *read.error_description;
    if (read_token_resp(again.dump()) != read) broken("the members do not read back", body);
}
