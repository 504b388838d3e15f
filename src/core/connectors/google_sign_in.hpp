// Google sign-in for mailboxes and calendars: the stored OAuth client, the consent address with its
// one-use state and PKCE verifier, the code exchange, storing a finished sign-in, and access tokens
// made from the stored refresh tokens, cached until shortly before they expire.
//
// Stored: "google_client_id" and "google_client_secret" in secrets.toml; a signed-in e-mail account
// A keeps its refresh token as "email_<A>_google_refresh" (its `auth` "google", its `password` the
// reference), a calendar C as "calendar_<C>_google_refresh" (its `kind` "google"). Access tokens are
// never written anywhere.
//
// Outside addresses: the consent page MG_GOOGLE_ACCOUNTS_URL (path /o/oauth2/v2/auth) and the token
// endpoint MG_GOOGLE_TOKEN_URL (path /token); MG_CA_FILE, when set, is trusted in place of the
// system's roots. The redirect address is this node's own callback on 127.0.0.1.
//
// GoogleSignIns: what the node keeps between the calls (one per process, handed from engine state to
// engine state): the pending states and the token cache, each behind its own mutex, held for one
// look-up, insertion or removal only, never across a request; no code holds both.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/http_client.hpp"
#include "core/config/secrets.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

inline constexpr const char* kGoogleMailScope = "https://mail.google.com/";
inline constexpr const char* kGoogleCalendarScope = "https://www.googleapis.com/auth/calendar";

// The base addresses of Google's consent page and token endpoint (MG_ overrides, no final "/").
std::string google_accounts_url();
std::string google_token_url();

// The HTTP client settings of every outside request of the connectors: MG_CA_FILE trusted when set.
HttpClientOptions connector_http_options();

// The items "name=value" joined by "&", values percent-encoded (a space as "%20"), names as given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Both client entries stored and not empty.
bool google_client_configured(const Secrets& secrets);

// (client id, client secret); throws "Google OAuth client id is not stored (Settings › Email)" or
// "Google OAuth client secret is not stored".
std::pair<std::string, std::string> google_client_credentials(const Secrets& secrets);

// "http://127.0.0.1:<port>/api/oauth/google/callback"
std::string google_redirect_uri(uint16_t port);

// A sign-in waiting for Google's redirect: what it signs in ("<account id>" or "cal:<calendar id>")
// and the PKCE verifier that goes with its code.
struct PendingSignIn {
    std::string target;
    std::string verifier;
};

class GoogleSignIns {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit GoogleSignIns(Clock clock = std::chrono::steady_clock::now);

    // The consent address for one sign-in of `target` asking for `scope`: the query holds
    // client_id, redirect_uri, response_type=code, scope, access_type=offline, prompt=consent,
    // state (a new random UUID), code_challenge (S256 of a new verifier) and
    // code_challenge_method=S256, in that order. Registers the state, which stays valid until a
    // callback takes it. Throws google_client_credentials' error (nothing registered then).
    std::string consent_url(const Secrets& secrets, std::string target, uint16_t port, std::string_view scope);

    // Takes the sign-in of a state out; nothing when it is not pending (unknown, used, or from before
    // a restart).
    std::optional<PendingSignIn> take_pending_state(const std::string& state);

    // A fresh access token for a refresh token: the cached one while it has not expired, else one
    // asked of the token endpoint (30 s limit) and cached for expires_in - 120 s (not below 0; 3480 s
    // without expires_in). Blocking. Throws the client's text, "Google sign-in expired or revoked
    // (<error>); sign in again from Settings › Email", "no access token from Google", or the HTTP
    // client's text. A failure leaves the cache as it was.
    std::string token_request(const Secrets& secrets, const std::string& refresh_token);

    // The client of the connectors' outside requests (Google's token endpoint, the calendars), made
    // with connector_http_options at its first use and kept for the life of this object. Apart from
    // the engine state's client because it trusts MG_CA_FILE's bundle in place of the system's roots.
    std::shared_ptr<HttpClient> http_client();

private:
    struct Cached {
        std::string access_token;
        std::chrono::steady_clock::time_point expires;
    };
    Clock clock_;
    std::mutex pending_mutex_;  // guards pending_
    std::map<std::string, PendingSignIn> pending_;
    std::mutex tokens_mutex_;  // guards tokens_
    std::map<std::string, Cached> tokens_;  // by lower-case hex SHA-256 of the refresh token
    std::mutex client_mutex_;  // guards client_ while it is made
    std::shared_ptr<HttpClient> client_;
};

// Trades the callback's code (with the sign-in's verifier) for a refresh token, sent on `client` (the
// sign-ins' http_client); 30 s limit. Throws
// the client's text, "Google refused the code: <error> <error_description>", "Google returned no
// refresh token (revoke the app's access in the Google account and sign in again)" or the HTTP
// client's text.
boost::asio::awaitable<std::string> exchange_google_code(std::shared_ptr<HttpClient> client, Secrets secrets,
                                                         std::string code, uint16_t port, std::string verifier);

// The secrets.toml entry that holds a target's refresh token: "calendar_<id>_google_refresh" for
// "cal:<id>" (every leading "cal:" taken off), else "email_<target>_google_refresh".
std::string google_refresh_secret_name(std::string_view target);

// Stores a finished sign-in, in two steps whose failures differ for the callback: the refresh token
// into secrets.toml (blocking; throws the file's error, nothing else changed), then the account of
// that id switched to Google in config.toml (an account that no longer exists: the configuration is
// saved unchanged) and the settings reloaded (throws the save's or reload's error).
void store_google_refresh_token(EngineState& state, std::string_view target, const std::string& refresh_token);
boost::asio::awaitable<void> switch_account_to_google(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                      std::string target);

}  // namespace corvane
