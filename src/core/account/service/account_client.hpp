// The account service client. Every operation the node asks of the account service is one POST of a
// JSON body to "<service address>api.php?op=<op>" (account_post); the rest of the node goes through
// account_call, which keeps the answers of signed-in reads in the account memory's cache (fresh for
// 20 s, given and refreshed behind the caller until 600 s) and empties that cache after every other
// signed-in operation. A signed-in call carries the account token as a bearer token (never logged);
// a 401 that reports this device signed out runs the account memory's signed-out hook.
//
// The published content of the web page has a call of its own below, unsigned and never cached.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/error.hpp"

namespace corvane {

class HttpClient;
class BlockingPool;
struct AppPaths;
struct EngineState;
struct UiPackPlace;

// The texts of the account service call's failures before any answer.
inline constexpr const char* kSignInFirst = "Sign in first.";
inline constexpr const char* kAccountServiceUnreachable =
    "Could not reach the account service. Check this computer's internet connection; your devices will show "
    "again when it is back.";
// The end of the text of a signed-in call that had no answer when the accounts are kept on another
// computer nearby (account_unreachable_text).
inline constexpr const char* kAccountsComputerAway = ", the computer that keeps your accounts. Changes wait until it is back.";

// The text of a signed-in call that had no answer, by the service_url setting. When the accounts are
// kept on another computer at a loopback or home network address (neither this node's own service, a
// path, nor the default one), its internet is not what failed: that computer is named, "Could not
// reach 192.168.1.20:7788, the computer that keeps your accounts. Changes wait until it is back.".
// Any other setting gives kAccountServiceUnreachable.
std::string account_unreachable_text(std::string_view service_url);
// Whether a failure text is one account_unreachable_text gives.
bool is_account_unreachable_text(std::string_view text);

// A non-2xx answer that is not JSON, or without a text `error`.
inline constexpr const char* kUnexpectedAccountAnswer = "unexpected answer from the sign-in service";
inline constexpr const char* kAccountServiceError = "sign-in service error";

// The Error of an answer with a status other than 2xx, with that status. It carries no HTTP status
// of its own: a route that lets it pass answers as for any other service failure.
class AccountServiceRefusal : public Error {
public:
    AccountServiceRefusal(const std::string& text, int service_status) : Error(text), service_status_(service_status) {}
    int service_status() const noexcept { return service_status_; }

private:
    int service_status_;
};

// The account token stored in the account folder's secrets.toml under "account_token" (a stored
// empty value gives ""), or none when there is none or the store cannot be read. Blocking work.
std::optional<std::string> read_account_token(const AppPaths& paths);
// The same on the blocking pool, between the secret store's changes.
boost::asio::awaitable<std::optional<std::string>> read_account_token(std::shared_ptr<EngineState> engine,
                                                                      BlockingPool& blocking);

// The service address a setting names. A setting that is a path alone ("/account/", the default)
// names the service this node hosts itself: that path on 127.0.0.1 at `own_port`, the port the node
// listens on. Any other setting is the address itself.
std::string resolve_service_url(std::string_view service_url, uint16_t own_port);
// The service_url setting for an address a person typed: nothing (blanks) gives the default (this
// node's own service); "host:port" or "http://host:port" gives "http://host:port/account/"; an
// address with a path keeps it, with one "/" at its end. Throws Error 400 "That is not the address
// of a computer." for one with another scheme, no host, blanks or control characters inside.
std::string service_url_for_address(std::string_view address);
// AccountConfig service_url, resolved with this node's port.
boost::asio::awaitable<std::string> account_service_url(std::shared_ptr<EngineState> engine);
// AccountConfig account_id; empty without one.
boost::asio::awaitable<std::string> account_id_of(std::shared_ptr<EngineState> engine);

// The service address (AccountConfig service_url, resolved) with exactly one "/" at its end.
boost::asio::awaitable<std::string> account_service_base(std::shared_ptr<EngineState> engine);
std::string account_service_base_of(std::string_view service_url);

// The site beside the account service, where the update manifest and the interface packs are
// published: the service address without its trailing "/" characters and then cut just before its
// last "/", but never into its scheme or host ("https://host/account/" gives "https://host",
// "https://host/" gives "https://host"). An address without any "/" is used whole.
std::string service_site(std::string_view service_url);

// Where the interface pack check of `engine` looks and writes with (core/housekeeping/pack_update.hpp):
// the site beside its account service, its data folder and its HTTP client.
boost::asio::awaitable<UiPackPlace> ui_pack_place(std::shared_ptr<EngineState> engine);

// The signed-in reads whose answers are cached, and the signed-in operations that leave the cache
// alone; every other signed-in operation empties it.
bool is_cacheable_account_read(std::string_view op);
bool leaves_account_cache_alone(std::string_view op);

// The cache key: op, 0x01, the body as compact JSON (members in ascending byte order), 0x01, token.
std::string account_cache_key(std::string_view op, const nlohmann::json& body, std::string_view token);

// How old a cached answer is: under 20 whole seconds fresh, up to 599 stale, then expired.
enum class AnswerAge { fresh, stale, expired };
AnswerAge answer_age(std::chrono::steady_clock::time_point fetched_at, std::chrono::steady_clock::time_point now);

// The text of a refusal the service answered: its member `error` when that is a text, else
// kAccountServiceError.
std::string account_refusal_text(const nlohmann::json& answer);

// One operation sent on `client`, no cache. Gives the answer's whole JSON value for a 2xx status (a
// 2xx body that is not JSON gives {"error": kUnexpectedAccountAnswer}). Throws Error with
// kSignInFirst (signed in, no token: nothing sent), kAccountServiceUnreachable (no answer head; for a
// signed-in operation account_unreachable_text of the setting),
// or for another status AccountServiceRefusal with the answer's text `error`,
// kUnexpectedAccountAnswer or kAccountServiceError. A 401 to a signed-in operation other than
// login and signup whose answer has `signed_out` true or the error "Sign in first" runs the
// signed-out hook first. With `limit`, the request has that time limit in place of the client's.
boost::asio::awaitable<nlohmann::json> account_post(const HttpClient& client, std::shared_ptr<EngineState> engine,
                                                    BlockingPool& blocking, std::string op, nlohmann::json body,
                                                    bool signed_in,
                                                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The operation as the rest of the node asks it, on the account client, with the cache rules above.
// A stale answer's refresh runs in the background on the caller's executor (it holds `blocking`).
// Throws account_post's errors; a failure never changes a cached entry.
boost::asio::awaitable<nlohmann::json> account_call(std::shared_ptr<EngineState> engine,
                                                    std::shared_ptr<BlockingPool> blocking, std::string op,
                                                    nlohmann::json body, bool signed_in);

// A signed-in account_call whose answer a route passes on as the service gave it: a refusal with a
// 4xx status carries that status as its own (a taken username 409, an invitation no longer waiting
// 404), so that the route answers with it and the service's text. A 401 carries none and takes the
// route's failure status, since the page reads a 401 of the node as this computer asking for its
// own access key. Every other failure is account_call's.
boost::asio::awaitable<nlohmann::json> account_call_passed_on(std::shared_ptr<EngineState> engine,
                                                              std::shared_ptr<BlockingPool> blocking, std::string op,
                                                              nlohmann::json body);

// How long an unsigned call may take in all.
inline constexpr std::chrono::seconds kAccountCallLimit{15};

// When the account's `report_errors` setting is on, sends the signed-in operation "report" with
// {"platform": "linux x86_64", "text": <text>, "version": "1.0.0"}, the text first scrubbed of
// personal data (the account's name among it) and keys and cut (personal_data.hpp's report_text);
// with the setting off nothing is sent. Its outcome reaches nobody. Never throws.
boost::asio::awaitable<void> send_error_report(std::shared_ptr<EngineState> engine,
                                               std::shared_ptr<BlockingPool> blocking, std::string text);

// The account's published content for the web page: the service's answer when it has an "items"
// object (kept in <account>/content.json as the last good copy), else that copy, else
// {"items": {}, "version": 0}. Never throws.
boost::asio::awaitable<nlohmann::json> account_content(const HttpClient& client, std::string service_url,
                                                       std::filesystem::path account_dir, BlockingPool& blocking);

}  // namespace corvane
