// Signed-request headers as a receiver reads them: x-cvn-node, x-cvn-ts and x-cvn-sig from any
// caller, with any body. The input is split at "\n" into node, ts, sig, target and body; the first
// byte picks whether the signature is replaced by the one the fields really sign.
//
// Properties: reading never throws; a forged or altered request is never good; the real signature
// of the same fields is good exactly once while its ts lies within the window, then replayed; a
// refused request leaves nothing in the replay cache.
#include "core/common/signed_request.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kKey = "fuzz-key";

std::string_view next_field(std::string_view& rest) {
    auto nl = rest.find('\n');
    auto field = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return field;
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    const std::string_view node = next_field(rest);
    const std::string_view ts = next_field(rest);
    std::string sig(next_field(rest));
    const std::string_view target = next_field(rest);
    const std::string_view body = rest;
    const std::string real = hmac_sha256_hex(kKey, signing_text("POST", target, ts, node, sha256_hex(body)));
    const bool use_real = (choice & 1) != 0;
    if (use_real) sig = real;

    ReplayCache seen(std::nullopt);
    SignedRequestView view{"POST", target, node, ts, sig, body};
    SignatureVerdict verdict = verify_signed_request(kKey, view, kNow, seen);
    if (verdict == SignatureVerdict::good && sig != real) broken("a forged signature was taken", sig);
    if (verdict != SignatureVerdict::good && seen.size() != 0) broken("a refused request stayed in the cache");
    if (verdict == SignatureVerdict::good) {
        if (verify_signed_request(kKey, view, kNow, seen) != SignatureVerdict::replayed) broken("a replay was taken");
        SignedRequestView other_body = view;
        std::string changed = std::string(body) + "x";
        other_body.body = changed;
        ReplayCache fresh(std::nullopt);
        if (verify_signed_request(kKey, other_body, kNow, fresh) == SignatureVerdict::good) broken("a changed body was taken");
    }
    if (use_real && !node.empty() && !ts.empty() && ts.size() <= 9 &&
        ts.find_first_not_of("0123456789") == std::string_view::npos)
        // A short all-digit ts is decades before kNow: always stale, never good.
        if (verdict != SignatureVerdict::stale) broken("an old signature was not stale", ts);
}
