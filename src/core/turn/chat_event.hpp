// The events of an agent's reply on their way to the person: the model services' own events (text,
// tool calls, the end of a reply, errors) and the two that the agent loop adds (tool results and
// approval requests). The send route writes each as one frame of its streamed answer.
#pragma once
#include <string>
#include <string_view>
#include <variant>

// The events carry JSON values (tool arguments), so the full type is needed here.
#include <nlohmann/json.hpp>

#include "core/providers/provider.hpp"

namespace corvane {

// The result of one tool call; `id` is the call's id.
struct ToolResultEvent {
    std::string id;
    std::string name;
    std::string output;
    bool is_error = false;
    bool operator==(const ToolResultEvent&) const = default;
};

// A request that the person allow a tool call first; answered by POST /api/approvals/<id>.
struct ApprovalEvent {
    std::string id;       // a new random UUID
    std::string tool_id;  // the id of the waiting tool call
    std::string name;     // the tool's full name, or "files_elsewhere"
    nlohmann::json input;
    bool operator==(const ApprovalEvent&) const = default;
};

namespace api {
// One event of a reply, the kinds in declared order: text, tool_call, tool_result, done, error,
// approval.
using ChatEvent = std::variant<TextEvent, ToolCallEvent, ToolResultEvent, DoneEvent, ErrorEvent, ApprovalEvent>;
}  // namespace api

// One compact JSON object with "type" first and the kind's members in order, e.g.
// {"type":"done","input_tokens":null,"output_tokens":null}. Objects inside tool arguments are
// written with their members sorted by name. Never fails: bytes that are not UTF-8 are replaced.
std::string chat_event_json(const api::ChatEvent& event);
// The same object as a JSON value, for answers that carry events inside them.
nlohmann::ordered_json chat_event_object(const api::ChatEvent& event);

// An approval request for the tool call `tool_id`, with a new id.
ApprovalEvent new_approval(std::string tool_id, std::string name, nlohmann::json input);

// The input of a "files_elsewhere" approval: {"computer", "path", "tool"}, where path is the call's
// `path` argument, else its `from` argument, else null.
nlohmann::json files_elsewhere_input(std::string_view computer, const nlohmann::json& args, std::string_view tool);

}  // namespace corvane
