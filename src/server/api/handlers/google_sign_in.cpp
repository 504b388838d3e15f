/*
 * Connects a saved mailbox or calendar to Google through OAuth in two separate requests. The first
 * builds the consent address; the second is Google's redirect, which trades the returned code for
 * a refresh token, stores it and then switches the account over. What links them is the pending
 * sign-in held by state->google_sign_ins and found again by the state value in the redirect.
 * Mailboxes and calendars share this path, and a "cal:" prefix on the target tells them apart. The
 * callback shows its own outcomes as HTML pages, while the other handlers answer with JSON.
 */
#include "server/api/handlers/google_sign_in.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/documents/xml.hpp"
#include "core/connectors/google_sign_in.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/connector_records.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Escapes the text itself, so callers pass plain text, such as an error message from outside. The
// status is 200 for failures as well, since a person reads the page in a browser tab.
http::Response page(std::string_view title, std::string_view text) {
    return http::text_response(200, sign_in_page(title, xml_escape_all(text)), "text/html; charset=utf-8");
}

// The common end of both start routes; `calendar` selects the config map to look in, the target's
// prefix and the scope asked for.
http::Answer consent_answer(std::shared_ptr<NodeContext> node, std::string id, bool calendar) {
    auto state = current_engine_state(node->handle);
    const Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    const uint16_t port = node_api_port(*state);
    bool saved = false;
    {
        // Only the yes or no leaves this block, so the config is not held while the address is
        // built.
        auto config = co_await state->config.read();
        saved = calendar ? config->calendars.count(id) != 0 : config->email.count(id) != 0;
    }
    // Refused before consent_url is called, so an unknown id starts no sign-in. The callback will
    // later switch this very account, which therefore has to be saved first.
    if (!saved)
        throw Error(calendar ? "save the calendar first, then sign in" : "save the account first, then sign in", 400);
    // Calendar "work" goes out as the target "cal:work", while a mailbox id goes as it is. The
    // callback reads the same prefix from the pending target.
    const std::string url = calendar ? state->google_sign_ins->consent_url(secrets, "cal:" + id, port, kGoogleCalendarScope)
                                     : state->google_sign_ins->consent_url(secrets, id, port, kGoogleMailScope);
    co_return http::json_response(record_to_json(ConsentAnswer{url}));
}

}  // namespace

std::string sign_in_page(std::string_view title, std::string_view message_markup) {
    const std::string t = xml_escape_all(title);
    std::string out = "<!doctype html><meta charset=utf-8><title>" + t +
                      "</title><body style=\"font-family:sans-serif;max-width:520px;margin:80px auto;color:#222\"><h2>" + t +
                      "</h2><p>";
    // Markup must be ready by here: page() escapes its whole text, and the callback escapes the
    // mailbox name before putting it between its own tags.
    out += message_markup;
    out += "</p></body>";
    return out;
}

http::Answer get_google_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    // The return type is written out because one branch returns an empty brace list, from which
    // none could be deduced. Unreadable secrets thus give an answer with an empty client id
    // instead of an error.
    auto job = [state]() -> Secrets {
        try {
            return load_secrets_kept(state->app_paths, state->secrets);
        } catch (const std::exception&) {
            return {};  // answered as if nothing were stored
        }
    };
    const Secrets secrets = co_await run_blocking(*node->blocking, std::move(job));
    GoogleConfigAnswer answer{google_client_configured(secrets), get_secret(secrets, "google_client_id").value_or(""),
                              google_redirect_uri(node_api_port(*state))};
    co_return http::json_response(record_to_json(answer));
}

http::Answer save_google_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                GoogleCfgBody body, http::Request&) {
    SecretPlan plan;
    // The client id is filed in each case, even when trimming leaves it empty; the secret below is
    // treated differently.
    plan.entries.emplace_back("google_client_id", std::string(trim_whitespace(body.client_id)));
    // A missing or blank secret gets no entry in the plan. The settings page is never sent the
    // stored secret, so a form returned without one is not taken as a wish to blank it.
    if (body.client_secret) {
        std::string secret(trim_whitespace(*body.client_secret));
        if (!secret.empty()) plan.entries.emplace_back("google_client_secret", std::move(secret));
    }
    auto filing = [state, plan] { file_secrets(state->app_paths, state->secrets, plan); };
    auto filed = run_blocking(*node->blocking, std::move(filing));
    co_await std::move(filed);
    co_return http::ok_response();
}

