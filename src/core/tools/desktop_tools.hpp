// The desktop group of the built-in tools (builtin__desktop__<tool>): reads each call's arguments and
// runs the matching operation of core/desktop as one job on the blocking pool. Whether the person
// allowed the action is the agent loop's concern; nothing here asks.
//
// The screenshot tool keeps its picture as "cvn-screen-<UTC %Y%m%d-%H%M%S>.jpg" in the system's
// temporary folder (TMPDIR, else /tmp): written owner-only to a fresh file that is renamed over the
// name, so a link planted there is replaced, never written through.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/times.hpp"

namespace corvane {

class BlockingPool;
struct Screenshot;

// Whether `tool` is one of the group's nine tools.
bool is_desktop_tool(std::string_view tool);

// The tool's result text; throws Error with the desktop operation's or the system's text.
boost::asio::awaitable<std::string> run_desktop_tool(std::string tool, nlohmann::json args, BlockingPool& blocking);

// Writes the screenshot's JPEG to its file for the time `when` and gives "screenshot saved: <path>
// (<w>x<h> image of a <sw>x<sh> screen)". Blocking file work.
std::string save_desktop_screenshot(const Screenshot& shot, SysTime when);

}  // namespace corvane
