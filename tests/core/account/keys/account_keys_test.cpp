/*
 * Follows the account's keys from password to use: deriving them, sealing and opening text with
 * them, storing them as secrets and loading the wrap key back. The early tests take each step
 * alone, with fixed expected values or exact error messages. The later ones run against temporary
 * folders, where a SecretsKeeper must stay in step with the secrets on disk. The last test joins
 * the steps for two computers that have only the password and account id in common.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/account/keys/account_keys.hpp"
#include "core/common/blocking.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "support/error_of.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using test::error_of;

// A wrong key, a changed byte and a cut all give this one message, so a caller cannot tell them
// apart by it.
constexpr const char* kDoesNotOpen = "the key does not open this data (wrong password?)";

AccountKey key_of(uint8_t fill) {
    AccountKey key;
    key.fill(fill);
    return key;
}

// Expected keys computed once, outside the program, with Python:
//   hashlib.pbkdf2_hmac("sha256", password.encode(), f"cvn:{account}:{purpose}".encode(), 600000, 32).hex()
// "correct horse", "acct-42", "wrap" and "backup":
constexpr const char* kWrapHex = "2e9f8c9874f077a1f7f9244e6b69069a9f29c12b1799274324d38c8f850e554c";
constexpr const char* kBackupHex = "3299ecfd7a57a1d12f56924d47752f2b8a3b9089c697067c9a33325dbc7b62c5";

TEST(AccountKeys, DerivationMatchesKnownAnswers) {
    // Blanks count (no trimming); a password over 64 bytes is hashed first, as HMAC does: Python's
    // value is the same for the password and for its SHA-256 digest.
    const std::string long_password = std::string(50, 'p') + [] {
        // This letter takes two bytes in UTF-8, so 50 + 25 * 2 = 100 bytes; a count of characters
        // would give 75.
        std::string e;
        for (int i = 0; i < 25; ++i) e += "\u00e9";
        return e;
    }();
    ASSERT_EQ(long_password.size(), 100u);
    struct Case {
        std::string password, account, purpose, hex;
    } cases[] = {
        {" correct horse ", "acct-42", "wrap", "3574a5ec5bdcadc8c264805d480c5da018f6ca77b247bd9a5064633ff5322072"},
        {long_password, "acct-43", "wrap", "957e371486e782446577f5e4a87a21438b23e19ef19972092c81a463f7fdaf93"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(account_key_hex(derive_account_key(c.password, c.account, c.purpose)), c.hex) << c.account;
}

TEST(AccountKeys, SealedBytesOpenOnlyUnderTheirKey) {
    const AccountKey key = key_of(7);
    for (std::string bytes : {std::string(), std::string("sk-abc"), std::string("\0\xff\x80 binary", 10)}) {
        const std::string sealed = seal_data(key, bytes);
        // Base64 writes four characters for every three bytes begun, hence the rounding up:
        // "sk-abc" seals to 34 bytes, and (34 + 2) / 3 * 4 = 48 characters.
        EXPECT_EQ(sealed.size(), (28 + bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(open_sealed(key, sealed), bytes);
        EXPECT_EQ(open_sealed(key, "  " + sealed + "\n"), bytes) << "white space around the text is ignored";
        const std::string again = seal_data(key, bytes);
        EXPECT_NE(again, sealed) << "each seal has its own nonce";
        EXPECT_EQ(open_sealed(key, again), bytes);
        EXPECT_EQ(error_of([&] { open_sealed(key_of(8), sealed); }), kDoesNotOpen);
    }
    // A seal made elsewhere: nonce 00..0b, then ciphertext and tag, no associated data. Python:
    //   base64.b64encode(nonce + AESGCM(bytes([7]) * 32).encrypt(nonce, b"sk-abc", None))
    EXPECT_EQ(open_sealed(key, "AAECAwQFBgcICQoLa+rEEX9qlWmf3Y8691j9pQbkU49i/g=="), "sk-abc");
    // One changed byte anywhere (nonce, text or tag) breaks the seal; so does a cut.
    const std::string raw = *base64_decode(seal_data(key, "secret key"));
    for (size_t i : {size_t{0}, size_t{12}, raw.size() - 1}) {
        std::string changed = raw;
        changed[i] = static_cast<char>(changed[i] ^ 1);
        EXPECT_EQ(error_of([&] { open_sealed(key, base64_encode(changed)); }), kDoesNotOpen) << i;
    }
    EXPECT_EQ(error_of([&] { open_sealed(key, base64_encode(raw.substr(0, raw.size() - 1))); }), kDoesNotOpen);
}

TEST(AccountKeys, TextsThatAreNoSealAreRefusedWithTheirReason) {
    const AccountKey key = key_of(7);
    const std::string sealed = seal_data(key, "secret key");
    std::string flipped = sealed;
    // Swapping one base64 letter for another keeps the text decodable, so the refusal comes from
    // opening it and not from the decoder. Character 20 starts the sixth group of four, which is
    // byte 15, inside the encrypted text.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    // The length check refuses 12 bytes, a bare nonce; 13 bytes already reach the opening step,
    // although a nonce and tag alone need 28. White space is ignored only around the text, so the
    // blank at offset 3 is an error. An empty text is valid base64 for no bytes and therefore
    // fails on length.
    struct Case {
        std::string text, error;
    } cases[] = {
        {base64_encode(std::string(12, 'n')), "sealed data too short"},
        {base64_encode(std::string(13, 'n')), kDoesNotOpen},
        {base64_encode(std::string(27, 'n')), kDoesNotOpen},
        {flipped, kDoesNotOpen},
        {"not base64!", "invalid base64 character at offset 3"},
        {sealed.substr(0, sealed.size() - 1), "invalid base64 length or padding"},
        {"", "sealed data too short"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { open_sealed(key, c.text); }), c.error) << c.text;
}

TEST(AccountKeys, TheWrapKeyComesFromSecretsOrTheAccountIsLocked) {
    TempDir dir;
    const AppPaths paths{dir.path(), dir.path()};
    EXPECT_EQ(error_of([&] { load_wrap_key(paths); }), "locked");
    const std::string good = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    // Decoding comes before the size check: 62 and 66 digits decode to 31 and 33 bytes and count
    // as locked, while 63 digits fail in the decoder. An odd count is reported before any bad
    // digit, so one trailing blank (65 characters) gives the odd error, but a blank on both sides
    // (66) gives the digit error at offset 0.
    struct Case {
        std::string stored, error;
    } cases[] = {
        {"", "locked"},
        {std::string(62, 'a'), "locked"},
        {std::string(66, 'a'), "locked"},
        {std::string(63, 'a'), "odd number of hexadecimal digits"},
        {good.substr(0, 10) + "g" + good.substr(11), "invalid hexadecimal digit at offset 10"},
        {" " + good + " ", "invalid hexadecimal digit at offset 0"},
        {good + " ", "odd number of hexadecimal digits"},
    };
    for (const auto& c : cases) {
        save_secrets({{"wrap_key", c.stored}}, paths);
        EXPECT_EQ(error_of([&] { load_wrap_key(paths); }), c.error) << c.stored;
    }
    save_secrets({{"wrap_key", good}}, paths);
    const WrapKey key = load_wrap_key(paths);
    for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], i);
}

TEST(AccountKeys, TheAccessKeyIsMadeOnceAndKept) {
    TempDir dir;
    const AppPaths paths{dir.path(), dir.path()};
    SecretsKeeper keeper;
    // Simultaneous first calls make one key between them.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so each captured reference stays
    // valid and each thread writes only its own element. The results may be read only after the
    // joins.
    for (auto& slot : got) threads.emplace_back([&] { slot = ensure_account_access_key(paths, keeper); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
    const std::string key = got.front();
    // The prefix "cvn_" takes 4 characters, leaving 64 for the rest.
    EXPECT_EQ(key.size(), 68u);
    EXPECT_TRUE(key.starts_with("cvn_"));
    EXPECT_EQ(get_secret(load_secrets(paths), "api_key_account"), key);
    EXPECT_EQ(ensure_account_access_key(paths, keeper), key);
    // The guard's keys follow the write.
    ASSERT_EQ(keeper.labelled_keys()->size(), 1u);
    EXPECT_EQ(keeper.labelled_keys()->front().first, "account");
    // A stored value is returned as it is, even an empty one.
    save_secrets({{"api_key_account", ""}}, paths);
    // The value was saved without going through the keeper, so this also shows that the stored
    // secret wins over the key made earlier.
    EXPECT_EQ(ensure_account_access_key(paths, keeper), "");
}

// Two computers of one account, each given the same password: what one seals the other opens.
TEST(AccountKeys, AnAccessKeySealedOnOneComputerOpensOnAnother) {
    TempDir first_dir, second_dir;
    const AppPaths first{first_dir.path(), first_dir.path()};
    const AppPaths second{second_dir.path(), second_dir.path()};
    SecretsKeeper first_keeper, second_keeper;

    BlockingPool pool(2);
    const AccountKeys keys = test::run_async(make_account_keys(pool, "correct horse", "acct-42"));
    EXPECT_EQ(account_key_hex(keys.wrap), kWrapHex);
    EXPECT_EQ(account_key_hex(keys.backup), kBackupHex);
    store_account_keys(first, first_keeper, keys);
    const Secrets stored = load_secrets(first);
    EXPECT_EQ(stored.at("wrap_key"), kWrapHex);
    EXPECT_EQ(stored.at("backup_key"), kBackupHex);
    const std::string access_key = ensure_account_access_key(first, first_keeper);
    // The wrap key is loaded from the secrets rather than taken from keys.wrap, so storing it as
    // hex and reading it back is tested too.
    const std::string wrapped_key = seal_data(load_wrap_key(first), access_key);

    // Only the wrap key has to match the first computer's; the backup key is a filler that no
    // check here uses.
    store_account_keys(second, second_keeper, {derive_account_key("correct horse", "acct-42", "wrap"), key_of(0)});
    EXPECT_EQ(open_sealed(load_wrap_key(second), wrapped_key), access_key);
    // An access key derived from the password would come out equal on both computers.
    EXPECT_NE(ensure_account_access_key(second, second_keeper), access_key) << "each computer has its own key";
}

}  // namespace
}  // namespace corvane
