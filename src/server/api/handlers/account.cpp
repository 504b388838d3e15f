/*
 * Serves the "/api/account" routes, most of which turn a request body into a named operation for
 * the account service and relay its answer. Operations go out through ask_service before this
 * computer holds a token and through ask_account once it does. The password and code sign-ins meet
 * in complete_sign_in, and both sign-outs meet in after_sign_out. Either may move the node to
 * another folder, which puts a new engine state in place of the one the handler was given. Code
 * that runs after such a move must therefore use the state the switch returned or ask for the
 * current one.
 */
#include "server/api/handlers/account.hpp"

#include <nlohmann/json.hpp>

#include "core/record/members.hpp"
#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/sign_in/account_password.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/account/service/status_refresh.hpp"
#include "core/backup/scheduled_backups.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/config/paths.hpp"
#include "core/people/people_keys.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "core/sync/after_sign_in.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/account_records.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

namespace {

constexpr const char* kAcceptTerms = "Please read and accept the Terms to create an account.";

// Holds copies of the two config values, so a handler can go on using them after the config it
// read them from has been released.
struct ThisComputer {
    std::string id;
    std::string name;
};

// The engine is taken by value: the coroutine's frame then owns a share of it for as long as the
// read is suspended.
http::asio::awaitable<ThisComputer> this_computer(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return ThisComputer{config->node.id, config->node.name};
}

// This computer's secret that goes with every sign-in (see device_key in paths.hpp).
http::asio::awaitable<std::string> device_key_of(const std::shared_ptr<NodeContext>& node,
                                                 const std::shared_ptr<EngineState>& engine) {
    // The key is fetched through run_blocking, so the lambda captures the paths by value and needs
    // nothing from this frame.
    auto read = [paths = engine->app_paths] { return device_key(paths); };
    co_return co_await run_blocking(*node->blocking, std::move(read));
}

// The body's device, or this computer's name when it gives none.
std::string device_or(const std::string& device, const ThisComputer& here) { return device.empty() ? here.name : device; }

// An operation sent before this computer holds a token: nothing signed, nothing cached.
http::asio::awaitable<nlohmann::json> ask_service(const std::shared_ptr<NodeContext>& node, std::string op,
                                                  nlohmann::json body) {
    // The state is looked up at the moment of the call, so an operation sent after a folder switch
    // uses the new folder's state even if the handler still holds the old one.
    auto engine = current_engine_state(node->handle);
    co_return co_await account_call(engine, node->blocking, std::move(op), std::move(body), false);
}

http::asio::awaitable<std::string> service_url_of(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return config->account.service_url;
}

// A folder the node moves into keeps the account service the node was using.
http::asio::awaitable<void> keep_service_url(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                             std::string url) {
    // The callback reports whether it altered the config. An address equal to the stored one gives
    // false, so callers may pass the address without comparing it first.
    auto keep = [url = std::move(url)](AppConfig& config) {
        if (config.account.service_url == url) return false;
        config.account.service_url = url;
        return true;
    };
    std::function<bool(AppConfig&)> change = std::move(keep);
    auto changing = change_engine_config(std::move(engine), *node->blocking, std::move(change));
    co_await std::move(changing);
}

// After the service accepted the person: the node moves into the account's folder (recorded in the
// accounts index) and the sign-in is finished there.
http::asio::awaitable<nlohmann::json> complete_sign_in(std::shared_ptr<NodeContext> node, std::string password,
                                                       nlohmann::json answer) {
    // The service address must be read before any switch: afterwards the current config is the
    // other folder's, which may name a different service or none.
    auto engine = current_engine_state(node->handle);
    auto reading = service_url_of(engine);
    const std::string service_url = co_await std::move(reading);
    const nlohmann::json account = answer.is_object() && answer.contains("account") ? answer["account"] : nlohmann::json();
    // Without an account id in the answer there is nothing to choose a folder by, so the sign-in
    // is finished in the folder the node is already in.
    if (!member_text(account, "id").empty()) {
        auto choose = [paths = engine->app_paths, id = member_text(account, "id"),
                       email = member_text(account, "email"), name = member_text(account, "name")] {
            return account_folder_after_sign_in(paths, id, email, name, rfc3339(now()));
        };
        // An empty result means no move is needed; the engine and its config then stay as they
        // are.
        std::optional<std::string> folder = co_await run_blocking(*node->blocking, std::move(choose));
        if (folder) {
            // From here on engine is the new folder's state. accept_sign_in below has to receive
            // this one, or the sign-in would be finished in the folder the node has just left.
            engine = co_await switch_account_folder(node, *folder);
            auto keeping = keep_service_url(node, engine, service_url);
            co_await std::move(keeping);
        }
    }
    SignInSteps steps;
    // The callback captures the node and looks the engine up when it runs, so the sync starts on
    // the state that is current at that moment.
    steps.start_sync = [node] { start_sync_after_sign_in(current_engine_state(node->handle), node->blocking, node->executor); };
    co_return co_await accept_sign_in(engine, node->blocking, std::move(password), std::move(answer), std::move(steps));
}

// An operation of the signed-in account: the token goes with it.
http::asio::awaitable<nlohmann::json> ask_account(const std::shared_ptr<NodeContext>& node, std::string op,
                                                  nlohmann::json body) {
    auto engine = current_engine_state(node->handle);
    co_return co_await account_call(engine, node->blocking, std::move(op), std::move(body), true);
}

// Another device approved this computer's sign-in: it is finished here (never fails the request).
http::asio::awaitable<void> finish_approval(std::shared_ptr<NodeContext> node) {
    // Unlike complete_sign_in this chooses no folder and takes no password: the callers have
    // already made a call with the account's token, so the node finishes the sign-in where it
    // stands.
    SignInSteps steps;
    steps.start_sync = [node] { start_sync_after_sign_in(current_engine_state(node->handle), node->blocking, node->executor); };
    co_await finish_approved_sign_in(current_engine_state(node->handle), node->blocking, std::move(steps));
}

// Once the token and keys are forgotten: a node in an account's folder moves to a guest folder.
http::Answer after_sign_out(std::shared_ptr<NodeContext> node) {
    auto engine = current_engine_state(node->handle);
    // As in complete_sign_in, the address is read from the old folder before the switch and
    // written into the new one after it.
    auto reading = service_url_of(engine);
    const std::string service_url = co_await std::move(reading);
    auto choose = [paths = engine->app_paths] { return guest_folder_after_sign_out(paths); };
    std::optional<std::string> folder = co_await run_blocking(*node->blocking, std::move(choose));
    // No guest folder to move to means the node stays put, and the answer leaves out "switched".
    // That member appears only when the engine state was really replaced.
    if (!folder) co_return http::json_response(nlohmann::json{{"ok", true}});
    auto guest = co_await switch_account_folder(node, *folder);
    auto keeping = keep_service_url(node, guest, service_url);
    co_await std::move(keeping);
    co_return http::json_response(nlohmann::json{{"ok", true}, {"switched", true}});
}

}  // namespace

