/*
 * Pins the key handling for shared chats: public keys and safety codes, wrapping a chat key for
 * one person, and sealing JSON under that chat key. A wrap is an ephemeral public key followed by
 * the chat key sealed under a key hashed from the shared secret and both public keys. Fixed
 * vectors hold each hash and byte order in place, and round trips show that only the matching
 * private key opens a wrap. Refusals are compared by their exact error text, so rewording a
 * message breaks these tests.
 */
#include "core/people/people_keys.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/sync/team_key.hpp"
#include "support/error_of.hpp"

namespace corvane {
namespace {

// The text must be exactly 64 hex digits: the copy takes as many bytes as it decodes to, and the
// key holds 32.
Key32 key_of_hex(std::string_view hex) {
    const std::string bytes = hex_decode(hex);
    Key32 key;
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
    return key;
}

// The key pairs of RFC 7748's Diffie-Hellman example.
const Key32 kAlicePrivate = key_of_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Key32 kBobPrivate = key_of_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
// Public keys travel as standard padded base64: 32 bytes make 44 characters, the last one "=".
constexpr const char* kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

TEST(PeopleKeys, PublicTextIsX25519OfTheClampedKey) {
    EXPECT_EQ(people_public_text(kAlicePrivate), kAlicePublic);
    EXPECT_EQ(people_public_text(kBobPrivate), kBobPublic);
    // The stored bytes are unclamped: bits that clamping sets or clears do not change the key.
    Key32 unclamped = kAlicePrivate;
    // Clamping clears the low three bits of the first byte and the top bit of the last, and sets
    // the bit below that. These two lines flip just those five bits: 0x77 becomes 0x70, and
    // clamping turns both into 0x70.
    unclamped.bytes[0] ^= 0x07;
    unclamped.bytes[31] ^= 0xC0;
    EXPECT_EQ(people_public_text(unclamped), kAlicePublic);
}

TEST(PeopleKeys, DecodeKey32) {
    EXPECT_EQ(people_public_text(kAlicePrivate), base64_encode(std::string_view(
        reinterpret_cast<const char*>(decode_key32(kAlicePublic).bytes.data()), 32)));
    // White space around the key is trimmed, the wide ideographic space included, so a pasted key
    // still reads.
    EXPECT_NO_THROW(decode_key32(std::string(" \n") + kBobPublic + "\t\u3000"));
    struct Case {
        std::string text;
        std::string error;
    };
    // Length is checked after decoding, so an empty text and 31 or 33 bytes give the same error.
    // The alphabet is the standard one, which rules out the "_" of the URL form, and a space
    // inside the text is not trimmed. In the stray bits case, 43 characters carry 258 bits for 256
    // bits of key, and the two left over must be zero: "o" ends in 00 but "p" ends in 01.
    const std::vector<Case> refused = {
        {"", "a key is not 32 bytes"},
        {base64_encode(std::string(31, 'x')), "a key is not 32 bytes"},
        {base64_encode(std::string(33, 'x')), "a key is not 32 bytes"},
        {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo", "invalid base64 length or padding"},
        {"hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", "invalid base64 character at offset 23"},
        {"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=", "invalid base64 length or padding"},  // stray bits
        {"hSDwCYkwp1R0i33ctD73Wg2/ Og0mOBr066SpjqqbTmo=", "invalid base64 character at offset 24"},
    };
    for (const Case& c : refused) EXPECT_EQ(test::error_of([&] { decode_key32(c.text); }), c.error) << c.text;
}

TEST(PeopleKeys, SafetyCodeIsOrderedAndComparesDigitsOfTheTaggedHash) {
    // Expected values computed independently: SHA-256 over the 18-byte tag and both keys, three
    // big-endian words modulo 10000.
    EXPECT_EQ(people_safety_code(kAlicePublic, kBobPublic), "4414 2281 8448");
    // Swapping the keys gives another code, so two people comparing codes must both put the keys
    // in the same order.
    EXPECT_EQ(people_safety_code(kBobPublic, kAlicePublic), "6794 3994 8483");
    // "AAAA" is valid base64 for three bytes, so it is the length that refuses it.
    EXPECT_EQ(test::error_of([] { people_safety_code(kAlicePublic, "AAAA"); }), "a key is not 32 bytes");
}

TEST(PeopleKeys, WrapKekHashesTagSecretEphemeralAndRecipientInOrder) {
    Key32 secret, ephemeral, recipient;
    // The three keys hold 0 to 31, 32 to 63 and 64 to 95, so no byte repeats and hashing them in
    // another order would give another result.
    for (int i = 0; i < 32; ++i) {
        secret.bytes[i] = static_cast<uint8_t>(i);
        ephemeral.bytes[i] = static_cast<uint8_t>(32 + i);
        recipient.bytes[i] = static_cast<uint8_t>(64 + i);
    }
    EXPECT_EQ(share_wrap_kek(secret, ephemeral, recipient),
              key_of_hex("cd14451ba5db018fdbf18ffa1a267223c669db500251335c314cadf6abfdccf3"));
}

TEST(PeopleKeys, WrappedChatKeyOpensOnlyForItsRecipient) {
    const Key32 chat = new_chat_key();
    const std::string wrapped = wrap_chat_key(chat, kBobPublic);
    // The wrap is 104 bytes: 32 for the ephemeral key, 32 for the chat key and 40 that sealing
    // adds. Base64 turns 104 bytes into 140 characters, and the two bytes left after 34 groups of
    // three need one "=".
    EXPECT_EQ(wrapped.size(), 140u);
    EXPECT_EQ(wrapped.back(), '=');
    EXPECT_NE(wrapped, wrap_chat_key(chat, kBobPublic)) << "each wrap has its own ephemeral key and nonce";
    EXPECT_EQ(unwrap_chat_key(" " + wrapped + "\n", kBobPrivate), chat);
    // Another private key gives another shared secret and so another wrapping key, which shows up
    // as a seal that does not open.
    EXPECT_EQ(test::error_of([&] { unwrap_chat_key(wrapped, kAlicePrivate); }),
              "sealed body did not open: wrong team key or tampered");

    std::string bytes = base64_decode(wrapped).value();
    std::string tampered = bytes;
    // Any of the first 32 bytes would do, since both the shared secret and the hash depend on
    // them.
    tampered[5] ^= 1;  // the ephemeral public key
    EXPECT_EQ(test::error_of([&] { unwrap_chat_key(base64_encode(tampered), kBobPrivate); }),
              "sealed body did not open: wrong team key or tampered");
    struct Case {
        std::string wrapped;
        std::string error;
    };
    // At 32 bytes there is nothing behind the ephemeral key. At 71 the sealed part has 39 bytes,
    // one fewer than the 40 that sealing adds to even an empty text. The last case also has a
    // wrong length, yet the bad character is what gets reported.
    const std::vector<Case> refused = {
        {base64_encode(bytes.substr(0, 32)), "a wrapped key is too short"},
        {base64_encode(bytes.substr(0, 71)), "sealed body too short"},
        {"not base64!", "invalid base64 character at offset 3"},
    };
    for (const Case& c : refused) EXPECT_EQ(test::error_of([&] { unwrap_chat_key(c.wrapped, kBobPrivate); }), c.error);

}

TEST(PeopleKeys, WrapMadeByHandFromTheRfcExchangeOpens) {
    // Alice's pair as the ephemeral one, wrapping for Bob: the shared secret is RFC 7748's.
    Key32 secret;
    // The sender's side of the exchange, from Alice's private and Bob's public key. Unwrapping
    // reaches the same secret from Bob's private key and the ephemeral public one. These are
    // assertions because everything below rests on the secret.
    ASSERT_EQ(crypto_scalarmult(secret.bytes.data(), kAlicePrivate.bytes.data(), decode_key32(kBobPublic).bytes.data()), 0);
    ASSERT_EQ(secret, key_of_hex("4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47"));
    const Key32 kek = share_wrap_kek(secret, decode_key32(kAlicePublic), decode_key32(kBobPublic));
    const std::string ephemeral = base64_decode(kAlicePublic).value();
    const Key32 chat = new_chat_key();
    const std::string chat_bytes(reinterpret_cast<const char*>(chat.bytes.data()), 32);
    // Building the wrap from its parts pins the layout, which a round trip through wrap_chat_key
    // alone could not: both sides could change together and still agree.
    EXPECT_EQ(unwrap_chat_key(base64_encode(ephemeral + seal_body(kek.bytes, chat_bytes)), kBobPrivate), chat);
    // The seal opens here, and only the length of what it holds is wrong.
    EXPECT_EQ(test::error_of([&] {
                  unwrap_chat_key(base64_encode(ephemeral + seal_body(kek.bytes, chat_bytes.substr(0, 31))), kBobPrivate);
              }),
              "a chat key is not 32 bytes");
}

TEST(PeopleKeys, SealedValuesAreCompactJsonUnderTheChatKey) {
    const Key32 chat = new_chat_key();
    const nlohmann::json value = {{"text", "hi <there>"}, {"n", 1}};
    const std::string sealed = seal_with_chat_key(chat, value);
    // Keys come out sorted, "n" before "text", with no spaces, and angle brackets are not escaped.
    EXPECT_EQ(open_sealed_body(chat.bytes, base64_decode(sealed).value()), R"({"n":1,"text":"hi <there>"})");
    EXPECT_EQ(open_with_chat_key(chat, "\n" + sealed + " "), value);
    EXPECT_EQ(test::error_of([&] { open_with_chat_key(new_chat_key(), sealed); }),
              "sealed body did not open: wrong team key or tampered");
    // The seal is good but text follows the object, so reading the JSON must fail. The error text
    // is not pinned, only that there is one.
    const std::string not_json = base64_encode(seal_body(chat.bytes, "{\"a\":1} x"));
    EXPECT_FALSE(test::error_of([&] { open_with_chat_key(chat, not_json); }).empty());
}

TEST(PeopleKeys, DisplayNameOrSomeone) {
    // The first entry for an account decides, so "Later" is not used. Accounts match as text only:
    // asking for "5" does not find the number 5. A name that is empty, missing or no text gives
    // "Someone".
    const nlohmann::json people = nlohmann::json::parse(R"([
        7, {"account": 5, "name": "Number"}, {"account": "a", "name": "Ann"}, {"account": "a", "name": "Later"},
        {"account": "b", "name": ""}, {"account": "c", "name": 3}, {"account": "d"}])");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a", "Ann"}, {"b", "Someone"}, {"c", "Someone"}, {"d", "Someone"}, {"x", "Someone"}, {"5", "Someone"}};
    for (const auto& [account, name] : cases) EXPECT_EQ(display_name_or_someone(people, account), name) << account;
    EXPECT_EQ(display_name_or_someone(nlohmann::json::object(), "a"), "Someone");
}

}  // namespace
}  // namespace corvane
