// Two-step sign-in codes of authenticator apps (RFC 6238: HMAC-SHA1 over 30-second steps, 6 digits),
// the base32 text of their secret (RFC 4648, no padding), and the sealing of a secret with the
// service's key for keeping it in the database.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::account_service {

inline constexpr int64_t kTotpStep = 30;

std::string base32_encode(std::string_view bytes);

// The code of one time step (the Unix time divided by 30).
std::string totp_code(std::string_view secret, int64_t step);

// The step of `now` or of the step before or after it whose code `code` is (blanks in it ignored),
// when that step is later than `last_used`; nothing otherwise. A code is taken once.
std::optional<int64_t> totp_step_matching(std::string_view secret, std::string_view code, int64_t now, int64_t last_used);

// The secret sealed with a key made from the service's key (XSalsa20-Poly1305, a random nonce), as
// base64; and opened again (nothing when it does not open).
std::string seal_secret(std::string_view service_key, std::string_view secret);
std::optional<std::string> open_secret(std::string_view service_key, std::string_view sealed);

}  // namespace corvane::account_service
