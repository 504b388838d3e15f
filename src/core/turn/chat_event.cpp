// The JSON form of reply events.
#include "core/turn/chat_event.hpp"

#include "core/common/uuid.hpp"
#include "core/record/json_or_null.hpp"

namespace corvane {

namespace {

using nlohmann::ordered_json;

ordered_json event_object(const char* type) {
    ordered_json j = ordered_json::object();
    j["type"] = type;
    return j;
}

ordered_json to_object(const TextEvent& e) {
    ordered_json j = event_object("text");
    j["text"] = e.text;
    return j;
}
ordered_json to_object(const ToolCallEvent& e) {
    ordered_json j = event_object("tool_call");
    j["id"] = e.id;
    j["name"] = e.name;
    j["input"] = ordered_json(e.input);
    return j;
}
ordered_json to_object(const ToolResultEvent& e) {
    ordered_json j = event_object("tool_result");
    j["id"] = e.id;
    j["name"] = e.name;
    j["output"] = e.output;
    j["is_error"] = e.is_error;
    return j;
}
ordered_json to_object(const DoneEvent& e) {
    ordered_json j = event_object("done");
    j["input_tokens"] = json_or_null<ordered_json>(e.input_tokens);
    j["output_tokens"] = json_or_null<ordered_json>(e.output_tokens);
    return j;
}
ordered_json to_object(const ErrorEvent& e) {
    ordered_json j = event_object("error");
    j["message"] = e.message;
    return j;
}
ordered_json to_object(const ApprovalEvent& e) {
    ordered_json j = event_object("approval");
    j["id"] = e.id;
    j["tool_id"] = e.tool_id;
    j["name"] = e.name;
    j["input"] = ordered_json(e.input);
    return j;
}

}  // namespace

ordered_json chat_event_object(const api::ChatEvent& event) {
    return std::visit([](const auto& e) { return to_object(e); }, event);
}

std::string chat_event_json(const api::ChatEvent& event) {
    const ordered_json j = chat_event_object(event);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApprovalEvent new_approval(std::string tool_id, std::string name, nlohmann::json input) {
    return ApprovalEvent{new_uuid_v4(), std::move(tool_id), std::move(name), std::move(input)};
}

nlohmann::json files_elsewhere_input(std::string_view computer, const nlohmann::json& args, std::string_view tool) {
    nlohmann::json path = nullptr;
    if (args.is_object()) {
        if (auto it = args.find("path"); it != args.end() && !it->is_null()) path = *it;
        else if (auto from = args.find("from"); from != args.end() && !from->is_null()) path = *from;
    }
    return nlohmann::json{{"computer", computer}, {"path", path}, {"tool", tool}};
}

}  // namespace corvane
