/*
 * Answers requests about one chat with coroutines that take the chat id from the route and hand
 * their store work to run_blocking, so the coroutine waits for it rather than doing it itself.
 * Each such job captures its own copies of the engine pointer and the id, and so needs nothing
 * from the request while it runs. Context, compaction and participants work directly on this
 * computer's engine. The two interview handlers first go through forward_to_chat_home and touch
 * the local store only when the outcome says the chat is served here. add_chat_settings_routes
 * ties the handlers to their paths.
 */
#include "server/api/handlers/chat_settings.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/chat/chat_forward.hpp"
#include "core/store/missing_chat.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "core/team/agents.hpp"
#include "core/turn/ask.hpp"
#include "core/turn/compact.hpp"
#include "core/turn/participants.hpp"
#include "core/turn/prompt.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/chat_forward.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/api/records/chat_records.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr uint64_t kPromptAllowance = 6000;  // bytes the turn adds to the prompt base (tools, notes)

std::string chat_id_of(const http::Request& request) { return std::string(request.param("id")); }

// The chat's row; "That chat was not found." when it has none or cannot be read.
Session chat_or_refusal(const ChatStore& store, const std::string& chat_id) {
    // A malformed id never reaches the store. It leaves the optional empty, as a missing row or a
    // failed read does, so all three end in the same 400.
    std::optional<Session> chat;
    try {
        if (is_uuid_form(chat_id)) chat = store.get_session(chat_id);
    } catch (const std::exception&) {
        chat.reset();  // a chat that cannot be read is answered as one that is not there
    }
    if (!chat) throw Error(kChatNotFound, 400);
    return std::move(*chat);
}

// Runs inside a blocking job, since it reads the store and loads the agent. Only a chat that
// cannot be found or read refuses the request; failures in the later guarded reads lower the
// estimate instead.
ChatContext context_of(const EngineState& engine, const std::string& chat_id, uint8_t compact_at) {
    const Session chat = chat_or_refusal(engine.chat_store, chat_id);
    std::vector<ChatMessage> messages;
    try {
        messages = engine.chat_store.list_messages(chat_id);
    } catch (const std::exception&) {
        messages.clear();  // counted as none
    }
    const auto summary = find_latest_summary(messages);
    // The token estimate covers only this live part of the history, while the answer carries both
    // its length and that of the full list.
    const auto live = history_since_summary(messages, summary);
    uint64_t used = estimate_tokens(live);
    try {
        const AgentEntry agent = load_agent(engine.app_paths, chat.agent);
        // Both sizes are bytes, turned into tokens at four bytes each: a 2000-byte prompt section
        // gives (2000 + 6000) / 4 = 2000 tokens on top of the messages. If either call throws, the
        // addition never happens and `used` keeps the messages' estimate.
        used += (project_prompt_section(engine, agent, chat, {}).size() + kPromptAllowance) / 4;
    } catch (const std::exception&) {
        // Without its agent only the messages count.
    }
    ChatContext context{compact_at, context_window(engine, chat.model.provider, chat.model.model), live.size(),
                        messages.size(), std::nullopt, used};
    if (summary) {
        // The index refers to `messages` as it was searched above, so that list must not be
        // reordered or trimmed in between.
        const ChatMessage& s = messages[summary->index];
        // A summary without data becomes a JSON null, which fails the object test below and leaves
        // `folded` at 0 and `made` empty.
        const nlohmann::json data = s.data.value_or(nlohmann::json());
        uint64_t folded = 0;
        std::string made;
        if (data.is_object()) {
            // Each field is taken only when its type fits: parsed data of {"folded": 12} gives 12,
            // while -1 or "12" leaves 0 instead of throwing.
            if (auto f = data.find("folded"); f != data.end() && f->is_number_unsigned()) folded = f->get<uint64_t>();
            if (auto m = data.find("made"); m != data.end() && m->is_string()) made = m->get<std::string>();
        }
        context.summary = ContextSummary{folded, s.id, std::move(made)};
    }
    return context;
}

// Interview mode is the chat computer's to read and set: an offline computer is away, and one that
// cannot be reached fails the route.
ChatHomeCall interview_call(const std::string& chat_id, std::string method, std::string body) {
    // The path is the same interview route this file registers, so the computer that serves the
    // chat answers with its own handler for it.
    return ChatHomeCall{.chat_id = chat_id,
                        .method = std::move(method),
                        .path = "/api/sessions/" + chat_id + "/interview",
                        .headers = {{"content-type", "application/json"}},
                        .body = std::move(body),
                        .if_offline = WhenOffline::away,
                        .if_unreachable = WhenUnreachable::fail};
}

}  // namespace

