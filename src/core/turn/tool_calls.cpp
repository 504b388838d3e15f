#include "core/turn/tool_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/blocking.hpp"
#include "core/common/change_stamp.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/first_of.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/media/media_tools.hpp"
#include "core/people/held_replies.hpp"
#include "core/phone/phone_chats.hpp"
#include "core/pictures/pictures.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/ask.hpp"
#include "core/turn/loop_tools.hpp"
#include "core/turn/model_messages.hpp"
#include "core/turn/team_hand_off.hpp"
#include "core/turn/tool_event.hpp"
#include "core/turn/turn_stop.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr size_t kStoredContentChars = 200;
constexpr uintmax_t kMarkedPictureBytes = 30u * 1024 * 1024;
constexpr char kPictureMarker[] = "\x01picture:";

constexpr std::string_view kFileChangingTools[] = {"builtin__files__write_file", "builtin__files__append_file",
                                                   "builtin__files__edit_document", "builtin__files__delete_file",
                                                   "builtin__files__move_file"};
constexpr const char* kRefused =
    "The person did not allow this action (refused, or no answer within three minutes). Ask them what to do instead.";
constexpr const char* kRefusedOnTheLine =
    "The owner did not allow this action (refused, or no answer in time). Tell the person on the line that you "
    "cannot do that now, and what you will do instead.";
// How long a tool call in the chat of a live call waits for the owner: someone is on the line.
constexpr std::chrono::milliseconds kCallApprovalWait{30'000};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool desktop_action(const std::string& name) {
    return name.starts_with("builtin__desktop__") && name != "builtin__desktop__screenshot" &&
           name != "builtin__desktop__list_windows";
}

bool offered(const TurnContext& turn, const std::string& name) {
    return std::any_of(turn.tools.begin(), turn.tools.end(), [&](const ToolDef& t) { return t.name == name; });
}

// Keeps one approval in the engine state's table for as long as its turn waits: whichever way the
// wait ends (an answer, the time limit, a cancelled or destroyed turn), the entry leaves the table.
// Both moves raise the change stamp, so that every open window learns that the waiting list changed;
// the stamp moves under the table's lock, so whoever sees the table changed sees the stamp moved.
class WaitingApproval {
public:
    WaitingApproval(EngineState& engine, std::shared_ptr<ApprovalSlot> slot) : engine_(engine), id_(slot->event.id) {
        std::lock_guard lock(engine_.approvals_mutex);
        engine_.approvals[id_] = std::move(slot);
        changes::raise_change_stamp();
    }
    ~WaitingApproval() {
        std::lock_guard lock(engine_.approvals_mutex);
        engine_.approvals.erase(id_);
        changes::raise_change_stamp();
    }
    WaitingApproval(const WaitingApproval&) = delete;
    WaitingApproval& operator=(const WaitingApproval&) = delete;

private:
    EngineState& engine_;
    std::string id_;
};

// The wait of a turn that cannot be stopped: it ends only when cancelled.
asio::awaitable<void> never_stopped() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Asks the person and waits for the answer; true only for a yes in time.
asio::awaitable<bool> ask_person(TurnContext& turn, const ToolCall& call, std::string name, json input,
                                 std::optional<std::chrono::milliseconds> wait_at_most = std::nullopt) {
    EngineState& engine = *turn.engine;
    auto executor = co_await asio::this_coro::executor;
    ApprovalEvent asked{new_uuid_v4(), call.id, std::move(name), std::move(input)};
    auto slot = std::make_shared<ApprovalSlot>(executor, turn.chat_id, asked);
    WaitingApproval waiting(engine, slot);
    // An event that cannot be sent still leaves the request open: it can be answered through the API.
    api::ChatEvent request = std::move(asked);
    co_await turn.events.send(std::move(request));

    asio::steady_timer timer(executor, wait_at_most ? std::min(engine.approval_wait, *wait_at_most) : engine.approval_wait);
    auto answered = slot->answer.async_receive(asio::as_tuple(asio::use_awaitable));
    auto timed_out = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The person's Stop refuses the action as no answer would.
    auto stopped = turn.stop ? turn.stop->wait() : never_stopped();
    auto outcome = co_await first_of(std::move(answered), std::move(timed_out), std::move(stopped));
    if (outcome.index() != 0) co_return false;
    auto [ec, allow] = std::get<0>(outcome);
    co_return !ec && allow;
}

