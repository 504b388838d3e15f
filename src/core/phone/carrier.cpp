/*
 * Sends the phone line's requests to the carrier over HTTP and turns its answers into ids or
 * errors. The operations that take the engine first gather the settings and the key, then build a
 * path and a body, and all of them end in the same POST helper, which throws on a status outside
 * 200-299. Code after that await therefore runs only once the carrier has accepted the request.
 * Calls in progress are steered by action paths built from the call id, while new calls and texts
 * go to fixed paths. The helpers keep no state of their own; settings, HTTP client, chat store and
 * phone log are reached through the engine.
 */
#include "core/phone/carrier.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/phone/phone_line.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kTelnyxPublicBase = "https://api.telnyx.com/v2";
constexpr size_t kSpokenChars = 3000;
constexpr size_t kLoggedSmsChars = 60;

// The phone settings and the carrier key as they are now.
struct PhoneAccess {
    PhoneConfig phone;
    std::string key;
};

// The settings come first because they decide which key is looked up. carrier_key receives its own
// copy of them, so access.phone is still whole for the caller afterwards.
asio::awaitable<PhoneAccess> phone_access(const std::shared_ptr<EngineState>& engine, BlockingPool& blocking) {
    PhoneAccess access;
    access.phone = co_await phone_settings(*engine);
    auto reading = carrier_key(engine, blocking, access.phone);
    access.key = co_await std::move(reading);
    co_return access;
}

std::optional<std::string> first_number(const PhoneConfig& phone) {
    if (phone.numbers.empty()) return std::nullopt;
    return phone.numbers.front();
}

// Searching resumes where the last mark was cut out, so "****" without "**" becomes empty and
// "***" leaves "*". The mark must not be empty: an empty one is found at the same place forever
// and the loop would not end.
std::string without(std::string text, std::string_view mark) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.erase(at, mark.size());
    return text;
}

// MG_TELNYX_BASE exactly as set, else the carrier's public v2 address.
std::string telnyx_base() {
    // Paths are appended directly and start with "/", so a base set here should not end in one.
    if (const char* base = env_text("MG_TELNYX_BASE")) return base;
    return kTelnyxPublicBase;
}

// POST base + path with "Authorization: Bearer <key>" and the JSON body, 30 s for the whole request.
// A 2xx answer gives its JSON body (null when empty or not JSON); any other status throws
// carrier_error_text; a transport failure throws the HTTP client's text. The process's one client
// carries it, so the connection to the carrier stays open from one spoken reply of a call to the next.
asio::awaitable<json> telnyx_request(const HttpClient& client, std::string key, std::string path, json body) {
    HttpRequest request;
    request.timeout = std::chrono::seconds(30);
    request.method = "POST";
    request.url = telnyx_base() + path;
    request.headers.push_back({"Authorization", "Bearer " + key, true});
    request.headers.push_back({"Content-Type", "application/json"});
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw instead.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    HttpResponse response = co_await client.send(std::move(request));
    // The body is read before the status is judged because the error text takes its detail from
    // it.
    const std::string text = co_await read_all(*response.body);
    if (response.status < 200 || response.status > 299) throw Error(carrier_error_text(response.status, text));
    json answer = try_parse_json_strict(text);
    // An accepted request does not fail over an unreadable answer: callers get null, which their
    // is_object() checks turn away, and choose their own fallback.
    if (answer.is_discarded()) answer = nullptr;
    co_return answer;
}

// One segment of a carrier path: refused when empty, "." or "..", or holding "/" (it would name
// another path of the carrier's API), else percent-encoded with ":" kept (the carrier's call ids
// hold it).
std::string path_segment(std::string_view text, std::string_view what) {
    if (text.empty()) throw Error("phone: no " + std::string(what) + " given");
    if (text.find('/') != std::string_view::npos || text == "." || text == "..")
        throw Error("phone: a " + std::string(what) + " may not be \".\" or \"..\" nor hold \"/\"");
    return percent_encode(text, ":");
}

// Call id "v3:ab" with action "speak" gives "/calls/v3:ab/actions/speak". Either segment can
// throw, so callers build the path before doing anything else.
std::string call_action_path(std::string_view call_id, std::string_view action) {
    return "/calls/" + path_segment(call_id, "call id") + "/actions/" + path_segment(action, "call action");
}

// Marks are removed before the cut, so they do not use up the 3000 characters. "**Hi** `x`" is
// spoken as "Hi x", while a single "*" stays. The text is made valid UTF-8 before utf8_prefix
// measures it.
json speak_body(std::string text, std::string voice) {
    std::string cleaned = without(without(std::move(text), "**"), "`");
    cleaned = std::string(utf8_prefix(utf8_lossy(cleaned), kSpokenChars));
    return json{{"language", "en-US"}, {"payload", std::move(cleaned)}, {"voice", std::move(voice)}};
}

}  // namespace

std::string carrier_error_text(int status, std::string_view body) {
    const json answer = try_parse_json_strict(body);
    std::string detail;
    if (answer.is_object()) {
        const json::json_pointer where("/errors/0/detail");
        // contains() guards at(), which throws on a path that is not there. Without a text at that
        // place the detail stays empty and the message ends after the colon.
        if (answer.contains(where) && answer.at(where).is_string()) detail = answer.at(where).get<std::string>();
    }
    return "carrier answered " + http_status_text(status) + ": " + detail;
}

