// One tool call that a model asked for, and what carrying it out gives back. Every tool family
// answers with a ToolOutput (the tool router's ToolResult): a text and an error flag; a failure is an
// output with the flag set, never a failure of the turn.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "core/tools/routing.hpp"

namespace corvane {

struct ToolCall {
    std::string id;        // as the model service gave it
    std::string name;      // builtin__<group>__<tool>, mcp__<server>__<tool> or any other text
    nlohmann::json input;  // normally an object, but any JSON value can arrive
    bool operator==(const ToolCall&) const = default;
};

using ToolOutput = ToolResult;

}  // namespace corvane