http::Answer get_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    co_return http::json_response(co_await account_status(engine, node->blocking));
}

// Changes the service address as a trial: store the new one, ask the service there for its status,
// and put the old one back if that fails. For example, with A stored and B requested, a failing
// status call leaves A in the config and hands the caller the error that B's call raised.
http::Answer set_account_service(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ServiceAddress body, http::Request&) {
    auto reading = read_account_token(engine, *node->blocking);
    // Checked before anything is altered: while a token is held, a change of service would part it
    // from the service the person signed in at.
    if (co_await std::move(reading)) throw Error("Sign out first to sign in at another computer's accounts.", 409);
    const std::string url = service_url_for_address(body.address);
    auto reading_before = service_url_of(engine);
    // Kept for the way back; once the new address is stored, the old one exists only in this
    // variable.
    const std::string before = co_await std::move(reading_before);
    auto keeping = keep_service_url(node, engine, url);
    // The address has to be stored before the status call, because ask_service takes no address of
    // its own and works from the current engine state.
    co_await std::move(keeping);
    // The address is kept only when an account service answers there.
    nlohmann::json status;
    // C++ does not allow co_await inside a catch handler. The exception is therefore carried out
    // of the handler, the old address is restored with an ordinary co_await, and only then is the
    // exception thrown again.
    std::exception_ptr failed;
    try {
        auto asking = ask_service(node, "status", nlohmann::json::object());
        status = co_await std::move(asking);
    } catch (const std::exception&) {
        failed = std::current_exception();
    }
    if (failed) {
        auto restoring = keep_service_url(node, engine, before);
        co_await std::move(restoring);
        std::rethrow_exception(failed);
    }
    // A status without "signup" is no failure here: the new address is kept and the answer carries
    // null for it.
    nlohmann::json signup = status.is_object() && status.contains("signup") ? status["signup"] : nlohmann::json();
    co_return http::json_response(nlohmann::json{{"ok", true}, {"service_url", url}, {"signup", std::move(signup)}});
}

