// The JSON forms of the chat, tool-server and automation answers.
#include "server/api/records/answer_records.hpp"

#include "core/config/records_codec.hpp"
#include "core/record/json_or_null.hpp"

namespace corvane::rec {

template <>
struct RecordTraits<McpToolEntry> {
    static constexpr const char* name = "McpToolEntry";
    static constexpr auto fields =
        std::make_tuple(field("server", &McpToolEntry::server), field("name", &McpToolEntry::name),
                        field("description", &McpToolEntry::description));
};

}  // namespace corvane::rec

namespace corvane {

using nlohmann::json;
using nlohmann::ordered_json;

template nlohmann::ordered_json record_to_json<McpToolEntry>(const McpToolEntry&);

namespace {

template <class T, class Write>
ordered_json list_json(const std::vector<T>& items, Write write) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(write(item));
    return out;
}

template <class J>
J message_entry(const MessageEntry& m) {
    J j = J::object();
    j["id"] = m.id;
    j["session_id"] = m.session_id;
    j["role"] = std::string(role_text(m.role));
    j["content"] = m.content;
    j["created_at"] = json_time(m.created_at);
    j["model"] = json_or_null<J>(m.model);
    j["kind"] = m.kind;
    j["data"] = json_or_null<J>(m.data);
    return j;
}

}  // namespace

ordered_json session_entry_json(const SessionEntry& session) { return ordered_json(session); }

ordered_json session_entries_json(const std::vector<SessionEntry>& sessions) {
    return list_json(sessions, session_entry_json);
}

ordered_json message_entry_json(const MessageEntry& message) { return message_entry<ordered_json>(message); }

ordered_json message_entries_json(const std::vector<MessageEntry>& messages) {
    return list_json(messages, message_entry_json);
}

json message_entry_value(const MessageEntry& message) { return message_entry<json>(message); }

ordered_json mcp_tools_json(const std::vector<McpToolEntry>& tools) {
    return list_json(tools, [](const McpToolEntry& t) { return record_to_json(t); });
}

json mcp_servers_json(const std::map<std::string, McpServerConfig>& servers) {
    json out = json::array();
    for (const auto& [id, config] : servers) out.push_back(json{{"config", json(record_to_json(config))}, {"id", id}});
    return out;
}

ordered_json triggers_json(const std::vector<TriggerConfig>& triggers) {
    return list_json(triggers, [](const TriggerConfig& t) { return record_to_json(t); });
}

}  // namespace corvane
