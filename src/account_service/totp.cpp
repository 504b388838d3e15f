/*
 * Makes and checks six-digit time codes and seals their secrets for storage. totp_step_matching
 * turns a clock time into step numbers and has totp_code compute the code of each. Nothing is
 * remembered here: the caller must keep the step it gets back and pass it as `last_used` next
 * time. Sealing and opening both derive their key with box_key, so a secret opens only under the
 * service key it was sealed with.
 */
#include "account_service/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>

#include "core/common/text.hpp"

namespace corvane::account_service {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Hashes a label and the service key down to the size secretbox needs, whatever the service key's
// length. Changing the label would leave every secret already sealed unopenable.
std::array<unsigned char, crypto_secretbox_KEYBYTES> box_key(std::string_view service_key) {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
    const std::string label = "two-step secrets\n" + std::string(service_key);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                       nullptr, 0);
    return key;
}

}  // namespace

std::string base32_encode(std::string_view bytes) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Only the lowest `bits` bits still count, at most 12 here; older ones are already written
        // and may shift out at the top.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kBase32[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The leftover bits are padded with zeros on the right: the single byte 0xFF gives "7" for its
    // first five bits, then 111 becomes 11100 (28), "4".
    if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
    return out;
}

std::string totp_code(std::string_view secret, int64_t step) {
    unsigned char counter[8];
    // The HMAC input is the step as 8 bytes, highest byte first, so the array is filled from its
    // end.
    for (int i = 7; i >= 0; --i) {
        counter[i] = static_cast<unsigned char>(step & 0xFF);
        step >>= 8;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), counter, sizeof counter, mac, &length);
    // The offset is 0 to 15 and a SHA-1 MAC has 20 bytes, so the four bytes read below end at
    // index 18 at most.
    const int offset = mac[length - 1] & 0x0F;
    const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
    std::string code = std::to_string(binary % 1000000);
    // to_string drops leading zeros: 42 must come out as "000042".
    return std::string(6 - code.size(), '0') + code;
}

std::optional<int64_t> totp_step_matching(std::string_view secret, std::string_view code, int64_t now, int64_t last_used) {
    std::string digits;
    for (char c : code)
        if (c != ' ' && c != '-') digits += c;
    // The comparison below reads exactly 6 bytes, so any other length has to stop here.
    if (digits.size() != 6) return std::nullopt;
    const int64_t current = now / kTotpStep;
    // With `now` 95 the steps tried are 3, 2 and 4; if 3 was used last, only 4 can still match.
    for (int64_t step : {current, current - 1, current + 1}) {
        if (step <= last_used) continue;
        const std::string expected = totp_code(secret, step);
        if (sodium_memcmp(expected.data(), digits.data(), 6) == 0) return step;
    }
    return std::nullopt;
}

std::string seal_secret(std::string_view service_key, std::string_view secret) {
    const auto key = box_key(service_key);
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A nonce must not repeat under one key, so each sealing draws its own and stores it in front
    // of the MAC and ciphertext.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(secret.data()),
                          secret.size(), nonce, key.data());
    return base64_encode(out);
}

std::optional<std::string> open_secret(std::string_view service_key, std::string_view sealed) {
    std::optional<std::string> bytes = base64_decode(sealed);
    // Without this check the unsigned subtraction below would wrap on short input. An empty secret
    // seals to exactly this minimum.
    if (!bytes || bytes->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const auto key = box_key(service_key);
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data());
    std::string out(bytes->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                   bytes->size() - crypto_secretbox_NONCEBYTES, nonce, key.data()) != 0)
        return std::nullopt;
    return out;
}

}  // namespace corvane::account_service
