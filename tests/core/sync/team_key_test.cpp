/*
 * Checks the team key from its source to its uses: picking it out of a secrets map, making a fresh
 * one, sealing and opening bodies with it, and deriving a mailbox id from it. Keys travel as hex
 * text in the secrets and as 32 raw bytes everywhere else, so two small helpers convert between
 * the forms. The fixed hex pairs tie the derivations to values computed elsewhere, while sealing,
 * which is random, is checked by round trips, sizes and refusals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/text.hpp"
#include "core/sync/team_key.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

using test::error_of;

// Keys and digests computed once, outside the program, with Python's hashlib:
//   wrap = bytes(range(32)); sha256(b"corvane-team-key-v1" + wrap).hexdigest()
//   key = bytes(range(32, 64)); sha256(b"cvn-relay-id" + key).hexdigest()
constexpr const char* kTeamWrapHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kKeyFromWrapHex = "879667937f94912698733ad9daf0008a053a0ae253686e4afb88fce18e783d53";
constexpr const char* kPairedHex = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
constexpr const char* kMailboxOfPaired = "178283958b9f5ea6c67e284a9b4fd2811cdaddfddfb69330c38a01b06acfe079";
constexpr const char* kMailboxOfKeyFromWrap = "1791fa9bb23cfac3a42b352e95daa336c60404853fae617538d13512ac4c10f7";

// A missing key becomes "(none)", which no hex text can equal, so one string comparison covers
// both outcomes.
std::string key_hex(const std::optional<TeamKey>& key) {
    if (!key) return "(none)";
    return hex_encode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
}

// The copy has no bound of its own, so the hex must not decode to more bytes than a TeamKey holds;
// the constants passed here are 64 digits, which is exactly 32 bytes.
TeamKey key_of(const std::string& hex) {
    const std::string bytes = hex_decode(hex);
    TeamKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// A usable wrap key wins and is hashed into the team key; otherwise the paired key is taken as it
// stands. An unusable wrap key falls through to the paired one instead of failing. The bad values
// differ in one way each: substr(1) leaves 63 digits, substr(2) leaves 62, and the "g", inner
// space and "+" cases keep all 64, so only the digit check can reject them.
TEST(TeamKey, WhichSourceWins) {
    const std::string upper_wrap = "  " + std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F") + "\n";
    struct Case {
        const char* name;
        Secrets secrets;
        std::string want;
    } cases[] = {
        {"empty secrets", {}, "(none)"},
        {"neither key", {{"account_token", "t"}}, "(none)"},
        {"wrap key wins over a paired key", {{"wrap_key", kTeamWrapHex}, {"sync_team_key", kPairedHex}}, kKeyFromWrapHex},
        {"wrap key alone", {{"wrap_key", kTeamWrapHex}}, kKeyFromWrapHex},
        {"upper case, spaces and newline", {{"wrap_key", upper_wrap}}, kKeyFromWrapHex},
        {"paired key alone is the key", {{"sync_team_key", kPairedHex}}, kPairedHex},
        {"paired key trimmed", {{"sync_team_key", std::string("\t") + kPairedHex + " \n"}}, kPairedHex},
        {"wrap key of 63 digits", {{"wrap_key", std::string(kTeamWrapHex).substr(1)}, {"sync_team_key", kPairedHex}}, kPairedHex},
        {"wrap key of 31 bytes", {{"wrap_key", std::string(kTeamWrapHex).substr(2)}, {"sync_team_key", kPairedHex}}, kPairedHex},
        {"wrap key of 33 bytes", {{"wrap_key", std::string(kTeamWrapHex) + "20"}, {"sync_team_key", kPairedHex}}, kPairedHex},
        {"wrap key not hex", {{"wrap_key", std::string(kTeamWrapHex).replace(10, 1, "g")}, {"sync_team_key", kPairedHex}}, kPairedHex},
        {"wrap key with a space inside", {{"wrap_key", std::string(kTeamWrapHex).replace(10, 2, " 0")}, {"sync_team_key", kPairedHex}}, kPairedHex},
        {"empty wrap key", {{"wrap_key", ""}, {"sync_team_key", kPairedHex}}, kPairedHex},
        {"both unusable", {{"wrap_key", "xyz"}, {"sync_team_key", std::string(kPairedHex).substr(2)}}, "(none)"},
        {"paired key with a sign", {{"sync_team_key", std::string("+") + std::string(kPairedHex).substr(1)}}, "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_hex(load_team_key(c.secrets)), c.want) << c.name;
}

TEST(TeamKey, FreshKeyIsLowerHexOf32RandomBytesAndLoadsAsItself) {
    const std::string a = new_team_key();
    const std::string b = new_team_key();
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    // Stored as a paired key, the text must come back unchanged, with no derivation applied to it.
    EXPECT_EQ(key_hex(load_team_key({{"sync_team_key", a}})), a);
}

TEST(TeamKey, SealedBodyOpensToItsBytes) {
    const TeamKey key = key_of(kPairedHex);
    // The three-byte text is given its length because it starts with a zero byte, which would
    // otherwise end it at once.
    for (const std::string& plain : {std::string(), std::string("{\"id\":\"n1\"}"), std::string("\0\xff\x01", 3),
                                    std::string(100000, 'x')}) {
        const std::string sealed = seal_body(key, plain);
        // The 40 extra bytes are the 24-byte nonce in front and 16 for the tag, so an empty text
        // seals to 40 bytes.
        EXPECT_EQ(sealed.size(), plain.size() + 40);
        EXPECT_EQ(open_sealed_body(key, sealed), plain);
    }
}

TEST(TeamKey, TwoSealsOfOneTextDifferThroughout) {
    const TeamKey key = key_of(kPairedHex);
    const std::string a = seal_body(key, "same text");
    const std::string b = seal_body(key, "same text");
    EXPECT_NE(a.substr(0, 24), b.substr(0, 24));
    // The nonce feeds the encryption, so a new one changes the rest as well; a repeated nonce
    // would give equal bytes here.
    EXPECT_NE(a.substr(24), b.substr(24));
}

TEST(TeamKey, OpeningRefuses) {
    const TeamKey key = key_of(kPairedHex);
    const TeamKey other = key_of(kTeamWrapHex);
    const std::string sealed = seal_body(key, "hello");
    const std::string empty_sealed = seal_body(key, "");
    // This is the shortest body that can open, which makes the 39-byte case below the nearest one
    // refused for length. The 40 zero bytes pass that check and fail on the tag.
    ASSERT_EQ(empty_sealed.size(), 40u);
    const std::string too_short = "sealed body too short";
    const std::string tampered = "sealed body did not open: wrong team key or tampered";
    struct Case {
        const char* name;
        TeamKey key;
        std::string body;
        std::string want;
    } cases[] = {
        {"empty", key, "", too_short},
        {"39 bytes", key, empty_sealed.substr(0, 39), too_short},
        {"another key", other, sealed, tampered},
        {"cut by one byte", key, sealed.substr(0, sealed.size() - 1), tampered},
        {"one byte more", key, sealed + "x", tampered},
        {"40 zero bytes", key, std::string(40, '\0'), tampered},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { (void)open_sealed_body(c.key, c.body); }), c.want) << c.name;

    // Any single bit flipped anywhere: nonce, ciphertext or tag.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string changed = sealed;
            // Flipping one bit of a fresh copy always gives a different body, so no round can pass
            // by leaving the text intact.
            changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
            ASSERT_EQ(error_of([&] { (void)open_sealed_body(key, changed); }), tampered) << "byte " << i << " bit " << bit;
        }
    }
}

TEST(TeamKey, RelayMailboxIdIsKnownAndSharedByOneTeam) {
    EXPECT_EQ(relay_mailbox_id(key_of(kPairedHex)), kMailboxOfPaired);
    // Two computers of one account: one derives from the wrap key, the other was given the same key.
    const auto derived = load_team_key({{"wrap_key", kTeamWrapHex}});
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(derived);
    EXPECT_EQ(relay_mailbox_id(*derived), kMailboxOfKeyFromWrap);
    EXPECT_EQ(relay_mailbox_id(key_of(kKeyFromWrapHex)), kMailboxOfKeyFromWrap);
}

}  // namespace
}  // namespace corvane
