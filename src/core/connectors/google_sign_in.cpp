/*
 * Runs the Google OAuth sign-in with PKCE and turns stored refresh tokens into short-lived access
 * tokens. consent_url remembers a random state with its target and verifier, take_pending_state
 * gives them back once, and exchange_google_code trades the returned code and that verifier for a
 * refresh token. store_google_refresh_token saves it under a name made from the target, and
 * switch_account_to_google points the account at that name. From then on token_request makes
 * access tokens and caches them in memory. Pending sign-ins, cached tokens and the HTTP client
 * each have their own mutex.
 */
#include "core/connectors/google_sign_in.hpp"

#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/text.hpp"
#include "core/common/url.hpp"
#include "core/common/uuid.hpp"
#include "core/connectors/token_resp.hpp"
#include "core/state/state.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kGoogleLimit{30};

std::string new_pkce_verifier() {
    // 32 random bytes need 43 base64 digits, the shortest verifier PKCE allows.
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("no random numbers for the sign-in");
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), Base64::url);
}

std::string pkce_challenge(const std::string& verifier) {
    // S256 is defined over the 32 raw digest bytes, so the hex text is decoded first; encoding the
    // hex itself would give a challenge that never fits the verifier.
    return base64_encode(hex_decode(sha256_hex(verifier)), Base64::url);
}

// Shared by the code exchange and the refresh; `body` must already be form-encoded.
HttpRequest token_post(std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = google_token_url() + "/token";
    request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    request.body = std::move(body);
    request.timeout = kGoogleLimit;
    return request;
}

// Takes off every leading "cal:", so "cal:work" gives "work". The secret's name and the
// configuration lookup both use it and so agree on the id.
std::string_view calendar_id_of(std::string_view target) {
    while (target.starts_with("cal:")) target.remove_prefix(4);
    return target;
}

}  // namespace

std::string google_accounts_url() { return address_from_env("MG_GOOGLE_ACCOUNTS_URL", "https://accounts.google.com"); }
std::string google_token_url() { return address_from_env("MG_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com"); }

HttpClientOptions connector_http_options() {
    HttpClientOptions options;
    // An empty MG_CA_FILE counts as not set.
    if (const char* ca = env_text("MG_CA_FILE"); ca && *ca) options.ca_file = std::string(ca);
    return options;
}

// Only the values are percent-encoded, so an "&" or "=" in one cannot split a pair. Names are
// written as they are and must need no encoding.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

// True in exactly the cases where google_client_credentials would not throw.
bool google_client_configured(const Secrets& secrets) {
    auto id = get_secret(secrets, "google_client_id");
    auto secret = get_secret(secrets, "google_client_secret");
    return id && !id->empty() && secret && !secret->empty();
}

std::pair<std::string, std::string> google_client_credentials(const Secrets& secrets) {
    auto id = get_secret(secrets, "google_client_id");
    if (!id || id->empty()) throw Error("Google OAuth client id is not stored (Settings › Email)");
    auto secret = get_secret(secrets, "google_client_secret");
    if (!secret || secret->empty()) throw Error("Google OAuth client secret is not stored");
    return {*id, *secret};
}

// Used for both the consent address and the code exchange. OAuth requires the two to be identical,
// so both calls need the same port.
std::string google_redirect_uri(uint16_t port) { return fmt::format("http://127.0.0.1:{}/api/oauth/google/callback", port); }

GoogleSignIns::GoogleSignIns(Clock clock) : clock_(std::move(clock)) {}

// The client is made at the first call and shared afterwards, so MG_CA_FILE is read once per
// object. The lock keeps two first callers from making two clients.
std::shared_ptr<HttpClient> GoogleSignIns::http_client() {
    std::lock_guard lock(client_mutex_);
    if (!client_) client_ = HttpClient::create(connector_http_options());
    return client_;
}

std::string GoogleSignIns::consent_url(const Secrets& secrets, std::string target, uint16_t port, std::string_view scope) {
    // Only the id goes into the address, but a missing secret throws here already, before the user
    // is sent to Google and before anything is remembered.
    auto [client_id, client_secret] = google_client_credentials(secrets);
    std::string state = new_uuid_v4();
    std::string verifier = new_pkce_verifier();
    // Worked out before the verifier is moved into the pending entry. Only this hash travels in
    // the address; the verifier itself waits for the exchange.
    const std::string challenge = pkce_challenge(verifier);
    {
        std::lock_guard lock(pending_mutex_);
        pending_[state] = PendingSignIn{std::move(target), std::move(verifier)};
    }
    // "offline" together with "consent" asks Google for a refresh token even when the account
    // agreed before; exchange_google_code throws without one.
    const std::string query = form_encode({{"client_id", client_id},
                                           {"redirect_uri", google_redirect_uri(port)},
                                           {"response_type", "code"},
                                           {"scope", std::string(scope)},
                                           {"access_type", "offline"},
                                           {"prompt", "consent"},
                                           {"state", state},
                                           {"code_challenge", challenge},
                                           {"code_challenge_method", "S256"}});
    return google_accounts_url() + "/o/oauth2/v2/auth?" + query;
}