http::Answer get_signup_mode(std::shared_ptr<NodeContext> node, http::Request&) {
    nlohmann::json answer = co_await ask_service(node, "status", nlohmann::json::object());
    // Starts as null and stays so when the service's answer has no "signup", so the member is
    // present in the reply either way.
    nlohmann::json signup;
    if (answer.is_object() && answer.contains("signup")) signup = answer["signup"];
    co_return http::json_response(nlohmann::json{{"signup", std::move(signup)}});
}

http::Answer send_signup_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, SignupCodeBody body,
                              http::Request&) {
    nlohmann::json sent{{"email", body.email}, {"invite", body.invite}};
    co_return http::json_response(co_await ask_service(node, "signup_code", std::move(sent)));
}

http::Answer sign_up(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SignupBody body,
                     http::Request&) {
    // Refused before the config, the device key or the service is touched, so a sign-up without
    // accepted terms leaves no trace.
    if (body.terms.empty()) throw Error(kAcceptTerms, 400);
    const ThisComputer here = co_await this_computer(engine);
    const std::string key = co_await device_key_of(node, engine);
    // The password is copied into the message, not moved, because complete_sign_in needs it again
    // after the service has answered.
    nlohmann::json sent{{"name", body.name},
                        {"email", body.email},
                        {"password", body.password},
                        {"share_chats", body.share_chats},
                        {"device", device_or(body.device, here)},
                        {"terms", body.terms},
                        {"invite", body.invite},
                        {"email_code", body.email_code},
                        {"node_id", here.id},
                        {"platform", "linux"},
                        {"device_key", key}};
    nlohmann::json answer = co_await ask_service(node, "signup", std::move(sent));
    // Reached only when the service call did not throw, so a refused sign-up neither switches
    // folders nor starts a sync.
    co_return http::json_response(co_await complete_sign_in(node, std::move(body.password), std::move(answer)));
}

// A sign-in by password either completes at once or stops halfway with a "pending" value. In the
// second case log_in_with_code carries it on in a request of its own.
http::Answer log_in(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LoginBody body,
                    http::Request&) {
    const ThisComputer here = co_await this_computer(engine);
    const std::string key = co_await device_key_of(node, engine);
    nlohmann::json sent{{"email", body.email},
                        {"password", body.password},
                        {"device", device_or(body.device, here)},
                        {"node_id", here.id},
                        {"platform", "linux"},
                        {"device_key", key}};
    nlohmann::json answer = co_await ask_service(node, "login", std::move(sent));
    // The type is checked before get<bool>, which throws on anything but a boolean. A missing
    // member, null or the text "true" therefore all count as no second step.
    const bool second_step = answer.is_object() && answer.contains("second_step") && answer["second_step"].is_boolean() &&
                             answer["second_step"].get<bool>();
    if (second_step) {
        nlohmann::json pending = answer.contains("pending") ? answer["pending"] : nlohmann::json();
        // Nothing about the attempt is stored on this side: the caller gets "pending" back and
        // must send it with the code, along with the password, which is not remembered between the
        // two requests.
        co_return http::json_response(nlohmann::json{{"ok", true}, {"second_step", true}, {"pending", std::move(pending)}});
    }
    co_return http::json_response(co_await complete_sign_in(node, std::move(body.password), std::move(answer)));
}

http::Answer log_in_with_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              LoginCodeBody body, http::Request&) {
    const ThisComputer here = co_await this_computer(engine);
    const std::string key = co_await device_key_of(node, engine);
    // The password is left out of this message: the service gets the pending value and the code.
    // The body's password is used only by complete_sign_in, to finish the sign-in on this
    // computer.
    nlohmann::json sent{{"pending", body.pending},
                        {"code", body.code},
                        {"device", device_or(body.device, here)},
                        {"node_id", here.id},
                        {"platform", "linux"},
                        {"device_key", key}};
    nlohmann::json answer = co_await ask_service(node, "login_code", std::move(sent));
    co_return http::json_response(co_await complete_sign_in(node, std::move(body.password), std::move(answer)));
}

// ---- approval from another device -------------------------------------------------------------------

http::Answer get_approval(std::shared_ptr<NodeContext> node, http::Request&) {
    nlohmann::json answer = co_await ask_account(node, "approval_status", nlohmann::json::object());
    // Comparing a JSON value with a text is merely false when the value has another type, so an
    // odd status reads as not yet approved and does not throw.
    const bool approved = answer.is_object() && answer.contains("status") && answer["status"] == "approved";
    // Awaited before the answer goes out, so a page that reads "approved" finds the finishing step
    // already run. A later poll that still reads "approved" runs it again.
    if (approved) co_await finish_approval(node);
    co_return http::json_response(std::move(answer));
}

