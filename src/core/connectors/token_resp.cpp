#include "core/connectors/token_resp.hpp"

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

CVN_RECORD(TokenResp, field("access_token", &TokenResp::access_token),
           field("refresh_token", &TokenResp::refresh_token), field("expires_in", &TokenResp::expires_in),
           field("error", &TokenResp::error), field("error_description", &TokenResp::error_description))

}  // namespace corvane::rec

namespace corvane {

TokenResp read_token_resp(std::string_view body) {
    // The record reader also takes the array form of a record; Google's answer is an object.
    const size_t first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || body[first] != '{')
        throw Error(json_decode_error_text("expected a JSON object"));
    try {
        return read_json_document<TokenResp>(body);
    } catch (const Error& e) {
        throw Error(json_decode_error_text(e.what()));
    }
}

}  // namespace corvane
