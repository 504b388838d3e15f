#include "core/tools/desktop_tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/desktop/desktop.hpp"
#include "core/tools/tool_args.hpp"

namespace corvane {

namespace {

constexpr std::string_view kDesktopTools[] = {"screenshot", "click",    "move_mouse",   "drag",        "scroll",
                                              "type_text",  "key",      "list_windows", "focus_window"};

// The signed count reduced to its low 32 bits, as a signed 32-bit number.
int32_t arg_amount(const nlohmann::json& args) {
    const int64_t amount = arg_signed_count(args, "amount", 3);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(amount)));
}

std::string run_desktop_operation(const std::string& tool, const nlohmann::json& args) {
    if (tool == "screenshot") return save_desktop_screenshot(desktop_screenshot(), now());
    if (tool == "click")
        return desktop_click(arg_coordinate(args, "x"), arg_coordinate(args, "y"), arg_text(args, "button"),
                             arg_flag(args, "double", false));
    if (tool == "move_mouse") return desktop_move_mouse(arg_coordinate(args, "x"), arg_coordinate(args, "y"));
    if (tool == "drag")
        return desktop_drag(arg_coordinate(args, "from_x"), arg_coordinate(args, "from_y"), arg_coordinate(args, "to_x"),
                            arg_coordinate(args, "to_y"));
    if (tool == "scroll")
        return desktop_scroll(arg_coordinate(args, "x"), arg_coordinate(args, "y"), arg_text(args, "direction"),
                              arg_amount(args));
    if (tool == "type_text") return desktop_type_text(arg_text(args, "text"));
    if (tool == "key") return desktop_press_keys(arg_text(args, "keys"));
    if (tool == "list_windows") return desktop_list_windows();
    if (tool == "focus_window") return desktop_focus_window(arg_text(args, "title"));
    throw Error(fmt::format("unknown built-in tool desktop/{}", tool));
}

}  // namespace

bool is_desktop_tool(std::string_view tool) {
    return std::find(std::begin(kDesktopTools), std::end(kDesktopTools), tool) != std::end(kDesktopTools);
}

boost::asio::awaitable<std::string> run_desktop_tool(std::string tool, nlohmann::json args, BlockingPool& blocking) {
    auto job = [tool = std::move(tool), args = std::move(args)] { return run_desktop_operation(tool, args); };
    co_return co_await run_blocking(blocking, std::move(job));
}

std::string save_desktop_screenshot(const Screenshot& shot, SysTime when) {
    const fs::path path = system_temp_dir() / fmt::format("cvn-screen-{}.jpg", utc_time_text(when, "%Y%m%d-%H%M%S"));
    write_file_atomic_fresh(path, shot.jpeg, 0600);
    return fmt::format("screenshot saved: {} ({}x{} image of a {}x{} screen)", path.string(), shot.width, shot.height,
                       shot.screen_width, shot.screen_height);
}

}  // namespace corvane
