#include "core/turn/turn.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/store/missing_chat.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/first_of.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/turn/ask.hpp"
#include "core/chat_files/chat_files.hpp"
#include "core/turn/compact.hpp"
#include "core/turn/model_choice.hpp"
#include "core/turn/model_messages.hpp"
#include "core/turn/participants.hpp"
#include "core/turn/prompt.hpp"
#include "core/turn/turn_stop.hpp"
#include "core/turn/turn_tasks.hpp"
#include "core/team/skills.hpp"
#include "core/tools/routing.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr size_t kTitleChars = 60;

constexpr const char* kNoToolsNote =
    "(This model cannot use tools, so it answers from the conversation alone. For work with files, the web or this "
    "computer, pick a model that can use tools.)\n\n";

// A reply stream with texts put in front of it.
class PrefixedStream : public ChatStream {
public:
    PrefixedStream(std::deque<std::string> texts, ChatStreamPtr rest) : texts_(std::move(texts)), rest_(std::move(rest)) {}
    asio::awaitable<std::optional<ChatEvent>> next() override {
        if (!texts_.empty()) {
            std::string text = std::move(texts_.front());
            texts_.pop_front();
            co_return ChatEvent{TextEvent{std::move(text)}};
        }
        co_return co_await rest_->next();
    }

private:
    std::deque<std::string> texts_;
    ChatStreamPtr rest_;
};

}  // namespace

// What the turn reads from the chat store and the agent's files, in one blocking step: the chat, its
// answering agent and invited agents, its flags, and its messages with the prompt base that the
// compaction check measures. A failure to read the messages is kept for its own step.
struct TurnFiles {
    Session chat;
    AgentEntry agent;
    std::vector<std::string> invited;
    std::vector<TurnParticipant> participants;
    bool office = false;
    bool interview = false;
    std::shared_ptr<const std::vector<ChatMessage>> messages;  // as the store keeps them
    std::exception_ptr messages_error;
    std::string base_files;
    bool has_skills = false;
};

namespace {

// The history since the latest summary, read in place in the chat's messages, and the summary's
// content.
struct History {
    std::optional<std::string> summary;
    std::shared_ptr<const std::vector<ChatMessage>> chat;  // what `messages` lies in
    std::span<const ChatMessage> messages;
};

History history_of(std::shared_ptr<const std::vector<ChatMessage>> chat) {
    History out;
    const auto latest = find_latest_summary(*chat);
    out.messages = history_since_summary(*chat, latest);
    if (latest) out.summary = (*chat)[latest->index].content;
    out.chat = std::move(chat);
    return out;
}

// The tool router, for the calls the loop does not carry out itself.
asio::awaitable<ToolOutput> route_through_tools(const TurnContext& turn, const ToolCall& call) {
    co_return co_await route_tool_call(call.name, call.input, turn.tools, turn.tool_state->mcp_hub,
                                       turn.tool_state->builtin, turn.agent, *turn.blocking);
}

bool has_assistant(const std::vector<ModelMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const ModelMessage& m) { return m.role == Role::assistant; });
}

// The reply to the turn's first request and the model that gave it (a default choice after a
// fallback), or the failure of the request.
struct FirstReply {
    TurnModel model;
    ChatStreamPtr stream;  // none when the turn was stopped before the model answered
    bool sees_images = false;
    std::optional<std::vector<ModelMessage>> messages;  // a fallback's messages without pictures
    std::optional<std::string> note;                     // a fallback's note
    std::exception_ptr failure;
};

