/*
 * Checks that sealed text opens only with its own key and only unchanged, and that the wrap key is
 * loaded from the stored secrets. The first test needs only keys and strings; the second saves
 * secrets into a temporary folder and loads them back. Failures are matched by exact message
 * through error_of, so rewording an error breaks these tests.
 */
#include <gtest/gtest.h>

#include "core/account/account_seal.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

WrapKey key_of(uint8_t fill) {
    WrapKey key;
    key.fill(fill);
    return key;
}

TEST(AccountSeal, SealedBytesOpenOnlyUnderTheirKey) {
    const WrapKey key = key_of(7);
    // The length 10 is passed because the text starts with a zero byte, where a plain C string
    // would end.
    for (std::string bytes : {std::string(), std::string("sk-abc"), std::string("\0\xff\x80 binary", 10)}) {
        const std::string sealed = seal_data(key, bytes);
        EXPECT_EQ(open_sealed(key, sealed), bytes);
        // Nonce, text and tag: "sk-abc" gives 12 + 6 + 16 = 34 bytes, and the empty text still
        // gives 28.
        EXPECT_EQ(base64_decode(sealed)->size(), 12 + bytes.size() + 16);
        EXPECT_NE(seal_data(key, bytes), sealed) << "each seal has its own nonce";
        EXPECT_EQ(error_of([&] { open_sealed(key_of(8), sealed); }), "the sealed value does not open with this key");
    }
    // One changed byte anywhere (nonce, text or tag) breaks the seal.
    std::string raw = *base64_decode(seal_data(key, "secret key"));
    for (size_t i : {size_t{0}, size_t{12}, raw.size() - 1}) {
        std::string changed = raw;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_EQ(error_of([&] { open_sealed(key, base64_encode(changed)); }),
                  "the sealed value does not open with this key");
    }
    EXPECT_EQ(error_of([&] { open_sealed(key, base64_encode(std::string(12, 'n'))); }), "the sealed value is too short");
    EXPECT_EQ(error_of([&] { open_sealed(key, "not base64!"); }), "the sealed value is not base64");
}

TEST(AccountSeal, TheWrapKeyComesFromSecretsOrTheAccountIsLocked) {
    TempDir dir;
    const AppPaths paths{dir.path(), dir.path()};
    EXPECT_EQ(error_of([&] { load_wrap_key(paths); }), "locked");
    for (const char* bad : {"", "00", "zz00000000000000000000000000000000000000000000000000000000000000"}) {
        save_secrets({{"wrap_key", bad}}, paths);
        EXPECT_EQ(error_of([&] { load_wrap_key(paths); }), "locked") << bad;
    }
    // The pieces join into 64 digits, two per byte. Both letter cases must decode: byte 10 comes
    // from "0a", byte 26 from "1A".
    save_secrets({{"wrap_key", "00010203040506070809" "0a52b6ddcc15b71e70205267f3b5" "1807E0BF856451BA"}}, paths);
    const WrapKey key = load_wrap_key(paths);
    for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], i);
}

}  // namespace
}  // namespace corvane
