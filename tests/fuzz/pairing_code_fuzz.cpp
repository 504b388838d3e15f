// Pairing codes as a person pastes them, and the request bodies of the sync settings and pairing
// routes. The first byte picks the reader; the rest is the input.
//
// Properties: a pasted code is refused with one of the three pairing texts, or gives a PairCode of
// version 1 with a 64-digit hex key whose own code text reads back as the same record; a body reader
// gives a record or refuses with a plain-text Error of 400, 415 or 422, nothing else.
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/record/json_body.hpp"
#include "core/sync/pairing.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/records/sync_records.hpp"

namespace corvane::fuzz {
namespace {

constexpr std::string_view kJson = "application/json";

void pasted_code(std::string_view pasted) {
    PairCode code;
    try {
        code = read_pairing_code(pasted);
    } catch (const Error& e) {
        const std::string_view text = e.what();
        if (text != kNotAPairingCode && text != kPairingCodeDidNotParse && text != kPairingCodeInvalid)
            broken("a pairing code refused with another text", text);
        return;
    }
    if (code.v != 1 || code.key.size() != 64) broken("a pairing code taken with another version or key", code.key);
    for (char c : code.key)
        if (hex_value(c) < 0) broken("a pairing code taken with a key that is not hex", code.key);
    const std::string again = pairing_code_text(code);
    PairCode second;
    try {
        second = read_pairing_code(again);
    } catch (const Error& e) {
        broken("a pairing code's own text does not read", again + "\n" + e.what());
    }
    if (!(second == code)) broken("a pairing code reads back changed", again);
}

template <class R>
std::optional<R> body(std::string_view text) {
    try {
        return read_json_body<R>(kJson, text);
    } catch (const Error& refusal) {
        if (!refusal.plain_text()) broken("a body refusal that is not plain text", refusal.what());
        if (refusal.status() != 400 && refusal.status() != 415 && refusal.status() != 422)
            broken("a body refusal with another status", refusal.what());
    }
    return std::nullopt;
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice % 5) {
        case 0: pasted_code(rest); break;
        case 1: pasted_code(base64_encode(rest, Base64::url)); break;  // past the base64 step
        case 2: body<SyncConfigBody>(rest); break;
        case 3: body<PeerBody>(rest); break;
        case 4:
            if (auto join = body<JoinBody>(rest)) pasted_code(join->code);
            break;
    }
}
