// The stored record of one finished tool call, kept as a JSON object in the data of the chat's tool
// message: the call's id, name and input, the result text as the person saw it (never shortened) and
// its error flag.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

struct ToolEvent {
    std::string id;
    std::string name;
    std::string input = "null";  // the call's input as the model gave it, as compact JSON text
    std::string output;
    bool is_error = false;
    bool operator==(const ToolEvent&) const = default;
};

// Reads the members id, name, input, output and is_error by their exact names; others are ignored.
// `input` may be any JSON value and is kept as its compact text. Throws Error when the value is
// neither an object nor an array of the five values in order, a member is missing or has the wrong
// type.
ToolEvent read_tool_event(const nlohmann::json& value);
// {"id", "name", "input", "output", "is_error"} in this order. Throws Error when `input` is not JSON.
nlohmann::ordered_json tool_event_to_json(const ToolEvent& event);

}  // namespace corvane
