// People keys and chat-key sealing: what lets people of different accounts share chats end to end.
//
// Each account has one X25519 key pair, the same on every computer of the account. Its private half
// lives in the secret store as "people_private_key" (base64 of the 32 unclamped random bytes) and on
// the account service sealed under the account's wrap key; the public half is computed whenever it is
// needed and never stored here. A shared chat's chat key (32 random bytes) is wrapped for each member
// with an ephemeral X25519 exchange against that member's public key; titles and message bodies are
// sealed under it in the team-key seal's format (core/sync/team_key.hpp).
//
// Everything but load_people_keys, adopt_people_keys, reseal_people_keys, retry_people_reseal and
// person_is_verified is a pure function that may run on any thread. Every private key, shared secret and chat key that passes
// through here is held in a Key32 whose bytes are wiped when it goes. Never: a key is logged or put into an error text.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/account/keys/account_keys.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
class ChatStore;

// 32 key bytes that are wiped (sodium_memzero) when this copy goes; every copy wipes its own bytes.
struct Key32 {
    std::array<uint8_t, 32> bytes{};

    Key32() = default;
    explicit Key32(const std::array<uint8_t, 32>& b) : bytes(b) {}
    Key32(const Key32&) = default;
    Key32& operator=(const Key32&) = default;
    ~Key32();
    bool operator==(const Key32&) const = default;
};

// Hashed in front of a wrap's exchange to make its key-encryption key (17 bytes).
inline constexpr std::string_view kChatKeyWrapTag = "cvn-chat-key-wrap";
// Hashed in front of two public keys to make a safety code (18 bytes).
inline constexpr std::string_view kSafetyCodeTag = "cvn-safety-code-v1";

inline constexpr const char* kKeyNot32Bytes = "a key is not 32 bytes";
inline constexpr const char* kSignInOnThisDevice =
    "Sign in on this device first (it needs your password once to open your keys).";
inline constexpr const char* kStoredKeyNot32Bytes = "the stored key is not 32 bytes";
inline constexpr const char* kWrappedKeyTooShort = "a wrapped key is too short";
inline constexpr const char* kChatKeyNot32Bytes = "a chat key is not 32 bytes";
inline constexpr const char* kSomeone = "Someone";

// The account's private key: from the secret store; else copied from the account service (opened
// with the wrap key); else made here and published (adopting the stored pair when another computer
// published first). Every service call is signed in. Throws the secret store's, the account
// service's and the account seal's errors, kSignInOnThisDevice without a wrap key and
// kStoredKeyNot32Bytes for a stored key of another length; a malformed stored secret is an error and
// nothing new is made then.
boost::asio::awaitable<Key32> load_people_keys(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking);

// Before the wrap key changes (a new password): copies the pair another computer of the account
// published to this computer while the current wrap key still opens it, so that reseal_people_keys
// publishes it again under the new one. Nothing when this computer holds its key already or none is
// published (no pair is made). Never throws: a failure is logged, and the password is changed all the
// same.
boost::asio::awaitable<void> adopt_people_keys(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking);

// After the wrap key changed (a new password): publishes the private key this computer holds again,
// sealed under the new wrap key, so that the account's other computers open it with the new
// password. Nothing when this computer holds none (the next load_people_keys finds the pair).
// Sets kPeopleResealSecret anew before the put and clears it once the put succeeded, so that
// retry_people_reseal tries again after a failure. True when the pair was published or there is
// none here; false when it was not. Never throws: the password is changed by then, so a failure is
// logged (this computer keeps its key).
boost::asio::awaitable<bool> reseal_people_keys(std::shared_ptr<EngineState> engine,
                                                std::shared_ptr<BlockingPool> blocking);

// reseal_people_keys again while kPeopleResealSecret is set (the account loop's passes call it):
// publishes the held pair under the current wrap key and clears the mark once the put succeeded,
// unless a newer password change set it anew meanwhile. Nothing without the mark; the mark alone,
// with no private key here, is cleared. True when nothing is left to publish, false when the put
// (or reading the secrets) failed. Never throws: a failure is logged.
boost::asio::awaitable<bool> retry_people_reseal(std::shared_ptr<EngineState> engine,
                                                 std::shared_ptr<BlockingPool> blocking);

// 32 fresh bytes from the operating system's random source: a new chat key.
Key32 new_chat_key();

// The public key text (base64 of X25519 of the clamped key with the base point).
std::string people_public_text(const Key32& private_key);

// The 32 bytes of a key text: white space at both ends trimmed, strict padded standard base64.
// Throws the base64 decoder's error, or kKeyNot32Bytes.
Key32 decode_key32(std::string_view text);

// Three groups of four digits ("0123 4567 8901") of SHA-256 over kSafetyCodeTag, the first key and
// the second key. Not symmetric in its arguments. Throws decode_key32's errors.
std::string people_safety_code(std::string_view first_public, std::string_view second_public);

// SHA-256 over kChatKeyWrapTag, the shared secret, the ephemeral public key and the recipient's key.
Key32 share_wrap_kek(const Key32& shared_secret, const Key32& ephemeral_public, const Key32& recipient_public);

// The chat key wrapped for the recipient: base64 of the ephemeral public key followed by the chat
// key sealed under the key-encryption key (104 bytes, 140 characters). Throws decode_key32's errors.
std::string wrap_chat_key(const Key32& chat_key, std::string_view recipient_public);

// The chat key of a wrap made for this account. Throws the base64 decoder's error,
// kWrappedKeyTooShort (32 bytes or fewer), the team-key seal's errors and kChatKeyNot32Bytes.
Key32 unwrap_chat_key(std::string_view wrapped, const Key32& private_key);
// The same with this account's public key computed once by the caller (the public key of
// `private_key`, as decode_key32 of people_public_text gives it), for many wraps in a row.
Key32 unwrap_chat_key(std::string_view wrapped, const Key32& private_key, const Key32& own_public);

// The value as compact JSON, sealed under the chat key, as base64 text. Cannot fail.
std::string seal_with_chat_key(const Key32& chat_key, const nlohmann::json& value);

// The JSON value of a sealed text (white space at both ends trimmed). Throws the base64 decoder's
// error, the team-key seal's errors, or the strict JSON reader's (core/common/json_strict.hpp: no
// nesting deeper than 127 levels, no member given twice).
nlohmann::json open_with_chat_key(const Key32& chat_key, std::string_view sealed);

// The chat-store entry that marks a person checked by safety code: "people_verified.<account>".
std::string people_verified_key(std::string_view account);

// True only when the key text is not empty and the person's mark holds exactly it; a store failure
// counts as false. Blocking (one chat-store read).
bool person_is_verified(const ChatStore& store, std::string_view account, std::string_view public_text);

// The `name` of the first object of the list whose `account` is the text `account`, when that is a
// non-empty text; "Someone" in every other case.
std::string display_name_or_someone(const nlohmann::json& people, std::string_view account);

}  // namespace corvane
