// The test program makes the same few account keys over and over: every sign-in of every case runs
// two derivations of 600,000 PBKDF2 rounds, about half a second each, and the cases derive the keys
// they expect once more. The test program's link sends every PBKDF2 call through here
// (-Wl,--wrap=PKCS5_PBKDF2_HMAC in CMakeLists.txt): the first call with given inputs runs the
// library's own function, a later call with the very same inputs gets the same bytes from memory.
// The program itself is linked without it.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <openssl/evp.h>

extern "C" int __real_PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                        int iter, const EVP_MD* digest, int keylen, unsigned char* out);

namespace {

std::string field(const void* data, int size) {
    const std::string length = std::to_string(size) + ":";
    if (size <= 0 || data == nullptr) return length;
    return length + std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::mutex memo_mutex;
std::map<std::string, std::string>& memo() {
    static auto* keys = new std::map<std::string, std::string>;  // lives until the process ends
    return *keys;
}

}  // namespace

extern "C" int __wrap_PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen,
                                        int iter, const EVP_MD* digest, int keylen, unsigned char* out) {
    if (keylen <= 0 || out == nullptr)
        return __real_PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest, keylen, out);
    const char* digest_name = digest ? EVP_MD_get0_name(digest) : nullptr;
    const int pass_bytes = passlen < 0 && pass != nullptr ? static_cast<int>(std::strlen(pass)) : passlen;
    const std::string key = field(pass, pass_bytes) + field(salt, saltlen) + std::to_string(iter) + ":" +
                            (digest_name ? digest_name : "") + ":" + std::to_string(keylen);
    {
        std::lock_guard lock(memo_mutex);
        if (auto found = memo().find(key); found != memo().end()) {
            std::memcpy(out, found->second.data(), found->second.size());
            return 1;
        }
    }
    const int made = __real_PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest, keylen, out);
    if (made == 1) {
        std::lock_guard lock(memo_mutex);
        memo().emplace(key, std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(keylen)));
    }
    return made;
}
