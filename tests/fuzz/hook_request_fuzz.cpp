// Web calls to an automation: the token they present in the "Authorization" header or the query.
// The first byte says where the header ends and the query begins (0: no header).
//
// Properties: a bearer header of printable ASCII wins over the query; a token taken from the header
// is the rest of the value after "Bearer "; only the exact stored token is accepted.
#include "core/common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/guard.hpp"
#include "server/api/handlers/triggers.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view input) {
    const size_t split = std::min<size_t>(choice, input.size());
    const std::optional<std::string_view> header = choice ? std::optional(input.substr(0, split)) : std::nullopt;
    const std::string_view query = input.substr(split);
    const std::string token = presented_hook_token(header, query);
    if (header && header->starts_with("Bearer ")) {
        bool printable = true;
        for (char c : *header) printable = printable && (c == '\t' || (c >= 0x20 && c < 0x7f));
        if (printable && token != header->substr(7)) broken("the bearer token is not the header's", input);
    }
    if (same_key(token, "tok-1") != (token == "tok-1")) broken("a token taken that is not the stored one", input);
}