asio::awaitable<std::string> carrier_key(std::shared_ptr<EngineState> engine, BlockingPool& blocking, PhoneConfig phone) {
    auto paths = engine->app_paths;
    // The file is read on the pool so that the coroutine's thread is not held up; the lambda
    // carries its own copy of the paths.
    auto read = [paths] { return load_secrets(paths); };
    Secrets secrets = co_await run_blocking(blocking, std::move(read));
    co_return phone_api_key(phone, secrets);
}

// The engine is held by shared_ptr across the awaits, but the pool is only a reference and must
// outlive the operation.
asio::awaitable<void> telnyx_call_action(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string call_id,
                                         std::string action, json body) {
    std::string path = call_action_path(call_id, action);
    PhoneAccess access = co_await phone_access(engine, blocking);
    co_await telnyx_request(*engine->http_client, std::move(access.key), std::move(path), std::move(body));
}

// The client is held by reference and must stay alive until the request has ended.
asio::awaitable<void> telnyx_call_action(const HttpClient& client, std::string key, std::string call_id, std::string action,
                                         json body) {
    std::string path = call_action_path(call_id, action);
    co_await telnyx_request(client, std::move(key), std::move(path), std::move(body));
}

asio::awaitable<void> phone_speak(const HttpClient& client, std::string key, std::string voice, std::string call_id,
                                  std::string text) {
    json body = speak_body(std::move(text), std::move(voice));
    std::string action = "speak";
    co_await telnyx_call_action(client, std::move(key), std::move(call_id), std::move(action), std::move(body));
}

asio::awaitable<std::string> send_sms(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string to,
                                      std::string text, std::optional<std::string> from) {
    PhoneAccess access = co_await phone_access(engine, blocking);
    // A given sender is used as it stands, without being compared to the configured numbers; the
    // first of those serves only when none is given.
    std::optional<std::string> sender = from ? from : first_number(access.phone);
    if (!sender) throw Error("phone: no sending number configured");
    // The text is copied rather than moved here because the log line below still needs it.
    json body{{"from", *sender}, {"text", text}, {"to", to}};
    // Without a profile the field is left out altogether, not sent as null.
    if (access.phone.messaging_profile_id) body["messaging_profile_id"] = *access.phone.messaging_profile_id;
    json answer = co_await telnyx_request(*engine->http_client, std::move(access.key), "/messages", std::move(body));
    phone_log_line(*engine->phone_state, "sms to " + to + ": " + std::string(utf8_prefix(utf8_lossy(text), kLoggedSmsChars)));
    const json::json_pointer id_at("/data/id");
    if (answer.is_object() && answer.contains(id_at) && answer.at(id_at).is_string())
        co_return answer.at(id_at).get<std::string>();
    // The carrier has accepted the text by now, so a missing id is no error; callers must not take
    // "sent" for a message id.
    co_return "sent";
}

// Everything the configuration must supply is checked before the request, since dialling cannot be
// taken back by a later throw. Once the carrier has answered with an id, the record is stored, the
// log line written and the id returned, in that order.
asio::awaitable<std::string> place_call(std::shared_ptr<EngineState> engine, BlockingPool& blocking, std::string to,
                                        std::string purpose, std::string agent, std::optional<std::string> from) {
    PhoneAccess access = co_await phone_access(engine, blocking);
    std::optional<std::string> caller = from ? from : first_number(access.phone);
    if (!caller) throw Error("phone: no caller-ID number configured");
    if (!access.phone.connection_id) throw Error("phone: no Call Control Application id configured");
    json body{{"client_state", encode_client_state(json{{"agent", agent}, {"purpose", purpose}})},
              {"connection_id", *access.phone.connection_id},
              {"from", *caller},
              {"timeout_secs", 45},
              {"to", to}};
    json answer = co_await telnyx_request(*engine->http_client, std::move(access.key), "/calls", std::move(body));
    const json::json_pointer id_at("/data/call_control_id");
    std::string call_id;
    if (answer.is_object() && answer.contains(id_at) && answer.at(id_at).is_string())
        call_id = answer.at(id_at).get<std::string>();
    // Covers a missing id, one that is not a text and an empty one. The carrier has already
    // answered 2xx here, so this error does not prove that no call was placed.
    if (call_id.empty()) throw Error("carrier did not return a call id");

    // This runs outside the try below, so the replace handler matters: badly encoded text cannot
    // make the function throw after the call has been accepted.
    const std::string pending = json{{"agent", agent}, {"purpose", purpose}, {"to", to}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    auto store = engine->chat_store;
    // The lambda runs on a pool thread and so owns copies of all it uses. The id goes into the
    // entry name raw, not percent-encoded as in a path: "v3:ab" is stored under
    // "phone.pending.v3:ab".
    auto save = [store, call_id, pending] { store.kv_set("phone.pending." + call_id, pending); };
    try {
        co_await run_blocking(blocking, std::move(save));
    } catch (const std::exception& e) {
        // The carrier is dialling already; its events carry agent and purpose in the client state.
        spdlog::warn("phone: the pending record of call {} could not be stored: {}", call_id, e.what());
    }
    phone_log_line(*engine->phone_state, "dialing " + to + " from " + *caller + " for " + agent);
    co_return call_id;
}

}  // namespace corvane
