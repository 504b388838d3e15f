#include "core/account/account_seal.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Cipher new_cipher() {
    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw Error("the cipher is not available");
    return ctx;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

WrapKey wrap_key_from_hex(std::string_view hex) {
    WrapKey key{};
    if (hex.size() != key.size() * 2) throw Error("locked");
    for (size_t i = 0; i < key.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw Error("locked");
        key[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return key;
}

WrapKey load_wrap_key(const AppPaths& paths) {
    auto hex = get_secret(load_secrets(paths), kWrapKeySecret);
    if (!hex) throw Error("locked");
    return wrap_key_from_hex(*hex);
}

std::string seal_data(const WrapKey& key, std::string_view bytes) {
    std::string out(kNonceSize + bytes.size() + kTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    auto* sealed = nonce + kNonceSize;
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) throw Error("no random bytes for the seal");
    Cipher ctx = new_cipher();
    int length = 0;
    int final_length = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sealed, &length, bytes_of(bytes), static_cast<int>(bytes.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sealed + length, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            sealed + bytes.size()) != 1)
        throw Error("the value could not be sealed");
    return base64_encode(out);
}

std::string open_sealed(const WrapKey& key, std::string_view sealed_text) {
    auto raw = base64_decode(sealed_text);
    if (!raw) throw Error("the sealed value is not base64");
    if (raw->size() < kNonceSize + 1) throw Error("the sealed value is too short");
    if (raw->size() < kNonceSize + kTagSize) throw Error("the sealed value does not open with this key");
    const std::string_view all(*raw);
    const std::string_view nonce = all.substr(0, kNonceSize);
    const std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
    std::string tag(all.substr(all.size() - kTagSize));
    std::string out(body.size(), '\0');
    Cipher ctx = new_cipher();
    int length = 0;
    int final_length = 0;
    auto* plain = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain, &length, bytes_of(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain + length, &final_length) != 1)
        throw Error("the sealed value does not open with this key");
    return out;
}

}  // namespace corvane
