#include "server/api/handlers/serve.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/first_of.hpp"
#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/state/state.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runner.hpp"
#include "core/local/variants.hpp"
#include "core/providers/local.hpp"
#include "core/providers/registry.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/serve_records.hpp"
#include "server/api/stream_body.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The runner's content type when every byte of it is visible ASCII or tab.
std::string passed_content_type(const HttpResponse& reply) {
    auto type = reply.header("content-type");
    if (!type) return "application/json";
    for (unsigned char c : *type)
        if (c != '\t' && (c < 32 || c > 126)) return "application/json";
    return *type;
}

// Whether `name` is the plain model file the runner serves now, without a template of its own: it
// then needs no look at the disk, as the current-model record only ever names a checked, installed
// file. (A name starting "variant:" is a variant's even when a file has that name.)
bool served_as_is(const LocalModelState& local, const std::string& name) {
    if (name.starts_with("variant:")) return false;
    const std::optional<CurrentModel> current = local.current_model();
    return current && current->file == name && !current->template_override;
}

constexpr std::string_view kVariantPrefix = "variant:";
constexpr std::string_view kServePrefix = "/api/serve/";
constexpr std::string_view kNoModel = "The request names no model: give \"model\", one of GET /api/serve/v1/models.";

// Whether the name is a model of this computer, now or before: an installed file, a saved variant,
// or the base file of a saved variant (whose file was removed since). Blocking.
bool known_model(const AppPaths& paths, std::string_view name) {
    if (name.starts_with(kVariantPrefix)) {
        const std::string_view variant = name.substr(kVariantPrefix.size());
        for (const Variant& v : list_variants(paths))
            if (v.name == variant) return true;
        return false;
    }
    if (is_installed_model_file(paths, name)) return true;
    for (const Variant& v : list_variants(paths))
        if (v.base_file == name) return true;
    return false;
}

// An error as OpenAI's clients read it: {"error": {"message", "type", "param", "code"}}.
http::Response openai_error(int status, std::string_view message, std::string_view type,
                            std::optional<std::string_view> code) {
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["message"] = std::string(message);
    error["type"] = std::string(type);
    error["param"] = nullptr;
    error["code"] = code ? nlohmann::ordered_json(std::string(*code)) : nlohmann::ordered_json();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::move(error);
    return http::json_response(status, body);
}

// The node's own error answer {"error": <text>} in the endpoint's form; an answer of any other
// shape (the runner's, passed through) is left as it is.
http::Answer reshape_serve_error(http::Request& request, const http::Next& next) {
    http::Response answer = co_await next(request);
    if (answer.status < 400 || answer.stream || !std::string_view(request.path).starts_with(kServePrefix))
        co_return answer;
    const json body = try_parse_json_strict(answer.body);
    if (!body.is_object() || body.size() != 1 || !body.contains("error") || !body["error"].is_string())
        co_return answer;
    const std::string text = body["error"].get<std::string>();
    std::optional<std::string_view> code;
    if (answer.status == 401) code = "invalid_api_key";
    const std::string_view type = answer.status >= 500 ? "server_error" : "invalid_request_error";
    http::Response shaped = openai_error(answer.status, text, type, code);
    answer.body = std::move(shaped.body);
    answer.headers.set("content-type", "application/json");
    co_return answer;
}

}  // namespace

http::Layer serve_error_layer() {
    return [](http::Request& request, const http::Next& next) {
        // Only the endpoint's answers are reshaped: any other request goes on without a step of its own.
        if (!std::string_view(request.path).starts_with(kServePrefix)) return next(request);
        return reshape_serve_error(request, next);
    };
}

http::Answer serve_models(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    ProviderPtr local;
    {
        auto guard = co_await state->provider_registry.read();
        std::shared_ptr<const ProviderRegistry> registry = *guard;
        if (registry) local = find_provider(*registry, "local");
    }
    std::vector<ProviderModel> models;
    if (local) {
        auto listing = local->models();
        models = co_await std::move(listing);
    }
    co_return http::json_response(served_model_list(models));
}

http::Answer serve_chat_completions(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    http::Request& request) {
    json body = read_served_request(request.body);
    const std::string name = served_model_name(body);

    std::shared_ptr<LocalModelState> local = engine->local_runtime;
    ResolvedLocalModel model;
    if (served_as_is(*local, name)) {
        model.file = name;
    } else {
        if (name.empty()) co_return openai_error(400, kNoModel, "invalid_request_error", std::nullopt);
        auto look = [local, name] { return known_model(local->paths, name); };
        auto looking = run_blocking(*node->blocking, std::move(look));
        const bool known = co_await std::move(looking);
        if (!known)
            co_return openai_error(404, fmt::format("The model '{}' does not exist here.", name), "invalid_request_error",
                                   "model_not_found");
        // The context size stays 0: the runner start works it out from the header if it starts.
        auto resolve = [local, name] { return resolve_local_model(*local, name, false); };
        auto resolving = run_blocking(*node->blocking, std::move(resolve));
        model = co_await std::move(resolving);
    }

    auto starting = start_local_runner(local, engine->http_client, model.file, model.context, model.template_override);
    co_await std::move(starting);

    adapt_served_request(body, model);

    HttpRequest forward;
    forward.method = "POST";
    forward.url = local->runner_address() + "/v1/chat/completions";
    forward.headers.push_back({"Content-Type", "application/json"});
    forward.body = body.dump(-1, ' ', false, json::error_handler_t::replace);

    // The runner is on the loopback address: the client's loopback transport carries it.
    auto sending = engine->http_client->send(std::move(forward));
    HttpResponse reply;
    if (request.caller_gone) {
        auto gone = request.caller_gone();
        auto first = co_await first_of(std::move(sending), std::move(gone));
        // Nobody reads this answer: the caller left, and the forwarded request ended with the race.
        if (first.index() == 1) throw Error("the caller left", 400);
        reply = std::move(std::get<0>(first));
    } else {
        reply = co_await std::move(sending);
    }

    http::Response answer;
    answer.status = reply.status;
    answer.headers.set("content-type", passed_content_type(reply));
    // Read by the answer's writer itself: each piece goes out on the thread that read it.
    if (reply.body) answer.stream = http::StreamBody::pulling(std::move(reply.body));
    co_return answer;
}

// The routes of this area.
void add_serve_routes(NodeRoutes& routes) {
    routes.get("/api/serve/v1/models", serve_models, fails_400);
    routes.post("/api/serve/v1/chat/completions", serve_chat_completions, fails_400.body_up_to(32 * 1024 * 1024));
}

}  // namespace corvane
