/*
 * Answers the shared-chat routes by handing each request's fields to a core shared-chat function
 * and returning the JSON built from its result. The handlers are coroutines that keep the node and
 * engine alive through their shared pointers, and chat-store and agent reads made here are packed
 * into jobs for the node's blocking pool. Sending is the one route with two stages: the person's
 * text is posted first, and only then may one of their agents be set to answer. Errors are thrown,
 * not answered here; the fails_400 given at registration turns them into replies.
 */
#include "server/api/handlers/shared.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/people/held_replies.hpp"
#include "core/people/shared_answers.hpp"
#include "core/people/shared_chats.hpp"
#include "core/turn/shared_chat_answer.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "core/team/agents.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/people_records.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

// The listing is awaited first, then a single job looks up full send for all its chats, so the
// store is read in one trip to the blocking pool. The items keep the listing's order.
http::Answer get_shared_chats(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    SharedListing listing = co_await list_shared_chats(engine, node->blocking);
    // Full send is kept in this computer's chat store, one entry per chat.
    auto items_of = [store = engine->chat_store, listing = std::move(listing)] {
        // Made as an array explicitly, so an account with no shared chats is answered with [] and
        // not null.
        nlohmann::json items = nlohmann::json::array();
        for (const SharedChat& chat : listing.chats)
            items.push_back(shared_chat_item(chat, listing.me, is_full_send(store, chat.id)));
        return items;
    };
    nlohmann::json items = co_await run_blocking(*node->blocking, std::move(items_of));
    co_return http::json_response(items);
}

http::Answer get_shared_messages(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request) {
    auto query = read_query<SharedMessagesQuery>(request.query);
    nlohmann::json answer = co_await read_shared_messages(engine, node->blocking, std::move(query.chat), query.after);
    co_return http::json_response(answer);
}

// Text and agent are each optional. The text "  hi " with no agent posts "hi" and answers {"ok":
// true}; blank text with an agent posts nothing, starts the agent and adds "working": true.
http::Answer send_shared_message(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 SharedSend body, http::Request&) {
    // Looked up before anything else, so a lookup that fails ends the request with nothing posted
    // and no agent started.
    SharedChat chat = co_await find_listed_chat(engine, node->blocking, body.chat);
    std::string text(trim_whitespace(body.text));
    if (!text.empty()) {
        nlohmann::json message{{"text", text}};
        auto posting = post_shared_message(engine, node->blocking, std::move(chat), "human", std::move(message));
        // Awaited to its end before the agent is loaded: a post that fails throws here, and no
        // agent answers a message that was not sent.
        co_await std::move(posting);
    }
    if (body.agent.empty()) co_return http::json_response(nlohmann::json{{"ok", true}});
    // The slug is copied into the job because it runs on the blocking pool. By now the text is
    // posted, so an agent that cannot be loaded fails the request but does not take the message
    // back.
    auto load = [engine, slug = body.agent] { return load_own_agent(engine->app_paths, slug); };
    AgentEntry agent = co_await run_blocking(*node->blocking, std::move(load));
    // Nothing is awaited here, so the page gets its reply without waiting for the agent's answer.
    // `text` is still whole, since the message was built from a copy, and it is empty when only an
    // agent was asked for.
    start_shared_answer(engine, node->blocking, node->executor, agent, std::move(body.chat), std::move(text));
    co_return http::json_response(nlohmann::json{{"ok", true}, {"working", true}});
}

http::Answer share_chat_from_session(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     SharedFrom body, http::Request&) {
    // Filled by position, so the order of session, people and history must match the members of
    // SharedFromRequest.
    SharedFromRequest from{std::move(body.session), std::move(body.people), body.history};
    nlohmann::json answer = co_await share_session(engine, node->blocking, std::move(from));
    co_return http::json_response(answer);
}

http::Answer add_shared_chat_people(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    SharedAdd body, http::Request&) {
    nlohmann::json answer =
        co_await add_shared_people(engine, node->blocking, std::move(body.chat), std::move(body.people), body.history);
    co_return http::json_response(answer);
}

http::Answer remove_shared_chat_member(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       SharedRemove body, http::Request&) {
    nlohmann::json answer =
        co_await remove_shared_member(engine, node->blocking, std::move(body.chat), std::move(body.account));
    co_return http::json_response(answer);
}

http::Answer delete_shared_chat_message(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                        SharedDelete body, http::Request&) {
    // One call serves both kinds of deletion: `for_all` tells the core function which is wanted,
    // and `seq` names the message within the chat.
    nlohmann::json answer =
        co_await delete_shared_message(engine, node->blocking, std::move(body.chat), body.seq, body.for_all);
    co_return http::json_response(answer);
}

// The routes of this area.
void add_shared_routes(NodeRoutes& routes) {
    routes.get("/api/shared", get_shared_chats, fails_400);
    routes.get("/api/shared/messages", get_shared_messages, fails_400);
    routes.post<SharedSend>("/api/shared/send", send_shared_message, fails_400);
    routes.post<SharedFrom>("/api/shared/from-session", share_chat_from_session, fails_400);
    routes.post<SharedAdd>("/api/shared/add", add_shared_chat_people, fails_400);
    routes.post<SharedRemove>("/api/shared/remove", remove_shared_chat_member, fails_400);
    routes.post<SharedDelete>("/api/shared/delete", delete_shared_chat_message, fails_400);
}

}  // namespace corvane
