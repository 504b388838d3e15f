// Google sign-in: the token answer's strict reader, the form encoding, the consent address with its
// one-use state and PKCE challenge, the code exchange and the access-token cache, against the fake
// Google.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/connectors/token_resp.hpp"
#include "support/error_of.hpp"
#include "support/fake_google.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

// Follows a Google sign-in from the consent address to a usable access token. consent_url makes a
// state and a verifier and remembers them, take_pending_state hands them out once,
// exchange_google_code trades the returned code and the verifier for a refresh token, and
// token_request turns that into an access token and caches it. Answers from the token address pass
// through a strict reader, which accepts missing and null fields but refuses wrong types, repeated
// keys and trailing text. The tests from GoogleTokens on use the fake Google, with a clock that
// moves only when a test moves it.
TEST(TokenResp, ReadsStrictly) {
    EXPECT_EQ(read_token_resp("{}"), TokenResp{});
    const TokenResp t = read_token_resp(R"({"access_token":"a","expires_in":3599,"scope":"x","token_type":"Bearer"})");
    EXPECT_EQ(t.access_token, "a");
    EXPECT_EQ(t.expires_in, 3599u);
    EXPECT_EQ(read_token_resp(R"({"expires_in":null,"error":"e","error_description":"d"})").error, "e");
    for (const char* bad : {R"({"expires_in":-1})", R"({"expires_in":3599.5})", R"({"error":"a","error":"b"})",
                            R"({} {})", R"({"access_token":5})", "[]", "", "not json", R"({"error":"a"} x)"})
        EXPECT_TRUE(test::error_of([&] { read_token_resp(bad); }).starts_with("error decoding response body: ")) << bad;
}

TEST(GoogleSignIn, FormsEncodeEveryByteButTheUnreservedOnes) {
    // Works on bytes, not characters: "é" is two bytes in UTF-8 and becomes two escapes. A space
    // becomes %20, not "+".
    EXPECT_EQ(percent_encode("a b&c/é"), "a%20b%26c%2F%C3%A9");
    EXPECT_EQ(percent_encode("A-z_0.9~"), "A-z_0.9~");
    // An empty value keeps its name and its "=".
    EXPECT_EQ(form_encode({{"a", "1 2"}, {"b", ""}}), "a=1%202&b=");
}

// Decodes the part after the first "?" into names and values; if a name is repeated, the last
// value stays.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    for (auto& [n, v] : form_pairs(url.substr(url.find('?') + 1))) out[n] = v;
    return out;
}

Secrets client() { return {{"google_client_id", "client-1"}, {"google_client_secret", "secret-1"}}; }

TEST(GoogleSignIn, TheConsentAddressAndItsOneUseState) {
    // The address ends in a slash, and the expected text below shows that it is not doubled before
    // the path.
    ScopedEnv accounts("MG_GOOGLE_ACCOUNTS_URL", "https://accounts.test/");
    GoogleSignIns sign_ins;
    const std::string url = sign_ins.consent_url(client(), "work", 7788, kGoogleMailScope);
    ASSERT_TRUE(url.starts_with("https://accounts.test/o/oauth2/v2/auth?client_id=client-1&redirect_uri="
                                "http%3A%2F%2F127.0.0.1%3A7788%2Fapi%2Foauth%2Fgoogle%2Fcallback&response_type=code&"
                                "scope=https%3A%2F%2Fmail.google.com%2F&access_type=offline&prompt=consent&state="))
        << url;
    auto q = query_of(url);
    EXPECT_EQ(q["code_challenge_method"], "S256");
    // The decoded challenge is found unchanged in the raw address, so it holds no character that
    // needs escaping; base64url uses letters, digits, "-" and "_".
    EXPECT_TRUE(url.ends_with("&code_challenge=" + q["code_challenge"] + "&code_challenge_method=S256")) << url;
    EXPECT_EQ(q["state"].size(), 36u);
    // The same account asks again and gets a state of its own, so two sign-ins can be open at
    // once.
    const std::string second = query_of(sign_ins.consent_url(client(), "work", 7788, kGoogleMailScope))["state"];
    EXPECT_NE(second, q["state"]);

    auto pending = sign_ins.take_pending_state(q["state"]);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->target, "work");
    // Recomputes the S256 challenge from the verifier. The hex text has to be turned back into the
    // 32 raw bytes of the hash first, since encoding the hex itself would give another value.
    EXPECT_EQ(base64_encode(hex_decode(sha256_hex(pending->verifier)), Base64::url), q["code_challenge"]);
    EXPECT_FALSE(sign_ins.take_pending_state(q["state"]));  // used up
    EXPECT_TRUE(sign_ins.take_pending_state(second));       // the other stays valid

    // With both missing, the client id is reported; the secret is named only once the id is there.
    EXPECT_EQ(test::error_of([&] { sign_ins.consent_url({}, "work", 7788, kGoogleMailScope); }),
              "Google OAuth client id is not stored (Settings › Email)");
    EXPECT_EQ(test::error_of([&] { sign_ins.consent_url({{"google_client_id", "x"}}, "w", 1, kGoogleMailScope); }),
              "Google OAuth client secret is not stored");
    // The "cal:" in front marks a calendar and is dropped, here both times, before the name is put
    // together. A target without it is an e-mail account.
    EXPECT_EQ(google_refresh_secret_name("cal:cal:work"), "calendar_work_google_refresh");
    EXPECT_EQ(google_refresh_secret_name("work"), "email_work_google_refresh");
}

class GoogleTokens : public ::testing::Test {
protected:
    test::FakeGoogle google;
    ScopedEnv token_url{"MG_GOOGLE_TOKEN_URL", google.url()};
    // Starts at a fixed point and stands still, so the expiry checks can work to the second
    // without waiting.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    // The function reads the member at each call, so moving `clock` in a test takes effect at
    // once.
    GoogleSignIns sign_ins{[this] { return clock; }};
};

