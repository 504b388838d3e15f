#include "server/api/handlers/chat_forward.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/account/account_nodes.hpp"
#include "core/chat/chat_home.hpp"
#include "core/engine/engine.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"

namespace corvane {

namespace asio = boost::asio;

asio::awaitable<http::Response> away_answer(std::shared_ptr<NodeContext> node, std::string home, std::string agent_slug) {
    auto engine = current_engine_state(node->handle);
    AwayDetails details = co_await chat_away_details(engine, *node->blocking, std::move(home), std::move(agent_slug));
    co_return http::json_response(409, away_json(details));
}

http::Response relay_reply(HttpResponse reply, const asio::any_io_executor& executor) {
    http::RelayedReply relayed;
    relayed.status = reply.status;
    relayed.headers = std::move(reply.headers);
    if (reply.body) relayed.body = http::stream_from(std::move(reply.body), executor);
    return http::forward_reply(std::move(relayed));
}

asio::awaitable<std::optional<http::Response>> call_chat_home(std::shared_ptr<NodeContext> node, std::string chat_id,
                                                              std::string method, std::optional<nlohmann::json> body) {
    auto engine = current_engine_state(node->handle);
    ChatPlace place = co_await locate_chat(engine, *node->blocking, chat_id);
    if (!place.home) co_return std::nullopt;
    const std::string agent = place.row ? place.row->agent : std::string();
    if (!co_await engine->account_nodes->is_account_node(*place.home))
        co_return co_await away_answer(node, *place.home, agent);
    NodeCall call{*place.home, std::move(method), "/api/sessions/" + chat_id + "/interview",
                  {{"content-type", "application/json"}}, body ? body->dump() : std::string()};
    auto step = engine->account_nodes->reach_node(std::move(call));
    HttpResponse reply = co_await std::move(step);
    co_return relay_reply(std::move(reply), co_await asio::this_coro::executor);
}

}  // namespace corvane