http::Answer start_google_sign_in(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, GoogleStartBody body,
                                  http::Request&) {
    co_return co_await consent_answer(node, std::move(body.account), false);
}

// The calendar's id comes from the path, not from a body, and is copied into a string that the
// coroutine can own.
http::Answer start_calendar_google_sign_in(std::shared_ptr<NodeContext> node, http::Request& request) {
    std::string id(request.param("id"));
    co_return co_await consent_answer(node, std::move(id), true);
}

// Each step needs the one before it: a usable query, the pending sign-in, the token, the stored
// token, the switched account. A failure ends the chain with a page, except a failed store, which
// is thrown on.
http::Answer google_sign_in_callback(std::shared_ptr<NodeContext> node, http::Request& request) {
    std::map<std::string, std::string> query;
    // emplace keeps the first value of a repeated name, so "code=a&code=b" is read as "a".
    for (auto& [name, value] : form_pairs(request.query)) query.emplace(std::move(name), std::move(value));
    if (query.empty()) co_return page("Missing code", "Start the sign-in again from Settings › Email.");
    // Looked at before the code, because a refused consent comes back with an error and no code,
    // and would otherwise be told as a missing code.
    if (auto error = query.find("error"); error != query.end())
        co_return page("Sign-in cancelled", "Google reported: " + error->second + ". You can close this tab.");
    auto code = query.find("code");
    auto state_param = query.find("state");
    if (code == query.end() || state_param == query.end())
        co_return page("Missing code", "Start the sign-in again from Settings › Email.");
    auto state = current_engine_state(node->handle);
    Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    const uint16_t port = node_api_port(*state);
    // Taken before the code is exchanged, so loading the same address again ends at the next line
    // and does not send the code a second time.
    std::optional<PendingSignIn> pending = state->google_sign_ins->take_pending_state(state_param->second);
    if (!pending) co_return page("Sign-in failed", "sign-in state unknown or already used; start again from Settings");
    std::string refresh;
    // Shared by the two try blocks; the first failure is answered before the second block starts,
    // so that one finds it empty.
    std::optional<std::string> failure;
    try {
        // OAuth ties this request to the consent request: the redirect address, built from the
        // port, has to be the same, and the verifier has to belong to this sign-in.
        refresh = co_await exchange_google_code(state->google_sign_ins->http_client(), std::move(secrets), code->second, port,
                                               pending->verifier);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return page("Sign-in failed", *failure);
    // A secrets.toml that cannot be written fails the request itself (nothing else has changed).
    auto storing = [state, target = pending->target, refresh] { store_google_refresh_token(*state, target, refresh); };
    // The token is stored before the account is switched, so an account is not set to Google while
    // its token is still unsaved. If the switch then fails, the token stays stored.
    auto stored = run_blocking(*node->blocking, std::move(storing));
    co_await std::move(stored);
    try {
        co_await switch_account_to_google(state, *node->blocking, pending->target);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) co_return page("Sign-in failed", *failure);
    if (pending->target.starts_with("cal:"))
        co_return page("Signed in", "Your Google Calendar is connected. You can close this tab and go back to Corvane.");
    // Built as markup for the bold name, so it goes to sign_in_page directly; page() would show
    // the tags as text. The name is therefore escaped here.
    const std::string message = "Mailbox <b>" + xml_escape_all(pending->target) +
                                "</b> is connected through Google. You can close this tab and go back to Corvane.";
    co_return http::text_response(200, sign_in_page("Signed in", message), "text/html; charset=utf-8");
}

// The routes of this area.
void add_google_sign_in_routes(NodeRoutes& routes) {
    routes.get("/api/oauth/google/config", get_google_config, fails_400);
    routes.post<GoogleCfgBody>("/api/oauth/google/config", save_google_config, fails_400);
    routes.post<GoogleStartBody>("/api/oauth/google/start", start_google_sign_in, fails_400);
    routes.get("/api/oauth/google/callback", google_sign_in_callback, fails_400);
    // The ":id" part is what start_calendar_google_sign_in reads as its parameter.
    routes.post("/api/calendars/:id/google-start", start_calendar_google_sign_in, fails_400);
}

}  // namespace corvane
