/*
 * Shows, releases and discards the agent replies that wait in the chat store for a person's
 * decision. A release goes through three steps: the reply is taken out of the store, posted to the
 * shared chat, and put back if the post fails. Taking, dropping and restoring all work with the
 * `drafts` of the engine's shared answers, and the jobs that touch the store run on the node's
 * blocking pool.
 */
#include "server/api/handlers/shared_held.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/people/held_replies.hpp"
#include "core/people/shared_answers.hpp"
#include "core/people/shared_chats.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/people_records.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

using nlohmann::json;

http::Answer get_shared_held(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request) {
    auto query = read_query<SharedHeldQuery>(request.query);
    // The status is taken before the held replies are read: an answer holds its reply before it
    // stops working, so an answer that shows no agent working always shows its reply too.
    json status = engine->shared_answers->state_json(query.chat);
    // The replies and the full-send switch are read in one job, so one trip to the blocking pool
    // serves both.
    auto read = [store = engine->chat_store, chat = query.chat] {
        return std::pair(load_held_replies(store, chat), is_full_send(store, chat));
    };
    auto [held, full_send] = co_await run_blocking(*node->blocking, std::move(read));
    json answer{{"held", std::move(held)}, {"full_send", full_send}, {"status", std::move(status)}};
    co_return http::json_response(answer);
}

// Ends in one of three ways: discarded, posted, or put back with the error passed on. A reply that
// is no longer held is refused with kReplyAlreadyReleased whether it was to be sent or discarded.
http::Answer release_shared_reply(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  SharedRelease body, http::Request&) {
    auto states = engine->shared_answers;
    ChatStore store = engine->chat_store;
    if (!body.send) {
        auto discard = [states, store, chat = body.chat, id = body.id] {
            // An empty result means no reply with this id was held any more, for instance because
            // another window had released it.
            return drop_held_reply(states->drafts, store, chat, id).has_value();
        };
        const bool dropped = co_await run_blocking(*node->blocking, std::move(discard));
        if (!dropped) throw Error(kReplyAlreadyReleased);
        co_return http::json_response(json{{"ok", true}});
    }

    // Taken out before the post, under the lock: a second release of the same reply meanwhile finds
    // it gone, so a reply is posted once. A post that fails puts it back where it was.
    auto take = [states, store, chat = body.chat, id = body.id] {
        return take_held_reply(states->drafts, store, chat, id);
    };
    std::optional<TakenReply> taken = co_await run_blocking(*node->blocking, std::move(take));
    if (!taken) throw Error(kReplyAlreadyReleased);
    // C++ does not allow co_await inside a catch handler, and putting the reply back has to be
    // awaited. So the handler only stores the exception, and the work is done after it.
    std::exception_ptr failed;
    try {
        // Inside the try because the reply is already out of the store: a chat that cannot be
        // found must put it back just as a failed post does.
        SharedChat chat = co_await find_listed_chat(engine, node->blocking, body.chat);
        // A copy is edited, so `taken` keeps the reply with its id and its first wording for
        // putting back.
        json message = taken->reply;
        if (body.text) {
            std::string edited(trim_whitespace(*body.text));
            // An edit of "  Fine. " posts "Fine."; an edit of blanks alone leaves the agent's own
            // text in place, so an empty message is not posted this way.
            if (!edited.empty()) message["text"] = std::move(edited);
        }
        // The id serves to find the reply among the held ones; the posted message goes out without
        // it.
        message.erase("id");
        std::string kind = "agent";
        co_await post_shared_message(engine, node->blocking, std::move(chat), std::move(kind), std::move(message));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // Restored before the error is rethrown, so by the time the page hears of the failure the
        // reply is held again and can be released once more.
        auto put_back = [states, store, chat = body.chat, taken = *taken] {
            restore_held_reply(states->drafts, store, chat, taken);
        };
        co_await run_blocking(*node->blocking, std::move(put_back));
        std::rethrow_exception(failed);
    }
    co_return http::json_response(json{{"ok", true}});
}

http::Answer set_shared_full_send(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  SharedFullSend body, http::Request&) {
    auto write = [store = engine->chat_store, chat = body.chat, on = body.on] { return set_full_send(store, chat, on); };
    json answer = co_await run_blocking(*node->blocking, std::move(write));
    co_return http::json_response(answer);
}

// The routes of this area.
void add_shared_held_routes(NodeRoutes& routes) {
    // Registered without fails_400, unlike the two changes below it.
    routes.get("/api/shared/held", get_shared_held);
    routes.post<SharedRelease>("/api/shared/release", release_shared_reply, fails_400);
    routes.post<SharedFullSend>("/api/shared/full-send", set_shared_full_send, fails_400);
}

}  // namespace corvane
