// Sealed bodies as another computer sends them: peer requests and answers, relay and mailbox items.
// The first byte is the team key's fill byte.
//
// Properties: a body opens or is refused with one of the two fixed refusals, "too short" exactly when
// it has fewer than 40 bytes (so no refusal carries the input); whatever opens is 40 bytes shorter than
// the body (a fuzzer cannot forge the tag, so nothing but the seeds' own seals opens); and the input's
// bytes sealed under the key open back to themselves.
#include "core/common/error.hpp"
#include "core/sync/team_key.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view body) {
    TeamKey key;
    key.fill(choice);
    try {
        const std::string plain = open_sealed_body(key, body);
        if (plain.size() + kSealedBodyMinBytes != body.size()) broken("an opened body of the wrong length", body);
    } catch (const Error& e) {
        const std::string_view what = e.what();
        const std::string_view want = body.size() < kSealedBodyMinBytes ? kSealedBodyTooShort : kSealedBodyDidNotOpen;
        if (what != want) broken("a refusal of another kind", what);
    }
    if (open_sealed_body(key, seal_body(key, body)) != body) broken("a seal does not open to its bytes", body);
}
