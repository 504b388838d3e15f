/*
 * Plays both ends of a signed request. sign_request turns method, target, node, body and time into
 * a ts and a signature, and verify_signed_request judges what arrived, with a ReplayCache holding
 * the signatures already accepted. SignatureTimes belongs to the sending end and keeps identical
 * calls from getting the same ts. The time is passed in as a number throughout, so the edges of
 * the 300 s window can be tested to the second.
 */
#include "core/common/signed_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane {
namespace {

constexpr int64_t kNow = 1'800'000'000;  // a fixed clock: no test reads the real one

TEST(SignedRequest, HashesAndMacsMatchKnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SignedRequest, SignsTheDocumentedText) {
    auto signature = sign_request("key-b", "POST", "/api/models?fresh=1", "node-a", "{}", kNow);
    EXPECT_EQ(signature.node, "node-a");
    EXPECT_EQ(signature.ts, "1800000000");
    // Five parts joined by line feeds: method, target with its query, ts, node, and the hash of
    // the body in place of the body itself. The ts is signed as text, which matters for the "ts
    // restated" case below.
    const std::string text = "POST\n/api/models?fresh=1\n1800000000\nnode-a\n" + sha256_hex("{}");
    EXPECT_EQ(signing_text("POST", "/api/models?fresh=1", "1800000000", "node-a", sha256_hex("{}")), text);
    EXPECT_EQ(signature.sig, hmac_sha256_hex("key-b", text));
    auto headers = signature.headers();
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-cvn-node", "node-a"}));
    EXPECT_EQ(headers[1].first, "x-cvn-ts");
    EXPECT_EQ(headers[2].first, "x-cvn-sig");
    // An empty key is refused, since anybody could compute a signature made with it.
    EXPECT_THROW(sign_request("", "GET", "/", "node-a", "", kNow), std::exception);
}

// Each case signs one request, then lets the receiver judge a copy with one thing changed.
TEST(SignedRequest, VerifierJudgesEachAlteration) {
    const std::string kBody = R"({"node_id":"node-a"})";
    enum class Sig { as_signed, upper_case, cut_short };
    struct Case {
        const char* name;
        // Members a case leaves out keep these defaults, which repeat the request as it was
        // signed.
        int64_t signed_at = kNow;
        std::string key = "key-b";
        std::string method = "POST";
        std::string target = "/api/models?fresh=1";
        std::optional<std::string> body = {};       // the signed body when unset
        std::optional<std::string> body_node = {};  // the node id the receiver read from the body
        std::optional<std::string> ts = {};         // the signed ts when unset
        Sig sig = Sig::as_signed;
        SignatureVerdict expected = SignatureVerdict::good;
    };
    using V = SignatureVerdict;
    // The window includes both edges: 300 s off is good, 301 s is stale. "01800000000" is the same
    // number as the signed ts and lies in the window, but its characters differ from the signed
    // ones, so the verdict is bad. "18e8" and "-1" are not plain digits and count as malformed.
    const std::vector<Case> cases = {
        {.name = "good"},
        {.name = "good at the window's past edge", .signed_at = kNow - 300},
        {.name = "good at the window's future edge", .signed_at = kNow + 300},
        {.name = "good, the body naming the signer", .body_node = "node-a"},
        {.name = "stale", .signed_at = kNow - 301, .expected = V::stale},
        {.name = "from the future", .signed_at = kNow + 301, .expected = V::stale},
        {.name = "wrong key", .key = "key-c", .expected = V::bad},
        {.name = "no key", .key = "", .expected = V::no_key},
        {.name = "method changed", .method = "PUT", .expected = V::bad},
        {.name = "path changed", .target = "/api/agents?fresh=1", .expected = V::bad},
        {.name = "query changed", .target = "/api/models?fresh=0", .expected = V::bad},
        {.name = "body changed", .body = R"({"node_id":"node-a" })", .expected = V::bad},
        {.name = "body dropped", .body = "", .expected = V::bad},
        {.name = "body names another node", .body_node = "node-c", .expected = V::node_mismatch},
        {.name = "ts restated", .ts = "01800000000", .expected = V::bad},
        {.name = "ts not a number", .ts = "18e8", .expected = V::malformed},
        {.name = "ts negative", .ts = "-1", .expected = V::malformed},
        {.name = "sig in capitals", .sig = Sig::upper_case, .expected = V::malformed},
        {.name = "sig cut short", .sig = Sig::cut_short, .expected = V::malformed},
    };
    for (const auto& c : cases) {
        auto signature = sign_request("key-b", "POST", "/api/models?fresh=1", "node-a", kBody, c.signed_at);
        std::string sig = signature.sig;
        if (c.sig == Sig::upper_case)
            for (auto& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (c.sig == Sig::cut_short) sig.pop_back();
        const std::string ts = c.ts.value_or(signature.ts);
        // Unset and empty differ here: "body dropped" sets an empty body, while an unset one falls
        // back to kBody.
        const std::string body = c.body.value_or(kBody);
        std::optional<std::string_view> body_node;
        if (c.body_node) body_node = *c.body_node;

        // A new cache for each case, so its size afterwards tells about this request alone.
        // nullopt gives it no starting time to refuse earlier signatures by.
        ReplayCache seen(std::nullopt);
        SignedRequestView view{c.method, c.target, signature.node, ts, sig, body};
        EXPECT_EQ(verify_signed_request(c.key, view, kNow, seen, body_node), c.expected) << c.name;
        // Only a request that passes leaves its signature behind.
        EXPECT_EQ(seen.size(), c.expected == V::good ? 1u : 0u) << c.name;
    }
}

TEST(SignedRequest, MissingHeadersAreMalformed) {
    auto s = sign_request("key-b", "GET", "/api/node", "node-a", "", kNow);
    ReplayCache seen(std::nullopt);
    SignedRequestView view{"GET", "/api/node", s.node, s.ts, s.sig, ""};
    for (int missing = 0; missing < 3; ++missing) {
        SignedRequestView v = view;
        if (missing == 0) v.node.reset();
        if (missing == 1) v.ts.reset();
        if (missing == 2) v.sig.reset();
        EXPECT_EQ(verify_signed_request("key-b", v, kNow, seen), SignatureVerdict::malformed) << missing;
    }
    // A node header that is there but empty is judged like one that is absent.
    SignedRequestView empty_node = view;
    empty_node.node = "";
    EXPECT_EQ(verify_signed_request("key-b", empty_node, kNow, seen), SignatureVerdict::malformed);
}

TEST(SignedRequest, ASignatureIsTakenOnceUntilItExpires) {
    auto s = sign_request("key-b", "GET", "/api/node", "node-a", "", kNow);
    SignedRequestView view{"GET", "/api/node", s.node, s.ts, s.sig, ""};
    ReplayCache seen(std::nullopt);
    EXPECT_EQ(verify_signed_request("key-b", view, kNow, seen), SignatureVerdict::good);
    // The view has not changed and is still in its window, so the entry left by the first call is
    // the only ground for refusal.
    EXPECT_EQ(verify_signed_request("key-b", view, kNow, seen), SignatureVerdict::replayed);
    // Still refused at the very end of its window (as stale or replayed: never good again).
    EXPECT_NE(verify_signed_request("key-b", view, kNow + 300, seen), SignatureVerdict::good);

    // An expired entry is dropped once the clock is past its ts + 300 s.
    EXPECT_TRUE(seen.take("other", kNow + 1000, kNow + 1000));
    // One and not two: take itself clears out what has expired.
    EXPECT_EQ(seen.size(), 1u);
}

TEST(SignedRequest, AFullReplayCacheRefusesRatherThanForgets) {
    // Room for two entries. When it is full, a new signature is refused, because dropping a live
    // entry to make room would let that entry's signature pass a second time.
    ReplayCache seen(std::nullopt, 2);
    EXPECT_TRUE(seen.take("a", kNow, kNow));
    EXPECT_TRUE(seen.take("b", kNow, kNow));
    EXPECT_FALSE(seen.take("c", kNow, kNow));
    EXPECT_FALSE(seen.take("a", kNow, kNow));
    // Once the first two have expired there is room again.
    EXPECT_TRUE(seen.take("c", kNow + 301, kNow + 301));
    EXPECT_EQ(seen.size(), 1u);
}

// A cache kept in memory cannot know what an earlier process took: what was signed before it began
// is refused, even well inside the window.
TEST(SignedRequest, AReplayCacheRefusesSignaturesMadeBeforeItBegan) {
    // The start itself counts as inside: a signature made at kNow is taken, one made at kNow - 1
    // is not. Checked at kNow + 10 they are 10 and 11 s old, so neither is stale.
    ReplayCache seen(kNow);
    auto before = sign_request("key-b", "POST", "/api/auth/keys", "node-a", "{}", kNow - 1);
    auto after = sign_request("key-b", "POST", "/api/auth/keys", "node-a", "{}", kNow);
    SignedRequestView old_view{"POST", "/api/auth/keys", before.node, before.ts, before.sig, "{}"};
    SignedRequestView new_view{"POST", "/api/auth/keys", after.node, after.ts, after.sig, "{}"};
    EXPECT_EQ(verify_signed_request("key-b", old_view, kNow + 10, seen), SignatureVerdict::replayed);
    EXPECT_EQ(verify_signed_request("key-b", new_view, kNow + 10, seen), SignatureVerdict::good);
    // The refused signature has left no entry.
    EXPECT_EQ(seen.size(), 1u);
}

TEST(SignedRequest, ReplayCacheTakesEachSignatureOnceAcrossThreads) {
    ReplayCache seen(std::nullopt);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // All four threads offer the same 2000 names, so 8000 calls must succeed exactly 2000
            // times. If looking up and inserting were not one step, two threads could both take
            // the same name.
            for (int i = 0; i < 2000; ++i)
                if (seen.take("sig-" + std::to_string(i), kNow, kNow)) ++taken;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), 2000);
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(SignedRequest, ReplySignatureBindsKeyAndRequest) {
    auto s = sign_request("key-b", "GET", "/api/node", "node-a", "", kNow);
    const std::string reply = reply_signature("key-b", s.sig);
    // The leading `reply` line sets this text apart from the one signed for a request, and the
    // request's signature in it ties the reply to that request alone.
    EXPECT_EQ(reply, hmac_sha256_hex("key-b", "reply\n" + s.sig));
    EXPECT_TRUE(reply_signature_matches("key-b", s.sig, reply));
    EXPECT_FALSE(reply_signature_matches("key-c", s.sig, reply));
    // As long as a real signature, but not the one this reply was made for.
    EXPECT_FALSE(reply_signature_matches("key-b", std::string(64, '0'), reply));
    EXPECT_FALSE(reply_signature_matches("key-b", s.sig, ""));
    EXPECT_FALSE(reply_signature_matches("", s.sig, reply));
    // A host that echoes the request's own signature back has not proven anything.
    EXPECT_FALSE(reply_signature_matches("key-b", s.sig, s.sig));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Two identical calls in the same second would get the same ts and so the same signature, and the
// receiver's replay cache would refuse the second. next therefore gives now, or one more than the
// last ts given for that call if now is not past it: 1000, 1001, 1002 for three calls at 1000,
// then 1010 at 1010.
TEST(SignatureTimes, IdenticalCallsNeverShareATsWhileOthersTakeNow) {
    SignatureTimes times;
    EXPECT_EQ(times.next("k", "GET", "/api/node", "", 1000), 1000);
    EXPECT_EQ(times.next("k", "GET", "/api/node", "", 1000), 1001);
    EXPECT_EQ(times.next("k", "GET", "/api/node", "", 1000), 1002);
    // Another key, method, target or body is another call.
    EXPECT_EQ(times.next("k2", "GET", "/api/node", "", 1000), 1000);
    // The last ts is kept per call, so the 1002 reached above does not push these ahead of the
    // clock.
    EXPECT_EQ(times.next("k", "POST", "/api/node", "", 1000), 1000);
    EXPECT_EQ(times.next("k", "GET", "/api/node?x=1", "", 1000), 1000);
    EXPECT_EQ(times.next("k", "GET", "/api/node", "b", 1000), 1000);
    // Once the clock passes the last one given, now again.
    EXPECT_EQ(times.next("k", "GET", "/api/node", "", 1010), 1010);
}

}  // namespace
}  // namespace corvane
