// The carrier's events posted to this computer: the check of the events key and the carrier's
// signature, and the reading of the event. The first byte picks the part (its low bit); for the
// check the rest is split at line ends into the key, the signature, the timestamp and the body.
//
// Properties: nothing throws; an event is taken only with the stored key, a signature that this
// target made with the carrier's key, and a timestamp inside the window, and never twice; a forged
// or foreign signature is never taken; a read event's call control id is its payload's text.
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/phone/phone_event.hpp"
#include "core/phone/phone_events.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

constexpr int64_t kNow = 1'800'000'000;
const std::string kEventsKey(40, 'a');

struct Carrier {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Carrier() {
        sodium_ready();
        unsigned char seed[crypto_sign_SEEDBYTES] = {7};
        crypto_sign_seed_keypair(pk, sk, seed);
    }
    std::string public_b64() const { return base64_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)); }
    std::string sign(std::string_view text) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
        return base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
};

const Carrier& carrier() {
    static const Carrier c;
    return c;
}

std::string_view next_line(std::string_view& rest) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

void check(uint8_t choice, std::string_view rest) {
    const std::string_view key = next_line(rest);
    const std::string_view signature = next_line(rest);
    const std::string_view timestamp = next_line(rest);
    const std::string_view body = rest;
    ReplayCache seen(std::nullopt);
    CarrierEventPost post;
    post.key = key;
    post.signature = signature;
    post.timestamp = timestamp;
    post.body = body;
    const std::optional<std::string> public_key = carrier().public_b64();
    CarrierEventVerdict verdict{};
    try {
        verdict = check_carrier_event(post, kEventsKey, public_key, kNow, seen);
    } catch (const std::exception& e) {
        broken("the check threw", e.what());
    }
    if (verdict == CarrierEventVerdict::good) {
        const std::string made = carrier().sign(std::string(timestamp) + "|" + std::string(body));
        if (key != kEventsKey || signature != made) broken("an event taken without the key and the carrier's signature", rest);
    }
    // The same event signed for real: taken once, inside the window only, and never with another key.
    if (choice & 2) {
        ReplayCache fresh(std::nullopt);
        const std::string stamp = std::to_string(kNow - (choice >> 2));
        const std::string made = carrier().sign(stamp + "|" + std::string(body));
        CarrierEventPost real{kEventsKey, made, stamp, body};
        if (check_carrier_event(real, kEventsKey, public_key, kNow, fresh) != CarrierEventVerdict::good)
            broken("a good event refused", body);
        if (check_carrier_event(real, kEventsKey, public_key, kNow, fresh) != CarrierEventVerdict::replayed)
            broken("an event taken twice", body);
        CarrierEventPost wrong = real;
        wrong.key = key;
        if (key != kEventsKey && check_carrier_event(wrong, kEventsKey, public_key, kNow, fresh) != CarrierEventVerdict::wrong_key)
            broken("an event taken with another key", key);
    }
}

void read(std::string_view body) {
    nlohmann::json value;
    try {
        value = parse_json_strict(body);
    } catch (const std::exception&) {
        return;
    }
    try {
        PhoneEvent event = read_phone_event(value);
        const nlohmann::json* id = event.payload.is_object() && event.payload.contains("call_control_id")
                                       ? &event.payload["call_control_id"]
                                       : nullptr;
        const std::string expected = id && id->is_string() ? id->get<std::string>() : std::string();
        if (event.call_control_id != expected) broken("a call control id from elsewhere", body);
    } catch (const std::exception& e) {
        broken("reading an event threw", e.what());
    }
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    if (choice & 1)
        read(rest);
    else
        check(choice, rest);
}

}  // namespace corvane::fuzz