// The approval step; an output when the call may not run.
asio::awaitable<std::optional<ToolOutput>> approval_step(TurnContext& turn, const ToolCall& call) {
    auto store = turn.engine->chat_store;
    struct Facts {
        std::optional<std::string> relay;
        bool permitted = false;
        bool mirror = false;
        std::optional<std::string> phone_title;  // a phone chat's title
        bool phone_number_proven = false;         // whether the number in that title is proven
    };
    const bool changes_files = one_of(call.name, kFileChangingTools);
    auto look = [store, chat = turn.chat_id, changes_files] {
        Facts facts;
        facts.relay = relayed_from(store, chat);
        if (changes_files && facts.relay) facts.permitted = file_permission_given(store, chat, *facts.relay);
        facts.mirror = is_shared_mirror(store, chat);
        if (is_phone_chat(store, chat)) {
            std::optional<Session> session = store.get_session(chat);
            facts.phone_title = session ? session->title : std::string();
            facts.phone_number_proven = !phone_number_unproven(store, chat);
        }
        return facts;
    };
    Facts facts = co_await run_blocking(*turn.blocking, std::move(look));

    if (changes_files && facts.relay && !facts.permitted) {
        std::string computer;
        {
            auto config = co_await turn.engine->config.read();
            computer = config->node.name;
        }
        json input = files_elsewhere_input(computer, call.input, call.name);
        std::string kind = "files_elsewhere";
        const bool allowed = co_await ask_person(turn, call, std::move(kind), std::move(input));
        if (allowed) {
            auto record = [store, chat = turn.chat_id, relay = *facts.relay] { record_file_permission(store, chat, relay); };
            co_await run_blocking(*turn.blocking, std::move(record));
            co_return std::nullopt;
        }
        co_return ToolOutput{"The person did not want files changed on " + computer +
                                 " from this chat (or did not answer). They may switch this chat to their own "
                                 "device's folders. Do not try again; tell them in one line what you were about to "
                                 "change.",
                             true};
    }
    // In a phone chat every call but the line's own waits for the owner: the caller is nobody we checked.
    if (facts.phone_title &&
        !phone_call_needs_no_owner(*facts.phone_title, call.name, call.input, facts.phone_number_proven)) {
        std::string name = call.name;
        json input = call.input;
        std::optional<std::chrono::milliseconds> wait;
        if (is_call_chat_title(*facts.phone_title)) wait = kCallApprovalWait;
        const bool allowed = co_await ask_person(turn, call, std::move(name), std::move(input), wait);
        if (!allowed) co_return ToolOutput{kRefusedOnTheLine, true};
        co_return std::nullopt;
    }
    // In a mirror chat every call waits for the owner: the people of a shared chat are not the owner.
    const bool needs = (desktop_action(call.name) && turn.agent.spec.desktop_mode != std::optional<std::string>("free")) ||
                       facts.mirror;
    if (!needs) co_return std::nullopt;
    std::string name = call.name;
    json input = call.input;
    const bool allowed = co_await ask_person(turn, call, std::move(name), std::move(input));
    if (!allowed) co_return ToolOutput{kRefused, true};
    co_return std::nullopt;
}

// A call that may not run at all is answered before anyone is asked: the office refuses what it does
// not allow, and a tool the model was not offered in this turn is unknown, whatever its name says.
std::optional<ToolOutput> refused_outright(const TurnContext& turn, const ToolCall& call) {
    if (turn.office)
        if (auto refused = office_rule(call.name)) return refused;
    if (!offered(turn, call.name)) return ToolOutput{"unknown tool: " + call.name, true};
    return std::nullopt;
}

asio::awaitable<ToolOutput> route(TurnContext& turn, const ToolCall& call) {
    if (!turn.route) co_return ToolOutput{"unknown tool: " + call.name, true};
    co_return co_await turn.route(turn, call);
}

