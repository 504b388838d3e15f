// The account seal: the account's 32-byte wrap key (kept hex-encoded as the secret "wrap_key" while
// this device is signed in and unlocked) and the sealing of small values under it, such as the keys
// of the model services shared with the account's other computers.
//
// A sealed value is base64 text of a 12-byte random nonce followed by the AES-256-GCM ciphertext and
// its 16-byte tag. Opening checks the tag: a wrong key or a changed byte is an error, never bytes.
// The key is never logged or put into an error text.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct AppPaths;

using WrapKey = std::array<uint8_t, 32>;

// The name of the secret that holds the wrap key.
inline constexpr const char* kWrapKeySecret = "wrap_key";

// The wrap key from secrets.toml of the account folder. Throws Error("locked") when the secret is
// absent or is not 64 hex digits. Blocking (reads secrets.toml).
WrapKey load_wrap_key(const AppPaths& paths);

// The wrap key from its hex text; Error("locked") when it is not 64 hex digits. Pure.
WrapKey wrap_key_from_hex(std::string_view hex);

// The bytes sealed under the key (base64 text). Throws Error when the cipher fails.
std::string seal_data(const WrapKey& key, std::string_view bytes);

// The bytes of a sealed text. Throws Error when the text is not base64, is shorter than a nonce and
// one byte, or does not open under the key.
std::string open_sealed(const WrapKey& key, std::string_view sealed);

}  // namespace corvane
