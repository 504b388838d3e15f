#include "server/api/handlers/serve.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/http_client.hpp"
#include "core/engine/engine.hpp"
#include "core/local/runner.hpp"
#include "core/providers/local.hpp"
#include "core/providers/registry.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/serve_records.hpp"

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

}  // namespace

http::asio::awaitable<http::Response> serve_models(std::shared_ptr<NodeContext> node, http::Request&) {
    auto state = current_engine_state(node->handle);
    ProviderPtr local;
    {
        auto guard = co_await state->provider_registry.read();
        std::shared_ptr<const ProviderRegistry> registry = *guard;
        if (registry) local = find_provider(*registry, "local");
    }
    auto data = json::array();
    if (local) {
        auto listing = local->models();
        std::vector<ProviderModel> models = co_await http::failing_as(400, std::move(listing));
        for (const auto& m : models) data.push_back(served_model_item(m));
    }
    co_return http::json_response(json{{"data", std::move(data)}, {"object", "list"}});
}

http::asio::awaitable<http::Response> serve_chat_completions(std::shared_ptr<NodeContext> node,
                                                             http::Request& request) {
    json body = read_served_request(request.body);
    const std::string name = served_model_name(body);

    auto engine = current_engine_state(node->handle);
    std::shared_ptr<LocalModelState> local = engine->local_runtime;
    auto resolve = [local, name] { return resolve_local_model(*local, name); };
    auto resolving = run_blocking(*node->blocking, std::move(resolve));
    ResolvedLocalModel model = co_await http::failing_as(400, std::move(resolving));

    auto starting = start_local_runner(local, model.file, model.context, model.template_override);
    co_await http::failing_as(400, std::move(starting));

    adapt_served_request(body, model);

    HttpRequest forward;
    forward.method = "POST";
    forward.url = local->runner_address() + "/v1/chat/completions";
    forward.headers.push_back({"Content-Type", "application/json"});
    forward.body = body.dump(-1, ' ', false, json::error_handler_t::replace);

    std::shared_ptr<HttpClient> client = engine->http_client;
    auto sending = client->send(std::move(forward));
    HttpResponse reply;
    if (request.caller_gone) {
        using namespace asio::experimental::awaitable_operators;
        auto gone = request.caller_gone();
        auto either = std::move(sending) || std::move(gone);
        auto first = co_await http::failing_as(400, std::move(either));
        // Nobody reads this answer: the caller left, and the forwarded request ended with the race.
        if (first.index() == 1) co_return http::bad_request("the caller left");
        reply = std::move(std::get<0>(first));
    } else {
        reply = co_await http::failing_as(400, std::move(sending));
    }

    http::Response answer;
    answer.status = reply.status;
    answer.headers.set("content-type", passed_content_type(reply));
    if (reply.body) answer.stream = http::stream_from(std::move(reply.body), co_await asio::this_coro::executor);
    co_return answer;
}

}  // namespace corvane