http::Answer get_chat_context(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    // Stands when the config sets no compact_at.
    uint8_t compact_at = 80;
    {
        // The value is copied out and the config handle dropped at the end of this block, so it is
        // not held while the blocking job runs.
        auto config = co_await engine->config.read();
        if (config->compact_at) compact_at = *config->compact_at;
    }
    auto job = [engine, chat_id = chat_id_of(request), compact_at] { return context_of(*engine, chat_id, compact_at); };
    const ChatContext context = co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(record_to_json(context));
}

http::Answer compact_chat_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request) {
    const std::string chat_id = chat_id_of(request);
    if (!is_uuid_form(chat_id)) throw Error(kChatNotFound, 400);
    // An empty result means that no summary was made, which is refused below with a 400.
    std::optional<ChatMessage> summary = co_await compact_chat(engine, *node->blocking, chat_id, true);
    if (!summary)
        throw Error("This chat is too short to summarise yet; the last few messages always stay as they are.", 400);
    // The stored row, as the messages route answers it.
    auto read = [engine, chat_id, id = summary->id]() -> CompactAnswer {
        // Searches the chat's exported rows for the id of the summary just made, because the
        // answer is built from a MessageRow and compact_chat returns a ChatMessage.
        for (const MessageRow& row : engine->chat_store.export_session_messages(chat_id))
            if (row.id == id) return CompactAnswer{message_row_entry(row)};
        // Reached when the row is no longer there by the time of this second read; the answer is
        // then an empty record, not an error.
        return CompactAnswer{};
    };
    const CompactAnswer answer = co_await run_blocking(*node->blocking, std::move(read));
    co_return http::json_response(record_to_json(answer));
}

http::Answer get_participants(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    auto job = [engine, chat_id = chat_id_of(request)] {
        // Reading is lenient: a malformed id has no participants. set_participants refuses the
        // same id with a 400.
        if (!is_uuid_form(chat_id)) return std::vector<std::string>();
        return load_participants(*engine, chat_id);
    };
    std::vector<std::string> agents = co_await run_blocking(*node->blocking, std::move(job));
    const ParticipantsAnswer answer{std::move(agents), std::nullopt};
    co_return http::json_response(record_to_json(answer));
}

http::Answer set_participants(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Participants body,
                              http::Request& request) {
    auto job = [engine, chat_id = chat_id_of(request), agents = std::move(body.agents)] {
        if (!is_uuid_form(chat_id)) throw Error(kChatNotFound, 400);
        // Called for its effect, with the result dropped. The list is then read back, so the
        // answer shows what load_participants finds and not simply what the request sent.
        load_chat_and_agent(*engine, chat_id, agents);
        return load_participants(*engine, chat_id);
    };
    std::vector<std::string> stored = co_await run_blocking(*node->blocking, std::move(job));
    const ParticipantsAnswer answer{std::move(stored), true};
    co_return http::json_response(record_to_json(answer));
}

http::Answer get_interview(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request) {
    const std::string chat_id = chat_id_of(request);
    ChatHomeCall call = interview_call(chat_id, "GET", std::string());
    // Must come before the local read: a chat served elsewhere has its mode kept there, and that
    // computer's reply is passed back as the answer.
    ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
    if (!there.served_here()) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    auto job = [engine, chat_id] { return interview_mode_on(engine->chat_store, chat_id); };
    const bool on = co_await run_blocking(*node->blocking, std::move(job));
    const InterviewAnswer answer{on};
    co_return http::json_response(record_to_json(answer));
}

http::Answer set_interview(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, InterviewBody body,
                           http::Request& request) {
    const std::string chat_id = chat_id_of(request);
    // The body is written anew from the parsed flag, so nothing else the caller sent is passed on.
    ChatHomeCall call = interview_call(chat_id, "POST", record_to_json(InterviewAnswer{body.on}).dump());
    ChatHomeOutcome there = co_await forward_to_chat_home(engine, node->blocking, call);
    if (!there.served_here()) co_return forwarded_answer(std::move(there), co_await asio::this_coro::executor);
    auto job = [engine, chat_id, on = body.on] { set_interview_mode(engine->chat_store, chat_id, on); };
    // Awaited before answering, so a write that throws never yields the answer below.
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::json_response(record_to_json(InterviewAnswer{body.on}));
}

// The routes of this area.
void add_chat_settings_routes(NodeRoutes& routes) {
    routes.get("/api/sessions/:id/context", get_chat_context, fails_400);
    routes.post("/api/sessions/:id/compact", compact_chat_route, fails_400);
    // The one route here registered without fails_400.
    routes.get("/api/sessions/:id/participants", get_participants);
    routes.post<Participants>("/api/sessions/:id/participants", set_participants, fails_400);
    routes.get("/api/sessions/:id/interview", get_interview, fails_400);
    routes.post<InterviewBody>("/api/sessions/:id/interview", set_interview, fails_400);
}

}  // namespace corvane