TEST_F(GoogleTokens, TheCodeExchangeCarriesTheVerifier) {
    const std::string url = sign_ins.consent_url(client(), "work", 7788, kGoogleMailScope);
    const auto q = query_of(url);
    // Gives the fake the challenge from the consent address, so that it accepts the code only with
    // the verifier that belongs to it.
    google.expect_code("code-1", q.at("code_challenge"), "refresh-1", "ann@example.test");
    const PendingSignIn pending = *sign_ins.take_pending_state(q.at("state"));
    EXPECT_EQ(test::run_async(exchange_google_code(sign_ins.http_client(), client(), "code-1", 7788, pending.verifier)), "refresh-1");
    // The "?" put in front makes query_of cut there and read the whole form body.
    const auto sent = query_of("?" + google.server.last_request().body);
    // OAuth wants the same redirect address here as in the consent request, so it is built from
    // the same port, 7788.
    EXPECT_EQ(sent.at("redirect_uri"), "http://127.0.0.1:7788/api/oauth/google/callback");
    EXPECT_EQ(sent.at("grant_type"), "authorization_code");

    // A wrong verifier (or a used code) is Google's refusal, in its words.
    google.expect_code("code-2", q.at("code_challenge"), "refresh-2", "ann@example.test");
    EXPECT_EQ(test::error_of([&] { test::run_async(exchange_google_code(sign_ins.http_client(), client(), "code-2", 7788, "wrong")); }),
              "Google refused the code: invalid_grant Missing code verifier.");
    // Replaces the fake's own token reply for the rest of the test, so it has to come last. An
    // answer that holds only an access token is an error, because the sign-in could not be renewed
    // later.
    google.server.on("POST", "/token", test::FakeReply::json(200, R"({"access_token":"a"})"));
    EXPECT_EQ(test::error_of([&] { test::run_async(exchange_google_code(sign_ins.http_client(), client(), "c", 7788, "v")); }),
              "Google returned no refresh token (revoke the app's access in the Google account and sign in again)");
}

TEST_F(GoogleTokens, AccessTokensAreCachedUntilTwoMinutesBeforeTheyExpire) {
    google.add_refresh_token("refresh-1", "ann@example.test");
    const std::string first = sign_ins.token_request(client(), "refresh-1");
    // The last second at which the token is still valid: the margin of 120 seconds is taken off
    // its lifetime, and it counts as expired at 3479.
    clock += std::chrono::seconds(3478);
    EXPECT_EQ(sign_ins.token_request(client(), "refresh-1"), first);
    // A cached token is given even after the client has gone from the secrets.
    EXPECT_EQ(sign_ins.token_request({}, "refresh-1"), first);
    clock += std::chrono::seconds(1);  // 3479 s: expired
    // A refresh is due now, so the missing client is noticed. This attempt fails before a request
    // goes out.
    EXPECT_EQ(test::error_of([&] { sign_ins.token_request({}, "refresh-1"); }),
              "Google OAuth client id is not stored (Settings › Email)");
    const std::string second = sign_ins.token_request(client(), "refresh-1");
    EXPECT_NE(second, first);
    // The two are the first token and the one after expiry; neither the cached answers nor the
    // failed attempt add to the count.
    EXPECT_EQ(google.refreshes(), 2u);

    // 100 seconds less the margin of 120 leaves nothing, so both calls below refresh and the count
    // goes from 2 to 4.
    google.set_expires_in(100);  // expires at once
    google.add_refresh_token("refresh-2", "ann@example.test");
    sign_ins.token_request(client(), "refresh-2");
    sign_ins.token_request(client(), "refresh-2");
    EXPECT_EQ(google.refreshes(), 4u);
    // Without a lifetime in the answer, 3600 seconds are assumed, which leaves 3480 after the
    // margin; at 3479 the token is still given.
    google.set_expires_in(std::nullopt);  // 3480 s
    // A new refresh token for each part, because tokens are cached by it and an earlier one could
    // answer instead.
    google.add_refresh_token("refresh-3", "ann@example.test");
    const std::string third = sign_ins.token_request(client(), "refresh-3");
    clock += std::chrono::seconds(3479);
    EXPECT_EQ(sign_ins.token_request(client(), "refresh-3"), third);
}

TEST_F(GoogleTokens, RefusedRefreshesNameTheirError) {
    EXPECT_EQ(test::error_of([&] { sign_ins.token_request(client(), "unknown"); }),
              "Google sign-in expired or revoked (invalid_grant); sign in again from Settings › Email");
    // The error decides even when the status is 200 and an access token comes with it.
    google.server.on("POST", "/token", test::FakeReply::json(200, R"({"error":"e","access_token":"a"})"));
    EXPECT_EQ(test::error_of([&] { sign_ins.token_request(client(), "r"); }),
              "Google sign-in expired or revoked (e); sign in again from Settings › Email");
    // An answer with neither error nor token is reported by itself. The failures before it left
    // nothing in the cache for "r", so every call here asks Google again.
    google.server.on("POST", "/token", test::FakeReply::json(200, R"({"token_type":"Bearer"})"));
    EXPECT_EQ(test::error_of([&] { sign_ins.token_request(client(), "r"); }), "no access token from Google");
    // A gateway's HTML page is reported as an answer that cannot be decoded, and not as an expired
    // sign-in.
    google.server.on("POST", "/token", test::FakeReply::text(502, "<html>bad gateway</html>"));
    EXPECT_TRUE(test::error_of([&] { sign_ins.token_request(client(), "r"); }).starts_with("error decoding response body"));
}

}  // namespace
}  // namespace corvane
