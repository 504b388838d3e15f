/*
 * Turns the account password into two keys, keeps them as hex in the secret store and seals small
 * values under such keys. The password goes through derive_account_key once for each purpose;
 * store_account_keys writes the results, and load_wrap_key later reads the wrap key back for use
 * with seal_data and open_sealed. Those two put the nonce, the base64 text and the errors around
 * gcm_seal and gcm_open, which answer only true or false. No state is shared in memory: what one
 * call leaves for another lives in secrets.toml.
 */
#include "core/account/keys/account_keys.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

namespace {

// Part of the key's definition: another count gives another key from the same password, and values
// sealed before would no longer open.
constexpr int kRounds = 600'000;
constexpr size_t kNonceSize = kGcmNonceSize;
constexpr size_t kTagSize = kGcmTagSize;

constexpr const char* kCouldNotSeal = "could not seal";
constexpr const char* kDoesNotOpen = "the key does not open this data (wrong password?)";

// Ties the context to its scope, so it is freed on each way out of gcm_seal and gcm_open, a failed
// step included.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

AccountKey derive_account_key(std::string_view password, std::string_view account_id, std::string_view purpose) {
    // For account "a1" and purpose "wrap" the salt is "cvn:a1:wrap", 3 + 2 + 4 + 2 = 11 bytes. The
    // purpose is what makes the two keys of one password differ.
    std::string salt;
    salt.reserve(kAccountKeySaltPrefix.size() + account_id.size() + purpose.size() + 2);
    salt.append(kAccountKeySaltPrefix).append(":").append(account_id).append(":").append(purpose);
    AccountKey key{};
    // HMAC itself hashes a password longer than SHA-256's 64-byte block first.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                          static_cast<int>(salt.size()), kRounds, EVP_sha256(), static_cast<int>(key.size()),
                          key.data()) != 1)
        throw Error("the account key could not be made");  // only when the library is out of memory
    return key;
}

boost::asio::awaitable<AccountKeys> make_account_keys(BlockingPool& blocking, std::string password,
                                                      std::string account_id) {
    // The job owns both strings, since it runs on another thread and must not refer to the
    // caller's text.
    auto job = [password = std::move(password), account_id = std::move(account_id)] {
        AccountKeys keys;
        keys.wrap = derive_account_key(password, account_id, kWrapPurpose);
        keys.backup = derive_account_key(password, account_id, kBackupPurpose);
        return keys;
    };
    auto step = run_blocking(blocking, std::move(job));
    co_return co_await std::move(step);
}

std::string account_key_hex(const AccountKey& key) {
    return hex_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

AccountKey wrap_key_from_hex(std::string_view hex) {
    const std::string bytes = hex_decode(hex);
    AccountKey key{};
    // Checked before the copy because the key has room for exactly 32 bytes; 62 digits decode to
    // 31 bytes and count as locked.
    if (bytes.size() != key.size()) throw Error("locked", 423);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

WrapKey load_wrap_key(const AppPaths& paths) {
    auto hex = get_secret(load_secrets(paths), kWrapKeySecret);
    if (!hex) throw Error("locked", 423);
    return wrap_key_from_hex(*hex);
}

void store_account_keys(const AppPaths& paths, SecretsKeeper& keeper, const AccountKeys& keys) {
    // One change for both, so the file does not pair the wrap key of one password with the backup
    // key of another.
    change_secrets(paths, keeper, [&](Secrets& secrets) {
        secrets[kWrapKeySecret] = account_key_hex(keys.wrap);
        secrets[kBackupKeySecret] = account_key_hex(keys.backup);
    });
}

bool gcm_seal(const AccountKey& key, const unsigned char* nonce, std::string_view plain, unsigned char* out) {
    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // The chain stops at the first failing step. GCM adds no padding, so the ciphertext is as long
    // as the plain text and the tag goes right behind it: 5 plain bytes fill out[0..4], the tag
    // out[5..20].
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &length, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + plain.size()) == 1;
}

bool gcm_open(const AccountKey& key, const unsigned char* nonce, std::string_view sealed, unsigned char* out) {
    if (sealed.size() < kGcmTagSize) return false;
    const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
    unsigned char tag[kGcmTagSize];
    // Copied because the cipher call takes a pointer to writable memory, while `sealed` is
    // read-only.
    std::memcpy(tag, sealed.data() + body.size(), kGcmTagSize);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int final_length = 0;
    // The tag is compared only in the final step, after the plain bytes were written. On false,
    // `out` may hold unverified bytes that the caller must discard, as open_sealed does by
    // throwing.
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
           EVP_DecryptUpdate(ctx.get(), out, &length, bytes_of(body), static_cast<int>(body.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) == 1;
}

std::string seal_data(const AccountKey& key, std::string_view bytes) {
    std::string out(kNonceSize + bytes.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // Each seal needs a fresh nonce: repeating one under the same key breaks GCM's secrecy and its
    // tag. Sealing the same bytes twice therefore gives different texts.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) throw Error(kCouldNotSeal);
    if (!gcm_seal(key, nonce, bytes, nonce + kNonceSize)) throw Error(kCouldNotSeal);
    return base64_encode(out);
}

std::string open_sealed(const AccountKey& key, std::string_view sealed_text) {
    const std::string raw = base64_decode_checked(trim_whitespace(sealed_text));
    if (raw.size() < kNonceSize + 1) throw Error("sealed data too short");
    // Text of 13 to 27 bytes has no room for both nonce and tag, and is reported like a wrong key.
    // Exactly 28 bytes is a sealed empty value, whose tag is still checked.
    if (raw.size() < kNonceSize + kTagSize) throw Error(kDoesNotOpen);
    const std::string_view all(raw);
    std::string out(all.size() - kNonceSize - kTagSize, '\0');
    if (!gcm_open(key, bytes_of(all), all.substr(kNonceSize), reinterpret_cast<unsigned char*>(out.data())))
        throw Error(kDoesNotOpen);
    return out;
}

std::string ensure_account_access_key(const AppPaths& paths, SecretsKeeper& keeper) {
    // The check and the write are one change of the file, so that two first calls make one key.
    std::string key;
    // Looks again inside the change, as another call may have stored a key since the read below.
    // Either branch leaves the key to return in `key`.
    auto change = [&](Secrets& secrets) {
        if (auto stored = get_secret(secrets, kAccountKeySecret)) {
            key = std::move(*stored);
            return;
        }
        key = new_access_key();
        secrets[kAccountKeySecret] = key;
    };
    // A store that already holds the key is only read, never rewritten.
    Secrets current = load_secrets_kept(paths, keeper);
    if (auto stored = get_secret(current, kAccountKeySecret)) return std::move(*stored);
    change_secrets(paths, keeper, change);
    return key;
}

}  // namespace corvane
