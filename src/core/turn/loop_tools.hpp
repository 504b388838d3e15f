// The tools the agent loop carries out itself because they need what only the running turn holds:
// the desktop screenshot, the VR Office tools and the phone tools, and the rule that limits what an
// agent may do in its VR Office chat.
#pragma once
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/providers/provider.hpp"
#include "core/turn/tool_output.hpp"

namespace corvane {

struct TurnContext;

// What a loop tool gives: its output and, for the screenshot, the picture.
struct LoopToolResult {
    ToolOutput output;
    std::optional<ImagePart> picture;
};

// Captures the screen on the blocking pool, saves it as "screen-<HHMMSS>.jpg" in the chat's files and
// shows it to a model that sees pictures.
boost::asio::awaitable<LoopToolResult> desktop_screenshot(TurnContext& turn);

// In a VR Office turn: the error result for a tool the office does not allow; nothing for one it does.
std::optional<ToolOutput> office_rule(const std::string& name);

// A builtin__office__ call: builds the office action and queues it for the chat's answer.
boost::asio::awaitable<ToolOutput> office_tool(TurnContext& turn, const std::string& name, const nlohmann::json& input);

// A builtin__phone__ call.
boost::asio::awaitable<ToolOutput> phone_tool(TurnContext& turn, const std::string& name, const nlohmann::json& input);

}  // namespace corvane