// Carries an offered call out by the dispatch table.
asio::awaitable<LoopToolResult> dispatch(TurnContext& turn, const ToolCall& call) {
    const std::string& name = call.name;
    if (name == "builtin__desktop__screenshot" && turn.desktop_granted) co_return co_await desktop_screenshot(turn);
    LoopToolResult result;
    if (name.starts_with("builtin__office__")) {
        result.output = co_await office_tool(turn, name, call.input);
    } else if (name.starts_with("builtin__ask__")) {
        auto store = turn.engine->chat_store;
        auto ask = [store, chat = turn.chat_id, name, input = call.input] { return ask_choices_call(store, chat, name, input); };
        result.output = co_await run_blocking(*turn.blocking, std::move(ask));
    } else if (name.starts_with("builtin__team__")) {
        result.output = co_await team_hand_off(turn.engine, turn.blocking, turn.agent, turn.chat_id, name, call.input);
    } else if (name.starts_with("builtin__phone__")) {
        result.output = co_await phone_tool(turn, name, call.input);
    } else if (name.starts_with("builtin__media__")) {
        result.output = co_await run_media_tool(turn.engine, *turn.blocking, turn.chat_id, name, call.input);
    } else if (name == "builtin__browser__screenshot" && (call.input.is_object() || call.input.is_null())) {
        ToolCall copy = call;
        if (copy.input.is_null()) copy.input = json::object();
        copy.input["session_id"] = turn.chat_id;
        result.output = co_await route(turn, copy);
    } else {
        result.output = co_await route(turn, call);
    }
    co_return result;
}

// The placed path of a marked picture that may be read: a regular file of at most 30 MiB in the
// agent's folders; nothing for any other.
std::optional<std::string> marked_picture_path(const BuiltinContext& context, const AgentSpec& agent,
                                               const std::string& path) {
    std::string placed;
    try {
        placed = resolve_agent_path(context, agent, path);
    } catch (const Error&) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto status = fs::status(placed, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(placed, ec);
    if (ec || size > kMarkedPictureBytes) return std::nullopt;
    return placed;
}

// A result that names a picture file of the agent's own folders is shown to the model. Only the file
// reader's results are read this way: any other tool's text (a web page, a file's contents) could
// otherwise make the loop read any file and send it to a model service.
asio::awaitable<void> handle_picture_marker(TurnContext& turn, const ToolCall& call, LoopToolResult& result) {
    std::string_view text = result.output.text;
    if (call.name != "builtin__files__read_file" || !text.starts_with(kPictureMarker)) co_return;
    const size_t end = text.find('\x01', sizeof kPictureMarker - 1);
    if (end == std::string_view::npos) co_return;
    const std::string path(text.substr(sizeof kPictureMarker - 1, end - (sizeof kPictureMarker - 1)));
    const std::string note(text.substr(end + 1));
    if (!turn.tool_state || !turn.tool_state->builtin) co_return;
    auto check = [context = turn.tool_state->builtin, spec = turn.agent.spec, path] {
        return marked_picture_path(*context, spec, path);
    };
    const std::optional<std::string> placed = co_await run_blocking(*turn.blocking, std::move(check));
    if (!placed) co_return;
    if (!turn.sees_images) {
        result.output = {note + " The model in use cannot see pictures, so tell the person to pick one that sees pictures "
                                "(marked so in the model menu) and ask again.",
                         true};
        result.picture.reset();
        co_return;
    }
    auto prepare = [context = turn.tool_state->builtin, spec = turn.agent.spec, path = *placed] {
        return picture_file_for_model(OpenedPlaces::of(*context, spec), path);
    };
    try {
        result.picture = co_await run_blocking(*turn.blocking, std::move(prepare));
        result.output = {note + " The picture follows.", false};
    } catch (const std::exception& e) {
        result.output = {note + " It could not be opened as a picture: " + e.what(), true};
        result.picture.reset();
    }
}

}  // namespace

bool answer_approval(EngineState& engine, const std::string& approval_id, bool allow) {
    std::shared_ptr<ApprovalSlot> slot;
    {
        std::lock_guard lock(engine.approvals_mutex);
        auto it = engine.approvals.find(approval_id);
        if (it == engine.approvals.end()) return false;
        slot = std::move(it->second);
        engine.approvals.erase(it);
    }
    slot->answer.try_send(boost::system::error_code{}, allow);
    return true;
}

