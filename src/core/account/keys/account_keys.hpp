// The account keys and the account seal.
//
// Two 32-byte keys are made from the account password: the wrap key (secret "wrap_key") and the
// backup key (secret "backup_key"), both kept in secrets.toml as 64 lower-case hex digits while this
// computer is signed in and the password has been given here. Every computer of an account that is
// given the same password makes the same keys, so what one seals another opens, while the account
// service, which never sees the keys, cannot.
//
// A sealed value (the account seal) is base64 text of a 12-byte random nonce followed by the
// AES-256-GCM ciphertext (no associated data) and its 16-byte tag: 28 + n bytes before base64.
// Opening checks the tag: a wrong key or a changed byte is an error, never bytes.
//
// This computer's account access key (secret "api_key_account", "cvn_" and 64 hex digits) lets the
// account's other computers call its node API; it is published sealed under the wrap key as the
// `wrapped_key` of the account settings.
//
// Making a key runs 600,000 PBKDF2 rounds (a noticeable fraction of a second): never on an io thread.
// Coroutines use make_account_keys, which runs on the blocking pool. Sealing and opening are cheap.
// A key is never logged or put into an error text. Nothing here changes anything on failure.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace corvane {

struct AppPaths;
class BlockingPool;
class SecretsKeeper;

using AccountKey = std::array<uint8_t, 32>;
using WrapKey = AccountKey;

// The secrets this module keeps.
inline constexpr const char* kWrapKeySecret = "wrap_key";
inline constexpr const char* kBackupKeySecret = "backup_key";
inline constexpr const char* kAccountKeySecret = "api_key_account";
// The account's private key for people and shared chats (core/people keeps it); forgotten at
// sign-out with the rest, since the wrap key it is published under opens it.
inline constexpr const char* kPeoplePrivateKeySecret = "people_private_key";
// Set while the pair published on the account service may still be sealed under an earlier
// password's wrap key (its value tells one password change from the next); the account loop
// publishes the pair again until a put succeeds. Forgotten at sign-out with the rest.
inline constexpr const char* kPeopleResealSecret = "people_keys_reseal";

// The purposes of the two account keys.
inline constexpr std::string_view kWrapPurpose = "wrap";
inline constexpr std::string_view kBackupPurpose = "backup";

// The start of every key's salt; all computers of an account must use the same one.
inline constexpr std::string_view kAccountKeySaltPrefix = "cvn";

// PBKDF2-HMAC-SHA256 of the password's bytes as given (nothing trimmed or normalised), 600,000
// rounds, salt "<prefix>:<account id>:<purpose>", one 32-byte block. Pure and blocking (see above).
AccountKey derive_account_key(std::string_view password, std::string_view account_id, std::string_view purpose);

struct AccountKeys {
    AccountKey wrap{};
    AccountKey backup{};
};

// Both keys of the account, made one after the other on the blocking pool.
boost::asio::awaitable<AccountKeys> make_account_keys(BlockingPool& blocking, std::string password,
                                                      std::string account_id);

// The key as 64 lower-case hex digits, its form in secrets.toml.
std::string account_key_hex(const AccountKey& key);

// The key from its hex text (either case, nothing trimmed). Throws the hex decoder's error for a text
// that is not hex, Error("locked", 423) when it is hex of anything but 32 bytes. Pure.
AccountKey wrap_key_from_hex(std::string_view hex);

// The wrap key from secrets.toml of the account folder, read anew on every call. Throws the secret
// store's error, Error("locked", 423) when there is no "wrap_key", and wrap_key_from_hex's errors.
// Blocking.
WrapKey load_wrap_key(const AppPaths& paths);

// Stores both keys as "wrap_key" and "backup_key" in one write of secrets.toml. Throws the secret
// store's error (nothing stored then). Blocking.
void store_account_keys(const AppPaths& paths, SecretsKeeper& keeper, const AccountKeys& keys);

// AES-256-GCM under the key with a 12-byte nonce and no associated data, the building block of both
// seals. gcm_seal writes the ciphertext and its 16-byte tag (plain.size() + 16 bytes) to `out`;
// gcm_open reads such bytes and writes the plain bytes (sealed.size() - 16) to `out`. Both give
// false when the cipher fails; gcm_open also for a wrong key, a changed byte or fewer than 16 bytes.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
bool gcm_seal(const AccountKey& key, const unsigned char* nonce, std::string_view plain, unsigned char* out);
bool gcm_open(const AccountKey& key, const unsigned char* nonce, std::string_view sealed, unsigned char* out);

// The bytes sealed under the key (base64 text). Throws Error("could not seal") when the cipher fails.
std::string seal_data(const AccountKey& key, std::string_view bytes);

// The bytes of a sealed text, white space at either end ignored. Throws the base64 decoder's error,
// Error("sealed data too short") for fewer than 13 bytes, and Error("the key does not open this data
// (wrong password?)") for a wrong key, a changed byte or a text cut short.
std::string open_sealed(const AccountKey& key, std::string_view sealed);

// This computer's account access key: the stored "api_key_account" (an empty value as it is), or a
// new key made, stored and returned. Calls through one keeper are one at a time, so two first calls
// make one key. Throws the secret store's error (nothing stored then). Blocking.
std::string ensure_account_access_key(const AppPaths& paths, SecretsKeeper& keeper);

}  // namespace corvane
