// An Ed25519 key pair standing in for the phone carrier's, which signs "<timestamp>|<body>" of every
// event it posts, and the two headers it sends them with.
#pragma once
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/sodium.hpp"
#include "core/common/text.hpp"

namespace corvane::test {

struct CarrierKeys {
    CarrierKeys() {
        sodium_ready();
        crypto_sign_keypair(public_key, secret_key);
    }
    std::string public_b64() const {
        return base64_encode(std::string_view(reinterpret_cast<const char*>(public_key), sizeof public_key));
    }
    std::string sign(const std::string& text) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), secret_key);
        return base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
    // telnyx-timestamp and telnyx-signature-ed25519 of the body signed at `ts`.
    std::vector<std::pair<std::string, std::string>> headers(const std::string& body, int64_t ts) const {
        const std::string stamp = std::to_string(ts);
        return {{"telnyx-timestamp", stamp}, {"telnyx-signature-ed25519", sign(stamp + "|" + body)}};
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
};

}  // namespace corvane::test