// The entry is removed as it is found, so a state works once: a repeated or unknown callback gets
// nothing.
std::optional<PendingSignIn> GoogleSignIns::take_pending_state(const std::string& state) {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(state);
    if (it == pending_.end()) return std::nullopt;
    PendingSignIn out = std::move(it->second);
    pending_.erase(it);
    return out;
}

// Blocks the calling thread while Google answers. The cache lock is not held during the request,
// so two callers with the same expired token may both ask, and the later answer replaces the
// earlier one.
std::string GoogleSignIns::token_request(const Secrets& secrets, const std::string& refresh_token) {
    // The cache is keyed by the hash, so the map does not hold the refresh token itself.
    const std::string key = sha256_hex(refresh_token);
    {
        std::lock_guard lock(tokens_mutex_);
        auto it = tokens_.find(key);
        if (it != tokens_.end() && clock_() < it->second.expires) return it->second.access_token;
    }
    auto [client_id, client_secret] = google_client_credentials(secrets);
    HttpRequest request = token_post(form_encode({{"refresh_token", refresh_token},
                                                  {"client_id", client_id},
                                                  {"client_secret", client_secret},
                                                  {"grant_type", "refresh_token"}}));
    const HttpResult answer = http_client()->send_blocking(std::move(request));
    const TokenResp token = read_token_resp(answer.body);
    if (token.error) throw Error(fmt::format("Google sign-in expired or revoked ({}); sign in again from Settings › Email", *token.error));
    if (!token.access_token) throw Error("no access token from Google");
    // The token is dropped two minutes early so that it does not run out during use: 3600 seconds
    // become 3480, also the value when Google names no lifetime. With 120 or less the result is 0,
    // and the next call asks again.
    const uint64_t lifetime = token.expires_in ? (*token.expires_in > 120 ? *token.expires_in - 120 : 0) : 3480;
    // The cap of ten years keeps an absurd lifetime from overflowing the time point.
    const auto expires = clock_() + std::chrono::seconds(std::min<uint64_t>(lifetime, 10ull * 365 * 86400));
    std::lock_guard lock(tokens_mutex_);
    tokens_[key] = Cached{*token.access_token, expires};
    return *token.access_token;
}

// Everything is taken by value, so the coroutine owns it across its suspensions. `port` and
// `verifier` must be those of the consent_url call that led to this code.
asio::awaitable<std::string> exchange_google_code(std::shared_ptr<HttpClient> client, Secrets secrets, std::string code,
                                                  uint16_t port, std::string verifier) {
    auto [client_id, client_secret] = google_client_credentials(secrets);
    HttpRequest request = token_post(form_encode({{"code", code},
                                                  {"client_id", client_id},
                                                  {"client_secret", client_secret},
                                                  {"redirect_uri", google_redirect_uri(port)},
                                                  {"grant_type", "authorization_code"},
                                                  {"code_verifier", verifier}}));
    HttpResponse answer = co_await client->send(std::move(request));
    const std::string body = co_await read_all(*answer.body);
    const TokenResp token = read_token_resp(body);
    if (token.error)
        throw Error(fmt::format("Google refused the code: {} {}", *token.error, token.error_description.value_or("")));
    if (!token.refresh_token)
        throw Error("Google returned no refresh token (revoke the app's access in the Google account and sign in again)");
    co_return *token.refresh_token;
}

// "cal:work" gives "calendar_work_google_refresh"; a target "home" without the prefix is an email
// account and gives "email_home_google_refresh".
std::string google_refresh_secret_name(std::string_view target) {
    if (target.starts_with("cal:")) return "calendar_" + std::string(calendar_id_of(target)) + "_google_refresh";
    return "email_" + std::string(target) + "_google_refresh";
}

void store_google_refresh_token(EngineState& state, std::string_view target, const std::string& refresh_token) {
    const std::string name = google_refresh_secret_name(target);
    // A second sign-in for the same target replaces its earlier token. Call this before
    // switch_account_to_google, or the account refers to a secret that is not there yet.
    change_secrets(state.app_paths, state.secrets, [&](Secrets& secrets) { secrets[name] = refresh_token; });
}

asio::awaitable<void> switch_account_to_google(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                               std::string target) {
    // The lambda owns its copy of the target, so it does not depend on this coroutine's parameter
    // when the change is applied.
    auto change = [target = std::move(target)](AppConfig& config) {
        // The configuration receives a reference to the secret, not the refresh token. A calendar
        // marks Google in `kind`, an email account in `auth`.
        const std::string ref = secret_ref(google_refresh_secret_name(target));
        if (target.starts_with("cal:")) {
            auto it = config.calendars.find(std::string(calendar_id_of(target)));
            if (it != config.calendars.end()) {
                it->second.kind = "google";
                it->second.password = ref;
            }
        } else if (auto it = config.email.find(target); it != config.email.end()) {
            it->second.auth = "google";
            it->second.password = ref;
        }
        return true;  // saved found or not
    };
    auto step = change_engine_config(std::move(state), blocking, std::move(change), true);
    co_await std::move(step);
}

}  // namespace corvane
