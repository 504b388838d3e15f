#include "server/api/handlers/account.hpp"

#include <nlohmann/json.hpp>

#include "core/account/account_client.hpp"
#include "core/account/sign_in.hpp"
#include "core/common/error.hpp"
#include "core/common/times.hpp"
#include "core/engine/engine.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/account_records.hpp"

namespace corvane {

namespace {

constexpr const char* kAcceptTerms = "Please read and accept the Terms to create an account.";

struct ThisComputer {
    std::string id;
    std::string name;
};

http::asio::awaitable<ThisComputer> this_computer(std::shared_ptr<EngineState> engine) {
    auto config = co_await engine->config.read();
    co_return ThisComputer{config->node.id, config->node.name};
}

// The body's device, or this computer's name when it gives none.
std::string device_or(const std::string& device, const ThisComputer& here) { return device.empty() ? here.name : device; }

// An operation sent before this computer holds a token: nothing signed, nothing cached.
http::asio::awaitable<nlohmann::json> ask_service(const std::shared_ptr<NodeContext>& node, std::string op,
                                                  nlohmann::json body) {
    auto engine = current_engine_state(node->handle);
    co_return co_await account_call(engine, node->blocking, std::move(op), std::move(body), false);
}

// After the service accepted the person: the node moves into the account's folder (recorded in the
// accounts index) and the sign-in is finished there.
http::asio::awaitable<nlohmann::json> complete_sign_in(std::shared_ptr<NodeContext> node, std::string password,
                                                       nlohmann::json answer) {
    auto engine = current_engine_state(node->handle);
    const nlohmann::json account = answer.is_object() && answer.contains("account") ? answer["account"] : nlohmann::json();
    auto text = [&account](const char* name) {
        return account.is_object() && account.contains(name) && account[name].is_string() ? account[name].get<std::string>()
                                                                                          : std::string();
    };
    if (account.is_object() && account.contains("id") && account["id"].is_string() && !text("id").empty()) {
        auto choose = [paths = engine->app_paths, id = text("id"), email = text("email"), name = text("name")] {
            return account_folder_after_sign_in(paths, id, email, name, rfc3339(now()));
        };
        std::optional<std::string> folder = co_await run_blocking(*node->blocking, std::move(choose));
        if (folder) engine = co_await switch_account_folder(node, *folder);
    }
    SignInSteps steps;
    steps.start_sync = [node] { sync_after_change(node); };
    co_return co_await accept_sign_in(engine, node->blocking, std::move(password), std::move(answer), std::move(steps));
}

}  // namespace

http::asio::awaitable<http::Response> get_account(std::shared_ptr<NodeContext> node, http::Request&) {
    auto engine = current_engine_state(node->handle);
    co_return http::json_response(co_await account_status(engine, node->blocking));
}

http::asio::awaitable<http::Response> get_signup_mode(std::shared_ptr<NodeContext> node, http::Request&) {
    nlohmann::json answer = co_await ask_service(node, "status", nlohmann::json::object());
    nlohmann::json signup;
    if (answer.is_object() && answer.contains("signup")) signup = answer["signup"];
    co_return http::json_response(nlohmann::json{{"signup", std::move(signup)}});
}

http::asio::awaitable<http::Response> send_signup_code(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<SignupCodeBody>(request.headers.get("content-type"), request.body);
    nlohmann::json sent{{"email", body.email}, {"invite", body.invite}};
    co_return http::json_response(co_await ask_service(node, "signup_code", std::move(sent)));
}

http::asio::awaitable<http::Response> sign_up(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<SignupBody>(request.headers.get("content-type"), request.body);
    if (body.terms.empty()) throw Error(kAcceptTerms, 400);
    const ThisComputer here = co_await this_computer(current_engine_state(node->handle));
    nlohmann::json sent{{"name", body.name},
                        {"email", body.email},
                        {"password", body.password},
                        {"share_chats", body.share_chats},
                        {"device", device_or(body.device, here)},
                        {"terms", body.terms},
                        {"invite", body.invite},
                        {"email_code", body.email_code},
                        {"node_id", here.id},
                        {"platform", "linux"}};
    nlohmann::json answer = co_await ask_service(node, "signup", std::move(sent));
    co_return http::json_response(co_await complete_sign_in(node, std::move(body.password), std::move(answer)));
}

http::asio::awaitable<http::Response> log_in(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<LoginBody>(request.headers.get("content-type"), request.body);
    const ThisComputer here = co_await this_computer(current_engine_state(node->handle));
    nlohmann::json sent{{"email", body.email},
                        {"password", body.password},
                        {"device", device_or(body.device, here)},
                        {"node_id", here.id},
                        {"platform", "linux"}};
    nlohmann::json answer = co_await ask_service(node, "login", std::move(sent));
    const bool second_step = answer.is_object() && answer.contains("second_step") && answer["second_step"].is_boolean() &&
                             answer["second_step"].get<bool>();
    if (second_step) {
        nlohmann::json pending = answer.contains("pending") ? answer["pending"] : nlohmann::json();
        co_return http::json_response(nlohmann::json{{"ok", true}, {"second_step", true}, {"pending", std::move(pending)}});
    }
    co_return http::json_response(co_await complete_sign_in(node, std::move(body.password), std::move(answer)));
}

http::asio::awaitable<http::Response> log_in_with_code(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto body = read_json_body<LoginCodeBody>(request.headers.get("content-type"), request.body);
    const ThisComputer here = co_await this_computer(current_engine_state(node->handle));
    nlohmann::json sent{{"pending", body.pending},
                        {"code", body.code},
                        {"device", device_or(body.device, here)},
                        {"node_id", here.id},
                        {"platform", "linux"}};
    nlohmann::json answer = co_await ask_service(node, "login_code", std::move(sent));
    co_return http::json_response(co_await complete_sign_in(node, std::move(body.password), std::move(answer)));
}

}  // namespace corvane