// Opens the first request; when the model cannot be reached, the default choices stand in for it,
// asked with the request `again` makes (the first one went to the model). Never throws: a failure is
// kept in the result. `again` must outlive the call (await it directly).
asio::awaitable<FirstReply> open_first_reply(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             std::string chat_id, AgentEntry agent, TurnModel model, ChatRequest request,
                                             const std::function<ChatRequest()>& again, bool sees_images,
                                             std::shared_ptr<TurnStop> stop) {
    FirstReply out;
    out.model = model;
    out.sees_images = sees_images;
    std::optional<std::string> failure;
    try {
        auto asking = model.provider->chat(std::move(request));
        std::optional<ChatStreamPtr> opened = co_await unless_stopped(stop.get(), std::move(asking));
        if (opened) out.stream = std::move(*opened);
        co_return out;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    try {
        request = again();
        auto recovering = recover_unreachable(engine, *blocking, chat_id, agent, model, request, *failure);
        std::optional<std::optional<Fallback>> fallback = co_await unless_stopped(stop.get(), std::move(recovering));
        if (!fallback) co_return out;  // stopped
        if (!*fallback) throw Error(*failure);
        out.model = std::move((*fallback)->model);
        out.stream = std::move((*fallback)->stream);
        out.sees_images = (*fallback)->sees_images;
        out.messages = std::move((*fallback)->messages);
        out.note = std::move((*fallback)->note);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

// Stores the person's message; the store's failure as a value, nothing when it was stored.
asio::awaitable<std::exception_ptr> store_person_message(std::shared_ptr<BlockingPool> blocking, std::function<void()> save) {
    std::exception_ptr failure;
    try {
        co_await run_blocking(*blocking, std::move(save));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// A turn that failed after its chat and agent were settled: the person's message stays in the chat
// (stored now unless it was already), with the failure under it. When the message itself could not
// be stored, nothing is.
asio::awaitable<void> keep_failed_send(std::shared_ptr<BlockingPool> blocking, ChatStore store, std::string chat_id,
                                       std::function<void()> save, std::optional<std::exception_ptr> saved,
                                       std::string why, std::string model, std::optional<json> data) {
    if (saved && *saved) co_return;
    auto keep = [store, chat_id, save = std::move(save), stored = saved.has_value(), why, model, data] {
        if (!stored) save();
        store.add_message(chat_id, Role::assistant, why, model, std::string(kFailureKind), data);
    };
    try {
        co_await run_blocking(*blocking, std::move(keep));
    } catch (const std::exception& e) {
        spdlog::warn("chat {}: the failed message could not be kept: {}", chat_id, e.what());
    }
}

// Everything of the turn from the choice of its model to its first reply; fills `turn` (all but its
// events, live text and stop) and gives the reply to the first request. The person's message is
// stored beside the first request (`saved` tells how that went, once it ran). Throws what ends the
// turn.
asio::awaitable<ChatStreamPtr> open_turn(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                         TurnFiles& files, const std::string& chat_id, const std::string& text,
                                         const std::vector<std::string>& attachments, std::function<void()> save,
                                         std::shared_ptr<TurnStop> stop, TurnContext& turn,
                                         std::optional<std::exception_ptr>& saved) {
    auto store = engine->chat_store;
    const Session& chat = files.chat;
    const AgentEntry& agent = files.agent;
    const bool guest = agent.slug != chat.agent;

    // The model that answers.
    TurnModel model = co_await choose_turn_model(engine, chat, agent);

    // The tools the agent may use here, what the model can see and how full the chat may get.
    std::shared_ptr<const ToolState> tool_state;
    {
        auto guard = co_await engine->tool_state.read();
        tool_state = *guard;
    }
    TurnTools tools =
        co_await turn_tool_list(engine, *blocking, tool_state, agent, files.office, model.provider, model.ref.model,
                                files.has_skills);
    bool sees_images = model.provider->sees_images(model.ref.model);
    const uint64_t window = context_window(*engine, model.ref.provider, model.ref.model);
    std::optional<uint8_t> compact_at;
    {
        auto config = co_await engine->config.read();
        compact_at = config->compact_at;
    }

    // The history; a chat that is due for compaction is summarised first, and a failed summary only
    // warns.
    if (files.messages_error) std::rethrow_exception(files.messages_error);
    const std::string base = files.base_files + tool_notes_section(tools.notes);
    History history = history_of(std::move(files.messages));
    if (compaction_due(compact_at, window, base.size() / 4, text.size() / 4, estimate_tokens(history.messages))) {
        std::optional<std::string> failure;
        bool summarised = false;
        try {
            std::optional<ChatMessage> summary = co_await compact_chat(engine, *blocking, chat_id, false);
            summarised = summary.has_value();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) spdlog::warn("compaction of chat {}: {}", chat_id, *failure);
        if (summarised) {
            auto again = [store, chat_id] { return store.message_snapshot(chat_id); };
            std::shared_ptr<const std::vector<ChatMessage>> now = co_await run_blocking(*blocking, std::move(again));
            history = history_of(std::move(now));
        }
    }

    // The messages the model is sent, the person's new one last, and the system prompt.
    std::map<std::string, std::string> names = participant_names(files.participants);
    std::vector<ModelMessage> messages = co_await history_for_model(
        engine->app_paths, *blocking, chat_id, history.messages, sees_images, agent.slug, chat.agent, std::move(names));
    // The chat's kept messages are let go before the person's message is added to them, so that the
    // store adds it in place instead of copying them.
    history.messages = {};
    history.chat.reset();
    ModelMessage person{Role::user, {TextPart{text}}};
    std::vector<MessagePart> attached = co_await attachment_text_for_model(engine->app_paths, *blocking, chat_id, attachments, sees_images);
    person.parts.insert(person.parts.end(), std::make_move_iterator(attached.begin()), std::make_move_iterator(attached.end()));
    messages.push_back(std::move(person));
    trim_history_for_model(messages, window);
    const std::string system = turn_system_prompt(base, history.summary, files.participants, agent.spec.name,
                                                  tools.office, files.interview, tools.tools);

    // The first request, and beside it the storing of the person's message: the model does not wait
    // for the disk, and nothing of the reply reaches anybody before the message it answers is stored.
    // The request is made from the turn's own copies, which the loop goes on with.
    const std::function<ChatRequest()> make_request = [&] {
        ChatRequest request;
        request.model = model.ref.model;
        request.system = system;
        request.messages = messages;
        request.tools = tools.tools;
        request.max_tokens = kTurnTokens;
        return request;
    };
    // The request is started first: it runs until it waits on the model service, and only then does
    // the store's work begin beside it.
    ChatRequest request = make_request();
    auto asking =
        open_first_reply(engine, blocking, chat_id, agent, model, std::move(request), make_request, sees_images, stop);
    auto saving = store_person_message(blocking, std::move(save));
    auto [first, stored] = co_await both_of(std::move(asking), std::move(saving));
    saved = stored;
    if (first.failure) std::rethrow_exception(first.failure);
    model = std::move(first.model);
    sees_images = first.sees_images;
    if (first.messages) messages = std::move(*first.messages);
    ChatStreamPtr stream = std::move(first.stream);

    // Notes that go in front of the reply.
    std::deque<std::string> in_front;
    if (first.note) in_front.push_back(std::move(*first.note));
    if (tools.tools_dropped && !has_assistant(messages)) in_front.push_front(kNoToolsNote);
    if (stream && !in_front.empty()) stream = std::make_unique<PrefixedStream>(std::move(in_front), std::move(stream));

    turn.agent = agent;
    turn.chat_id = chat_id;
    turn.model_ref = model_key(model.ref);
    turn.messages = std::move(messages);
    turn.model = model.ref.model;
    turn.system = system;
    turn.tools = std::move(tools.tools);
    turn.engine = engine;
    turn.blocking = blocking;
    turn.tool_state = std::move(tool_state);
    turn.provider = model.provider;
    turn.tool_result_budget = tool_result_budget(window);
    turn.guest = guest;
    turn.sees_images = sees_images;
    turn.office = tools.office;
    turn.desktop_granted = tools.desktop_granted;
    turn.route = route_through_tools;
    co_return stream;
}

// The turn's read of the chat `chat` (its row as just read) and its answering agent, with everything
// else the turn reads from files. Blocking; what fails here stores nothing.
TurnFiles read_turn_files(const EngineState& engine, const std::string& chat_id, const std::optional<Session>& chat,
                          const std::optional<std::string>& answering_agent) {
    const ChatStore& store = engine.chat_store;
    if (!chat) throw Error(kNoSuchSession, 400);
    TurnFiles files;
    files.chat = *chat;
    files.invited = load_participants(engine, chat_id);
    std::string slug = chat->agent;
    if (answering_agent && !answering_agent->empty() && *answering_agent != chat->agent) {
        if (std::find(files.invited.begin(), files.invited.end(), *answering_agent) == files.invited.end())
            throw Error(*answering_agent + " is not in this chat. Invite the agent first.", 400);
        slug = *answering_agent;
    }
    files.agent = load_agent(engine.app_paths, slug);
    files.participants = turn_participants(engine.app_paths, chat->agent, files.invited, &files.agent);
    files.office = is_office_chat(store, chat_id);
    files.interview = interview_mode_on(store, chat_id);
    try {
        files.messages = store.message_snapshot(chat_id);
    } catch (...) {
        files.messages_error = std::current_exception();
    }
    const std::vector<SkillEntry> skills = skills_for_agent(engine.app_paths, files.agent);
    files.base_files = prompt_base_files(engine, files.agent, files.chat, skills);
    files.has_skills = !skills.empty();
    return files;
}

asio::awaitable<EventReceiver> prepare_turn(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                            std::string chat_id, std::string text,
                                            std::vector<std::string> attachments,
                                            std::optional<std::string> answering_agent,
                                            std::function<void()> before_save, std::shared_ptr<TurnReadAhead> ahead) {
    // The chat and the answering agent, with everything else the turn reads from files, in one trip
    // to the blocking pool, unless the caller read them already. What fails here stores nothing.
    auto store = engine->chat_store;
    TurnFiles files;
    if (ahead && ahead->files) {
        files = std::move(*ahead->files);
    } else if (ahead && ahead->failure) {
        std::rethrow_exception(ahead->failure);
    } else {
        auto read = [engine, store, chat_id, answering_agent] {
            return read_turn_files(*engine, chat_id, store.get_session(chat_id), answering_agent);
        };
        files = co_await run_blocking(*blocking, std::move(read));
    }

    // The person's message is stored, and a new chat takes its title from it.
    std::function<void()> save = [engine, store, chat = files.chat, chat_id, text, attachments,
                                  before_save = std::move(before_save)] {
        if (before_save) before_save();
        std::optional<json> data;
        if (!attachments.empty()) {
            std::vector<std::string> wanted;
            for (const auto& name : attachments) wanted.push_back(safe_file_name(name));
            json entries = json::array();
            for (const auto& file : list_chat_files(engine->app_paths, chat_id))
                if (std::find(wanted.begin(), wanted.end(), file.name) != wanted.end())
                    entries.push_back(json{{"name", file.name}, {"size", file.size}, {"mime", file.mime}});
            if (!entries.empty()) data = json{{"attachments", std::move(entries)}};
        }
        store.add_message(chat_id, Role::user, text, std::nullopt, "text", data);
        if (chat.title == "New chat") {
            try {
                store.set_session_title(chat_id, std::string(trim_whitespace(utf8_prefix(utf8_lossy(text), kTitleChars))));
            } catch (const std::exception&) {
                // The chat keeps its title; the reply goes on.
            }
        }
    };

    // From here on the turn is under way: other windows see it answering, the person can stop it, and
    // whatever ends it, the person's message stays in the chat.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto [sender, receiver] = make_turn_channel(executor);
    auto strand = sender.channel()->strand;
    std::optional<LiveGuard> live(live_start(engine->live, chat_id));
    auto stop = std::make_shared<TurnStop>(engine->turn_stops, chat_id, strand);

    TurnContext turn;
    std::optional<std::exception_ptr> saved;
    ChatStreamPtr stream;
    std::exception_ptr failure;
    try {
        stream = co_await open_turn(engine, blocking, files, chat_id, text, attachments, save, stop, turn, saved);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::optional<json> data;
        if (files.agent.slug != files.chat.agent) data = json{{"agent", files.agent.slug}, {"name", files.agent.spec.name}};
        co_await keep_failed_send(blocking, store, chat_id, std::move(save), saved, failure_text(failure),
                                  model_key(files.chat.model), std::move(data));
        std::rethrow_exception(failure);
    }
    // A message that could not be stored fails the send; the open reply is dropped unread.
    if (saved && *saved) std::rethrow_exception(*saved);

    // The agent loop runs as a task of its own; the caller reads its events.
    turn.events = std::move(sender);
    turn.live.emplace(std::move(*live));
    live.reset();
    turn.stop = std::move(stop);
    auto tasks = engine->turn_tasks;
    tasks->spawn(strand, run_agent_loop(std::move(turn), std::move(stream)));
    co_return std::move(receiver);
}

}  // namespace

void read_turn_ahead(TurnReadAhead& out, const EngineState& engine, const std::string& chat_id,
                     const std::optional<Session>& row, const std::optional<std::string>& answering_agent) noexcept {
    try {
        out.files = std::make_shared<TurnFiles>(read_turn_files(engine, chat_id, row, answering_agent));
    } catch (...) {
        out.failure = std::current_exception();
    }
}

asio::awaitable<EventReceiver> run_chat_turn(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                             std::string chat_id, std::string text,
                                             std::vector<std::string> attachments,
                                             std::optional<std::string> answering_agent,
                                             std::function<void()> before_save, std::shared_ptr<TurnReadAhead> ahead) {
    co_return co_await prepare_turn(std::move(engine), std::move(blocking), std::move(chat_id), std::move(text),
                                    std::move(attachments), std::move(answering_agent), std::move(before_save),
                                    std::move(ahead));
}

asio::awaitable<EventReceiver> run_agent_on_chat(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                                 std::string chat_id,
                                                 std::string text, std::vector<std::string> attachments) {
    co_return co_await run_chat_turn(std::move(engine), std::move(blocking), std::move(chat_id), std::move(text), std::move(attachments),
                                     std::nullopt);
}

}  // namespace corvane