std::vector<ChatApproval> all_waiting_approvals(EngineState& engine) {
    std::vector<std::shared_ptr<ApprovalSlot>> slots;
    {
        std::lock_guard lock(engine.approvals_mutex);
        for (const auto& [id, slot] : engine.approvals) slots.push_back(slot);
    }
    std::stable_sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a->since < b->since; });
    std::vector<ChatApproval> waiting;
    waiting.reserve(slots.size());
    for (const auto& slot : slots) waiting.push_back(ChatApproval{slot->chat_id, slot->event});
    return waiting;
}

std::vector<ApprovalEvent> waiting_approvals(EngineState& engine, std::string_view chat_id) {
    std::vector<ApprovalEvent> events;
    for (ChatApproval& waiting : all_waiting_approvals(engine))
        if (waiting.chat_id == chat_id) events.push_back(std::move(waiting.event));
    return events;
}

std::optional<std::string> relayed_from(const ChatStore& store, const std::string& chat_id) {
    std::optional<std::string> value;
    try {
        value = store.kv_get("via.from." + chat_id);
    } catch (const std::exception&) {
        return std::nullopt;  // a value that cannot be read counts as no relay
    }
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool file_permission_given(const ChatStore& store, const std::string& chat_id, const std::string& computer) {
    try {
        return store.kv_get("files.ok." + chat_id + "." + computer) == "1";
    } catch (const std::exception&) {
        // not known: the person is asked again
        return false;
    }
}

void record_file_permission(const ChatStore& store, const std::string& chat_id, const std::string& computer) {
    try {
        store.kv_set("files.ok." + chat_id + "." + computer, "1");
    } catch (const std::exception&) {
        // Not recorded: the person is asked again at the next file-changing call.
    }
}

ImagePart picture_file_for_model(const OpenedPlaces& places, const std::string& path) {
    // Not blocking on open: a named pipe put in the file's place cannot hold the worker.
    unique_fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) throw_os_error(errno);
    places.check(f.get(), path, path);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw_os_error(errno);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a plain file", path));
    const auto too_large = [&] {
        return Error(fmt::format("{} is over {} MiB, too large to read", path, kMarkedPictureBytes >> 20));
    };
    if (static_cast<uintmax_t>(st.st_size) > kMarkedPictureBytes) throw too_large();
    // Read to its end, which may lie further than it did: the file may be growing.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        if (bytes.size() > kMarkedPictureBytes) throw too_large();
    }
    PreparedPicture prepared = prepare_picture(bytes);
    return ImagePart{std::move(prepared.mime), std::move(prepared.data), fs::path(path).filename().string()};
}

asio::awaitable<void> run_tool_call(TurnContext& turn, const ToolCall& call, ModelMessage& reply, ModelMessage& results) {
    api::ChatEvent announced = ToolCallEvent{call.id, call.name, call.input};
    co_await turn.events.send(std::move(announced));

    LoopToolResult result;
    std::optional<ToolOutput> refused = refused_outright(turn, call);
    if (!refused) refused = co_await approval_step(turn, call);
    if (refused)
        result.output = std::move(*refused);
    else
        result = co_await dispatch(turn, call);
    co_await handle_picture_marker(turn, call, result);

    ToolEvent event{call.id, call.name, call.input.dump(-1, ' ', false, json::error_handler_t::replace),
                    result.output.text, result.output.is_error};
    auto store = turn.engine->chat_store;
    auto save = [store, chat = turn.chat_id, event] {
        const std::string content =
            event.name + ": " + std::string(utf8_prefix(utf8_lossy(event.output), kStoredContentChars));
        store.add_message(chat, Role::tool, content, std::nullopt, "tool", tool_event_to_json(event));
    };
    try {
        co_await run_blocking(*turn.blocking, std::move(save));
    } catch (const std::exception& e) {
        spdlog::warn("chat {}: the result of tool call {} could not be stored: {}", turn.chat_id, call.id, e.what());
    }
    api::ChatEvent reported = ToolResultEvent{call.id, call.name, result.output.text, result.output.is_error};
    co_await turn.events.send(std::move(reported));

    reply.parts.push_back(ToolUsePart{call.id, call.name, call.input});
    results.parts.push_back(
        ToolResultPart{call.id, non_text_result_note(result.output.text, turn.tool_result_budget), result.output.is_error});
    if (result.picture) results.parts.push_back(std::move(*result.picture));
}

}  // namespace corvane