http::Answer set_approval_target(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, DeviceId body,
                                 http::Request&) {
    nlohmann::json sent{{"node_id", body.node_id}};
    co_return http::json_response(co_await ask_account(node, "approval_target", std::move(sent)));
}

http::Answer send_approval_email(std::shared_ptr<NodeContext> node, http::Request&) {
    co_return http::json_response(co_await ask_account(node, "approval_email", nlohmann::json::object()));
}

http::Answer enter_approval_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, Code body,
                                 http::Request&) {
    nlohmann::json sent{{"code", body.code}};
    nlohmann::json answer = co_await ask_account(node, "approval_code", std::move(sent));
    // An exception from the call above skips this, so a code the service turns down with an error
    // leaves the sign-in unfinished.
    co_await finish_approval(node);
    co_return http::json_response(std::move(answer));
}

http::Answer get_account_events(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request) {
    auto query = read_query<EventsQuery>(request.query);
    const ThisComputer here = co_await this_computer(engine);
    // "since" is passed on as the caller gave it; no position in the events is kept here between
    // polls.
    nlohmann::json sent{{"since", query.since}, {"node_id", here.id}};
    nlohmann::json answer = co_await ask_account(node, "events", std::move(sent));
    // An event may tell of a renamed or signed-out device: the cached device lists are dropped.
    const bool has_events = answer.is_object() && answer.contains("events") && answer["events"].is_array() &&
                            !answer["events"].empty();
    // Dropped only when something came: a poll answered with {"events": []} leaves the cached
    // answers in place, so regular polling does not empty the cache each time.
    if (has_events) engine->account_memory->answers.clear();
    co_return http::json_response(std::move(answer));
}

http::Answer decide_approval(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, Decide body,
                             http::Request&) {
    // The number is handed on unchecked; whether it fits the request being decided is for the
    // service to judge.
    nlohmann::json sent{{"id", body.id}, {"approve", body.approve}, {"number", body.number}};
    co_return http::json_response(co_await ask_account(node, "approval_decide", std::move(sent)));
}

http::Answer set_approve_setting(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, OnOff body,
                                 http::Request&) {
    nlohmann::json sent{{"on", body.on}};
    co_return http::json_response(co_await ask_account(node, "approve_setting", std::move(sent)));
}

// ---- the keys and the account's details -----------------------------------------------------------------

http::Answer unlock_keys(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Unlock body,
                         http::Request&) {
    co_await unlock_account(engine, node->blocking, std::move(body.password));
    co_return http::json_response(nlohmann::json{{"ok", true}});
}

// Takes the body as raw JSON, not as a typed record, and passes it whole to update_account. A
// password change is framed by two steps for the people keys: adopting them before the update and
// sealing them anew after it.
http::Answer change_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                            http::Request& request) {
    nlohmann::json body = read_json_value_body(request.headers.get("content-type"), request.body);
    // Worked out now because the body is moved away below, and the answer is needed on both sides
    // of that move. {"password": "x"} gives true; {"password": null} and {"name": "A"} give false.
    const bool new_password = body.is_object() && body.contains("password") && body["password"].is_string();
    // A computer that never opened People copies the pair first, while the old password still opens it.
    if (new_password) co_await adopt_people_keys(engine, node->blocking);
    auto updating = update_account(engine, node->blocking, std::move(body), account_backups());
    // An exception here also skips the resealing below, so the key pair is not sealed with a
    // password whose change did not go through.
    nlohmann::json answer = co_await std::move(updating);
    // The account's other computers open the people key pair with the new password from now on; a
    // put that fails here is tried again by the account loop.
    if (new_password) co_await reseal_people_keys(engine, node->blocking);
    co_return http::json_response(std::move(answer));
}

// ---- sign-out, reset, local settings, deletion -----------------------------------------------------------

http::Answer log_out(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    // The keys are forgotten before the move to a guest folder. In the other order the given
    // engine would no longer be the current one.
    co_await forget_account_keys(engine, node->blocking, "logout");
    co_return co_await after_sign_out(node);
}

http::Answer log_out_everywhere(std::shared_ptr<NodeContext> node, http::Request&) {
    // Sent first, while the token is still here: the call is made as the signed-in account and
    // could not be once the keys are forgotten. If it throws, this computer stays signed in.
    co_await ask_account(node, "logout_all", nlohmann::json::object());
    co_await forget_account_keys(current_engine_state(node->handle), node->blocking, "");
    co_return co_await after_sign_out(node);
}

