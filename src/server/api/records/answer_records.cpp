// The JSON forms of the chat, tool-server and automation answers.
#include "server/api/records/answer_records.hpp"

#include "core/common/text.hpp"
#include "core/config/records_codec.hpp"
#include "core/record/json_or_null.hpp"
#include "core/record/json_writer.hpp"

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

// A text as a JSON string; bytes that are not UTF-8 are replaced, so the answer stays JSON.
void append_text(std::string& out, std::string_view text) {
    if (utf8_valid(text)) rec::append_json_string(out, text);
    else rec::append_json_string(out, utf8_lossy(text));
}

}  // namespace

ordered_json session_entry_json(const SessionEntry& session) { return ordered_json(session); }

std::string message_rows_answer(const std::vector<MessageRow>& rows) {
    std::string out = "[";
    for (const MessageRow& row : rows) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":";
        append_text(out, row.id);
        out += ",\"session_id\":";
        append_text(out, row.session_id);
        out += ",\"role\":";
        append_text(out, role_text(role_from_text(row.role)));
        out += ",\"content\":";
        append_text(out, row.content);
        out += ",\"model\":";
        if (row.model) append_text(out, *row.model);
        else out += "null";
        out += ",\"kind\":";
        append_text(out, row.kind.empty() ? std::string_view("text") : std::string_view(row.kind));
        out += ",\"data\":";
        // Stored data that is JSON goes in as it is; anything else reads as none.
        if (row.data && json::accept(*row.data)) out += *row.data;
        else out += "null";
        out += ",\"created_at\":";
        append_text(out, row.created_at);
        out += ",\"origin_node\":";
        append_text(out, row.origin_node);
        out += '}';
    }
    return out + "]";
}

std::string chat_list_answer(const std::vector<ChatListEntry>& entries) {
    std::string out = "[";
    out.reserve(entries.size() * 256);
    for (const ChatListEntry& e : entries) {
        const Session& c = *e.chat;
        if (out.size() > 1) out += ',';
        out += "{\"id\":";
        append_text(out, c.id);
        out += ",\"agent\":";
        append_text(out, c.agent);
        out += ",\"project\":";
        if (c.project) append_text(out, *c.project);
        else out += "null";
        out += ",\"title\":";
        append_text(out, c.title);
        out += ",\"model\":{\"provider\":";
        append_text(out, c.model.provider);
        out += ",\"model\":";
        append_text(out, c.model.model);
        out += "},\"created_at\":\"";
        out += json_time(c.created_at);
        out += "\",\"updated_at\":\"";
        out += json_time(c.updated_at);
        out += '"';
        if (e.shared) {
            out += ",\"shared\":";
            append_text(out, *e.shared);
        }
        if (e.home) {
            out += ",\"home\":";
            append_text(out, *e.home);
            out += ",\"home_name\":";
            append_text(out, e.home_name);
            out += e.home_online ? ",\"home_online\":true" : ",\"home_online\":false";
        }
        out += '}';
    }
    return out + "]";
}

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
