#include "core/turn/loop_tools.hpp"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/record/members.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/office/office.hpp"
#include "core/phone/phone_tools.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "core/turn/agent_loop.hpp"
#include "core/chat_files/chat_files.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kOfficeAllowed[] = {"builtin__time__now", "builtin__skills__load", "builtin__files__search",
                                                "builtin__files__list_dir", "builtin__files__read_file"};

// The "page" member when it is a whole number of at least 1; else 1.
int64_t page_arg(const json& input) {
    const json* page = json_member(input, "page");
    if (page && page->is_number_unsigned() && page->get<uint64_t>() >= 1)
        return static_cast<int64_t>(std::min<uint64_t>(page->get<uint64_t>(), INT64_MAX));
    if (page && page->is_number_integer() && page->get<int64_t>() >= 1) return page->get<int64_t>();
    return 1;
}

}  // namespace

asio::awaitable<LoopToolResult> desktop_screenshot(TurnContext& turn) {
    auto engine = turn.engine;
    auto capture_job = [engine] {
        if (!engine->capture_screen) throw Error("the screen cannot be captured on this computer");
        return engine->capture_screen();
    };
    ScreenCapture shot;
    try {
        shot = co_await run_blocking(*turn.blocking, std::move(capture_job));
    } catch (const std::exception& e) {
        co_return LoopToolResult{{e.what(), true}, std::nullopt};
    }
    const std::string utc = rfc3339(now(), Fraction::None);  // "YYYY-MM-DDThh:mm:ss+00:00"
    const std::string name = "screen-" + utc.substr(11, 2) + utc.substr(14, 2) + utc.substr(17, 2) + ".jpg";
    auto save = [paths = engine->app_paths, chat = turn.chat_id, name, jpeg = shot.jpeg] {
        save_chat_file(paths, chat, name, jpeg);
    };
    try {
        co_await run_blocking(*turn.blocking, std::move(save));
    } catch (const std::exception&) {
        // The result names the file all the same; the picture still reaches the model.
    }
    LoopToolResult result;
    std::string note;
    if (turn.sees_images) {
        result.picture = ImagePart{"image/jpeg", base64_encode(shot.jpeg), name};
        note = "The image follows. Give coordinates in this image's pixels.";
    } else {
        note = "This model cannot see images; choose a model that can (most cloud models do) to work with the screen.";
    }
    result.output.text = fmt::format("Screenshot {}x{} of a {}x{} screen, saved in this chat's files as {}. {}", shot.width,
                                     shot.height, shot.screen_width, shot.screen_height, name, note);
    co_return result;
}

std::optional<ToolOutput> office_rule(const std::string& name) {
    if (name == "builtin__desktop__screenshot" || name.starts_with("builtin__office__")) return std::nullopt;
    for (std::string_view allowed : kOfficeAllowed)
        if (name == allowed) return std::nullopt;
    return ToolOutput{name + " is not available in the VR Office: there, agents can only read and show things.", true};
}

asio::awaitable<ToolOutput> office_tool(TurnContext& turn, const std::string& name, const json& input) {
    // The office's folders and the file are looked up on disk: blocking work. Gives the action, or
    // the refusal the model reads. Beside the office's own folder, only the folders this agent was
    // given count: another agent's folder is not this agent's to show.
    std::shared_ptr<const BuiltinContext> context;
    if (turn.tool_state) context = turn.tool_state->builtin;
    auto build = [engine = turn.engine, chat = turn.chat_id, context = std::move(context), agent = turn.agent.spec,
                  action_name = name.substr(std::string_view("builtin__office__").size()),
                  input]() -> std::variant<json, ToolOutput> {
        const std::vector<std::string> folders = context ? agent_folders(*context, agent) : std::vector<std::string>();
        const std::vector<std::string> roots = office_file_roots(*engine->office_state, folders);
        const int64_t page = page_arg(input);
        json action;
        try {
            auto file = [&] {
                const std::string* text = json_text(input, "file");
                return office_file_path(text ? *text : std::string(), roots);
            };
            if (action_name == "show_file")
                action = json{{"do", "show"}, {"what", "file"}, {"file", file()}, {"page", page}, {"screen", office_screen_arg(input)}};
            else if (action_name == "hand")
                action = json{{"do", "hand"}, {"file", file()}, {"page", page}};
            else if (action_name == "play")
                action = json{{"do", "play"}, {"file", file()}, {"screen", office_screen_arg(input)}};
            else if (action_name == "show_desktop")
                action = json{{"do", "show"}, {"what", "desktop"}, {"screen", office_screen_arg(input)}};
            else if (action_name == "stop") {
                action = json{{"do", "stop"}};
                const std::string* screen = json_text(input, "screen");
                if (screen && !screen->empty()) action["screen"] = office_screen_arg(input);
            } else
                return ToolOutput{"the office has no " + action_name, true};
        } catch (const Error& e) {
            return ToolOutput{e.what(), true};
        }
        if (!is_office_chat(engine->chat_store, chat))
            return ToolOutput{
                "Office tools work only in the agent's VR Office chat, while someone is talking to it in the office.", true};
        return action;
    };
    std::variant<json, ToolOutput> built = co_await run_blocking(*turn.blocking, std::move(build));
    if (auto* refused = std::get_if<ToolOutput>(&built)) co_return std::move(*refused);
    json action = std::get<json>(std::move(built));
    const std::string written = action.dump(-1, ' ', false, json::error_handler_t::replace);
    queue_office_action(*turn.engine->office_state, turn.chat_id, std::move(action));
    co_return ToolOutput{"Ready: the office does this as soon as you answer (" + written + "). Say one short sentence about it.",
                         false};
}

asio::awaitable<ToolOutput> phone_tool(TurnContext& turn, const std::string& name, const json& input) {
    try {
        std::string text = co_await run_phone_tool(turn.engine, *turn.blocking, turn.agent.slug, name, input);
        co_return ToolOutput{std::move(text), false};
    } catch (const std::exception& e) {
        co_return ToolOutput{e.what(), true};
    }
}

}  // namespace corvane
