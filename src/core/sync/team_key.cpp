/*
 * Derives, makes and uses the team key with libsodium. load_team_key turns the stored hex into a
 * key, which seal_body and open_sealed_body use for the bodies and relay_mailbox_id hashes into a
 * mailbox name. Hashing goes through tagged_hash, whose tag keeps the derived key and the mailbox
 * id apart. Working copies of keys sit in Wiped buffers, cleared on every way out, exceptions
 * included.
 */
#include "core/sync/team_key.hpp"

#include <algorithm>

#include <sodium.h>

#include "core/common/error.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// The asserts pin what computers must agree on: another tag length would mean other keys or
// mailbox ids, and other sizes would not fit the buffers handed to libsodium below.
static_assert(kTeamKeyTag.size() == 19);
static_assert(kRelayMailboxTag.size() == 12);
static_assert(kSealNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kSealTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(sizeof(TeamKey) == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// libsodium is made ready once, before its first use here.
// Bytes that are wiped when they go out of scope.
template <std::size_t N>
struct Wiped {
    std::array<unsigned char, N> bytes{};
    Wiped() = default;
    // Not copyable, so no second copy of the bytes arises by accident; pass it by reference.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    // sodium_memzero rather than memset, which a compiler may drop for memory that is about to go
    // away.
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
    unsigned char* data() { return bytes.data(); }
};

// The 32 bytes of a key written as hex (either case, white space at either end ignored), or false.
// Decoded digit by digit into `out`, so that no unwiped copy of the key is left behind.
bool key_from_hex(std::string_view text, Wiped<32>& out) {
    // Only a view is trimmed, so the key's text is not copied. On false, `out` may hold the digits
    // decoded so far and must not be used.
    const std::string_view hex = trim_whitespace(text);
    // Checked before the loop, which reads up to index 63 without further tests.
    if (hex.size() != 2 * out.bytes.size()) return false;
    for (std::size_t i = 0; i < out.bytes.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // For example, "4f" gives 4 * 16 + 15 = 79.
        out.bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// SHA-256 of the tag followed by the key.
void tagged_hash(std::string_view tag, const unsigned char* key, std::size_t key_size, unsigned char* digest) {
    // Tag and key are joined with no separator or length between them, which stays unambiguous
    // because both have fixed lengths. `digest` needs room for 32 bytes.
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(tag.data()), tag.size());
    crypto_hash_sha256_update(&state, key, key_size);
    crypto_hash_sha256_final(&state, digest);
    // The state has taken in key bytes, so it is wiped too.
    sodium_memzero(&state, sizeof state);
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::optional<TeamKey> load_team_key(const Secrets& secrets) {
    Wiped<32> decoded;
    if (const auto wrap = secrets.find("wrap_key"); wrap != secrets.end() && key_from_hex(wrap->second, decoded)) {
        sodium_ready();
        TeamKey key;
        tagged_hash(kTeamKeyTag, decoded.data(), decoded.bytes.size(), key.data());
        return key;
    }
    // `decoded` may hold part of an unusable wrap key here; a successful decode overwrites all 32
    // bytes.
    if (const auto paired = secrets.find("sync_team_key");
        paired != secrets.end() && key_from_hex(paired->second, decoded)) {
        TeamKey key;
        std::copy(decoded.bytes.begin(), decoded.bytes.end(), key.begin());
        return key;
    }
    return std::nullopt;
}

// Repeats the first test of load_team_key and must stay in step with it. A wrap key that is
// present but unusable gives false, even where load_team_key then finds the paired key.
bool team_key_is_accounts(const Secrets& secrets) {
    Wiped<32> decoded;
    const auto wrap = secrets.find("wrap_key");
    return wrap != secrets.end() && key_from_hex(wrap->second, decoded);
}

std::string new_team_key() {
    sodium_ready();
    Wiped<32> key;
    randombytes_buf(key.data(), key.bytes.size());
    return hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.bytes.size()));
}

std::string seal_body(const TeamKey& key, std::string_view plain) {
    sodium_ready();
    Wiped<32> working;
    std::copy(key.begin(), key.end(), working.bytes.begin());
    // Sized for the whole result at once: 5 plain bytes give 24 + 5 + 16 = 45.
    std::string sealed(kSealNonceBytes + plain.size() + kSealTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // The nonce must be drawn before encrypting, which reads it from the front of the same buffer.
    // It is fresh for each seal, since a nonce used twice under one key would break the secrecy of
    // both bodies.
    randombytes_buf(out, kSealNonceBytes);
    unsigned long long written = 0;
    // Writes ciphertext and tag together behind the nonce, plain.size() + 16 bytes, which fills
    // the string exactly. The null arguments stand for no associated data and the secret nonce
    // this cipher does not use.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kSealNonceBytes, &written, bytes_of(plain), plain.size(), nullptr,
                                               0, nullptr, out, working.data());
    return sealed;
}

std::string open_sealed_body(const TeamKey& key, std::string_view sealed) {
    // Must come first: with fewer than 40 bytes the subtraction that sizes `plain` could wrap
    // around. Exactly 40 leaves a 16-byte tag and an empty text.
    if (sealed.size() < kSealedBodyMinBytes) throw Error(std::string(kSealedBodyTooShort));
    sodium_ready();
    Wiped<32> working;
    std::copy(key.begin(), key.end(), working.bytes.begin());
    const std::string_view nonce = sealed.substr(0, kSealNonceBytes);
    const std::string_view cipher = sealed.substr(kSealNonceBytes);
    std::string plain(cipher.size() - kSealTagBytes, '\0');
    unsigned long long written = 0;
    // Checks the tag over the whole ciphertext; on a mismatch the throw drops `plain`, so the
    // caller gets no bytes from it.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr,
                                                   bytes_of(cipher), cipher.size(), nullptr, 0, bytes_of(nonce),
                                                   working.data()) != 0)
        throw Error(std::string(kSealedBodyDidNotOpen));
    plain.resize(written);
    return plain;
}

// Takes the key as load_team_key gives it, so on a signed-in computer the id is a hash of a hash.
// The id goes out in a header, and the one-way hash lets it do so without giving away the key.
std::string relay_mailbox_id(const TeamKey& key) {
    sodium_ready();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    tagged_hash(kRelayMailboxTag, key.data(), key.size(), digest.data());
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace corvane