http::Answer request_reset(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ResetReq body,
                           http::Request&) {
    nlohmann::json sent{{"email", body.email}};
    // Sent without a token, since a person who has lost the password cannot be expected to hold
    // one.
    co_return http::json_response(co_await ask_service(node, "reset_request", std::move(sent)));
}

http::Answer reset_password(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, ResetBody body,
                            http::Request&) {
    nlohmann::json sent{{"email", body.email}, {"code", body.code}, {"password", body.password}};
    // Setting a new password signs nobody in: the service's answer is only relayed, and this
    // computer gets its token through a sign-in afterwards.
    co_return http::json_response(co_await ask_service(node, "reset", std::move(sent)));
}

// Changes only what the body names: a field that is absent keeps its stored value, so a page can
// send a single setting.
http::Answer set_local_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LocalBody body,
                                http::Request&) {
    auto change = [body](AppConfig& config) {
        if (body.name) {
            // "  Desk  " is stored as "Desk". A name of blanks alone trims to nothing and is
            // passed over, so the stored name cannot be blanked this way.
            std::string name(trim_whitespace(*body.name));
            if (!name.empty()) config.account.name = std::move(name);
        }
        if (body.report_errors) config.account.report_errors = *body.report_errors;
        if (body.backup) config.account.backup = *body.backup;
        // Reports a change even when the body named no field or repeated the stored values.
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(change));
    co_return http::json_response(nlohmann::json{{"ok", true}});
}

http::Answer delete_account(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, DeleteBody body,
                            http::Request&) {
    nlohmann::json sent{{"password", body.password}};
    // The service goes first. If it refuses, for a wrong password say, the exception ends the
    // request here and the keys, the config and the accounts index on this computer stay
    // untouched.
    co_await ask_account(node, "delete", std::move(sent));
    auto engine = current_engine_state(node->handle);
    co_await forget_account_keys(engine, node->blocking, "logout");
    auto forget = [paths = engine->app_paths](AppConfig& config) {
        // The index entry is found by the account id, so it has to be removed before the id is
        // reset two lines further down.
        if (config.account.account_id) remove_account_entry(paths, *config.account.account_id);
        config.account.email.reset();
        config.account.account_id.reset();
        // Goes back to off together with the identity, so the choice made for the deleted account
        // does not carry over. The service address and the other account settings are left as they
        // are.
        config.account.share_chats = false;
        return true;
    };
    co_await change_engine_config(engine, *node->blocking, std::move(forget));
    co_return http::json_response(nlohmann::json{{"ok", true}});
}

// The routes of this area.
void add_account_routes(NodeRoutes& routes) {
    routes.get("/api/account", get_account);
    routes.get("/api/account/signup-mode", get_signup_mode, fails_400);
    routes.post<ServiceAddress>("/api/account/service", set_account_service, fails_400);
    routes.post<SignupCodeBody>("/api/account/signup-code", send_signup_code, fails_400);
    routes.post<SignupBody>("/api/account/signup", sign_up, fails_400);
    routes.post<LoginBody>("/api/account/login", log_in, fails_400);
    routes.post<LoginCodeBody>("/api/account/login-code", log_in_with_code, fails_400);
    routes.get("/api/account/approval", get_approval, fails_400);
    routes.post<DeviceId>("/api/account/approval/target", set_approval_target, fails_400);
    routes.post("/api/account/approval/email", send_approval_email, fails_400);
    routes.post<Code>("/api/account/approval/code", enter_approval_code, fails_400);
    routes.post<Decide>("/api/account/approval/decide", decide_approval, fails_400);
    routes.post<OnOff>("/api/account/approve-setting", set_approve_setting, fails_400);
    routes.get("/api/account/events", get_account_events, fails_400);
    routes.post<Unlock>("/api/account/unlock", unlock_keys, fails_400);
    routes.post("/api/account/update", change_account, fails_400);
    routes.post("/api/account/logout", log_out, fails_400);
    routes.post("/api/account/logout-all", log_out_everywhere, fails_400);
    routes.post<ResetReq>("/api/account/reset-request", request_reset, fails_400);
    routes.post<ResetBody>("/api/account/reset", reset_password, fails_400);
    routes.post<LocalBody>("/api/account/local", set_local_settings, fails_400);
    routes.post<DeleteBody>("/api/account/delete", delete_account, fails_400);
}

}  // namespace corvane
