/*
 * Carries out a team tool call in two stages and turns what comes of it into a tool result. One
 * blocking step reads the arguments, makes the checks and fills a plan; no chat is opened and no
 * turn started before it succeeds. Delegating then opens and marks a new chat, while continuing
 * uses the chat named in the call, and both run a turn there and wrap its reply. The stages report
 * failure by throwing, and the outermost function makes the exception's text the error result.
 */
#include "core/turn/team_hand_off.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/state/state.hpp"
#include "core/team/hand_off.hpp"
#include "core/turn/entries.hpp"
#include "core/turn/model_choice.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kDelegate = "builtin__team__delegate";
constexpr std::string_view kContinue = "builtin__team__continue";

// What the checks settle: for delegate the directed agent, the task and its background; for
// continue the hand-off chat and the message.
struct HandOffPlan {
    // Set for both tools, but read after the checks only by delegate, which stores it with the new
    // chat.
    int64_t depth = 0;
    AgentEntry directed;
    std::string task;
    std::string context;
    // The chat to continue, not the chat of the calling turn, which travels separately under the
    // same name.
    std::string chat_id;
    std::string message;
};

// The chat must be opened first because the mark and the turn both need its id. The mark, with
// parent and depth, is stored before the turn starts, so it is already there if that turn calls
// team tools itself.
asio::awaitable<ToolOutput> delegate(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                     AgentEntry from, std::string chat_id, HandOffPlan plan) {
    const std::string title = hand_off_title(from.spec, plan.task);
    std::optional<ModelRef> no_model;
    std::optional<std::string> no_project;
    Session chat = co_await open_new_chat(engine, *blocking, plan.directed.slug, no_project, title, no_model);
    auto store = engine->chat_store;
    auto mark = [store, id = chat.id, parent = chat_id, depth = plan.depth] { mark_hand_off(store, id, parent, depth); };
    co_await run_blocking(*blocking, std::move(mark));
    std::string message = hand_off_message(from.spec, plan.task, plan.context);
    const std::string reply = co_await run_phone_turn(engine, blocking, chat.id, std::move(message));
    co_return ToolOutput{delegate_answer(plan.directed.spec, chat.id, reply), false};
}

asio::awaitable<ToolOutput> carry_out(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                      AgentEntry from, std::string chat_id, std::string name, json input) {
    auto store = engine->chat_store;
    // The depth comes first, before the name; then each tool's own checks, all in one blocking step.
    auto check = [store, paths = engine->app_paths, from, chat_id, name, input] {
        const int64_t depth = hand_off_depth(store, chat_id);
        if (auto refusal = hand_off_depth_refusal(depth)) throw Error(*refusal);
        HandOffPlan plan;
        plan.depth = depth;
        if (name == kDelegate) {
            plan.task = hand_off_arg(input, "task");
            plan.context = hand_off_arg(input, "context");
            plan.directed = hand_off_target(paths, from, hand_off_arg(input, "agent"), plan.task);
        } else if (name == kContinue) {
            plan.chat_id = hand_off_arg(input, "chat_id");
            plan.message = hand_off_arg(input, "message");
            check_hand_off_continue(store, from, chat_id, plan.chat_id, plan.message);
        } else {
            // For example, "builtin__team__other" in a chat that passes the depth check ends here
            // and comes back as {"unknown team tool", true}; in a chat that fails it, the depth
            // refusal is given instead.
            throw Error("unknown team tool");
        }
        return plan;
    };
    HandOffPlan plan = co_await run_blocking(*blocking, std::move(check));
    if (name == kDelegate) co_return co_await delegate(engine, blocking, std::move(from), std::move(chat_id), std::move(plan));

    const std::string reply = co_await run_phone_turn(engine, blocking, plan.chat_id, plan.message);
    co_return ToolOutput{continue_answer(plan.chat_id, reply), false};
}

}  // namespace

asio::awaitable<ToolOutput> team_hand_off(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> blocking,
                                          AgentEntry agent, std::string chat_id, std::string name, json input) {
    std::optional<std::string> failure;
    try {
        // Awaited inside the try, so that what the coroutine throws is caught here.
        co_return co_await carry_out(std::move(engine), std::move(blocking), std::move(agent), std::move(chat_id),
                                     std::move(name), std::move(input));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Reached only through the catch, so the text is set.
    co_return ToolOutput{*failure, true};
}

}  // namespace corvane
