/*
 * Converts a finished tool call to and from its stored JSON, with one member table serving both
 * directions.
 */
#include "core/turn/tool_event.hpp"

#include "core/common/error.hpp"
#include "core/record/record_codec.hpp"

namespace corvane::rec {

// Reordering these entries changes the written member order and how an array is read.
CVN_RECORD(ToolEvent, required("id", &ToolEvent::id), required("name", &ToolEvent::name),
           json_text("input", &ToolEvent::input), required("output", &ToolEvent::output),
           required("is_error", &ToolEvent::is_error))

}  // namespace corvane::rec

namespace corvane {

ToolEvent read_tool_event(const nlohmann::json& value) { return record_from_json<ToolEvent>(value); }

nlohmann::ordered_json tool_event_to_json(const ToolEvent& event) {
    try {
        return record_to_json(event);
    } catch (const rec::ReadError&) {
        // Only `input` is JSON text that writing must parse, hence this message; other exceptions
        // pass through unchanged.
        throw Error("the tool call's input is not JSON");
    }
}

}  // namespace corvane
