/*
 * Turns the outcome of a forwarded chat request into this node's own answer.
 */
#include "server/api/handlers/chat_forward.hpp"

#include <nlohmann/json.hpp>

#include "server/api/answers.hpp"

namespace corvane {

namespace asio = boost::asio;

http::Response relay_reply(HttpResponse reply, const asio::any_io_executor& executor) {
    http::RelayedReply relayed;
    relayed.status = reply.status;
    relayed.headers = std::move(reply.headers);
    if (reply.body) relayed.body = http::stream_from(std::move(reply.body), executor);
    return http::forward_reply(std::move(relayed));
}

http::Response forwarded_answer(ChatHomeOutcome outcome, const asio::any_io_executor& executor) {
    // Must come first, since reply is dereferenced below unchecked. Callers rule out served_here()
    // beforehand, as such an outcome has no reply to relay.
    if (outcome.away) return http::json_response(409, away_json(*outcome.away));
    return relay_reply(std::move(*outcome.reply), executor);
}

}  // namespace corvane
