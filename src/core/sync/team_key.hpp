// The team key: the one secret that the computers of a team share for peer sync. It seals every body
// one computer sends another (directly, through the relay or through the account mailbox) and names
// the team's mailbox at the relay; requests between computers are signed with it through
// core/common/signed_request.
//
// Everything here is a pure function of its inputs, apart from drawing random bytes; nothing keeps
// state, and every call may run on any thread at once. Working copies of keys made here are wiped
// (sodium_memzero) before they are let go. Never: a sealed body that does not authenticate gives no
// plain bytes at all, not even a part of them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/secrets.hpp"

namespace corvane {

using TeamKey = std::array<uint8_t, 32>;

// Hashed in front of the wrap key to derive the team key of a signed-in computer (19 bytes).
inline constexpr std::string_view kTeamKeyTag = "corvane-team-key-v1";
// Hashed in front of the team key to name the team's mailbox at the relay (12 bytes).
inline constexpr std::string_view kRelayMailboxTag = "cvn-relay-id";

// A sealed body: nonce, then ciphertext, then tag. The shortest one seals an empty text.
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealedBodyMinBytes = kSealNonceBytes + kSealTagBytes;

inline constexpr std::string_view kSealedBodyTooShort = "sealed body too short";
inline constexpr std::string_view kSealedBodyDidNotOpen = "sealed body did not open: wrong team key or tampered";

// The team key of the secrets given, read from nothing else. A usable "wrap_key" (after trimming
// white space: hex of either case, exactly 32 bytes) wins: the key is SHA-256 of kTeamKeyTag followed
// by its bytes, the same on every computer of the account. Else a usable "sync_team_key" (the same
// form) is the key itself. Else none. Never fails: an unusable value is passed over.
std::optional<TeamKey> load_team_key(const Secrets& secrets);

// Whether the team key of the secrets given is the account's: they hold a usable "wrap_key".
bool team_key_is_accounts(const Secrets& secrets);

// A fresh team key as 64 lower-case hex digits: the form stored as "sync_team_key".
std::string new_team_key();

// The plain bytes sealed under the key: a fresh random 24-byte nonce, then their XChaCha20-Poly1305
// ciphertext and 16-byte tag, with no associated data. Two seals of the same bytes differ.
std::string seal_body(const TeamKey& key, std::string_view plain);

// The plain bytes of a sealed body. Throws Error kSealedBodyTooShort for fewer than 40 bytes and
// kSealedBodyDidNotOpen when it does not authenticate under the key (another key, any changed or
// missing byte); the caller adds its own context.
std::string open_sealed_body(const TeamKey& key, std::string_view sealed);

// The team's mailbox id at the relay (the header x-cvn-team): 64 lower-case hex digits of SHA-256
// over kRelayMailboxTag followed by the key. Computers with one team key compute the same id.
std::string relay_mailbox_id(const TeamKey& key);

}  // namespace corvane
