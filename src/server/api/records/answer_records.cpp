// The JSON forms of the chat, tool-server and automation answers.
#include "server/api/records/answer_records.hpp"

#include "core/common/text.hpp"
#include "core/config/records_codec.hpp"
#include "core/record/json_writer.hpp"

namespace corvane::rec {

template <>
struct RecordTraits<McpToolEntry> {
    static constexpr const char* name = "McpToolEntry";
    static constexpr auto fields =
        std::make_tuple(field("server", &McpToolEntry::server), field("name", &McpToolEntry::name),
                        field("description", &McpToolEntry::description));
};

CVN_RECORD(MessageRowEntry, required("id", &MessageRowEntry::id), required("session_id", &MessageRowEntry::session_id),
           required("role", &MessageRowEntry::role), required("content", &MessageRowEntry::content),
           optional("model", &MessageRowEntry::model), required("kind", &MessageRowEntry::kind),
           optional_json_text("data", &MessageRowEntry::data), required("created_at", &MessageRowEntry::created_at),
           required("origin_node", &MessageRowEntry::origin_node))

CVN_RECORD(ContextSummary, required("folded", &ContextSummary::folded), required("id", &ContextSummary::id),
           required("made", &ContextSummary::made))
CVN_RECORD(ChatContext, required("compact_at", &ChatContext::compact_at), required("limit", &ChatContext::limit),
           required("live", &ChatContext::live), required("messages", &ChatContext::messages),
           optional("summary", &ChatContext::summary), required("used", &ChatContext::used))
CVN_RECORD(CompactAnswer, optional("message", &CompactAnswer::message), required("ok", &CompactAnswer::ok))
CVN_RECORD(ParticipantsAnswer, required("agents", &ParticipantsAnswer::agents),
           omit_in_json("ok", &ParticipantsAnswer::ok))
CVN_RECORD(InterviewAnswer, required("on", &InterviewAnswer::on))
CVN_RECORD(TrashedAnswer, omit_in_json("id", &TrashedAnswer::id), required("ok", &TrashedAnswer::ok),
           required("summary", &TrashedAnswer::summary))
CVN_RECORD(SavedAnswer, required("id", &SavedAnswer::id), required("ok", &SavedAnswer::ok))
CVN_RECORD(RefusedAnswer, omit_in_json("detail", &RefusedAnswer::detail), required("error", &RefusedAnswer::error),
           required("ok", &RefusedAnswer::ok))
CVN_RECORD(TestedModels, required("models", &TestedModels::models), required("ok", &TestedModels::ok))

}  // namespace corvane::rec

namespace corvane {

using nlohmann::json;

template nlohmann::ordered_json record_to_json<ChatContext>(const ChatContext&);
template nlohmann::ordered_json record_to_json<CompactAnswer>(const CompactAnswer&);
template nlohmann::ordered_json record_to_json<ParticipantsAnswer>(const ParticipantsAnswer&);
template nlohmann::ordered_json record_to_json<InterviewAnswer>(const InterviewAnswer&);
template nlohmann::ordered_json record_to_json<TrashedAnswer>(const TrashedAnswer&);
template nlohmann::ordered_json record_to_json<SavedAnswer>(const SavedAnswer&);
template nlohmann::ordered_json record_to_json<RefusedAnswer>(const RefusedAnswer&);
template nlohmann::ordered_json record_to_json<TestedModels>(const TestedModels&);
using nlohmann::ordered_json;

template nlohmann::ordered_json record_to_json<McpToolEntry>(const McpToolEntry&);

namespace {

template <class T, class Write>
ordered_json list_json(const std::vector<T>& items, Write write) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(write(item));
    return out;
}

// The answer's text with bytes that are not UTF-8 replaced, so that it stays JSON (structure is
// ASCII, so only the texts inside change).
std::string valid_text(std::string text) { return utf8_valid(text) ? std::move(text) : utf8_lossy(text); }

}  // namespace

ordered_json session_entry_json(const SessionEntry& session) { return ordered_json(session); }

MessageRowEntry message_row_entry(const MessageRow& row) {
    MessageRowEntry e{row.id, row.session_id, std::string(role_text(role_from_text(row.role))), row.content, row.model,
                      row.kind.empty() ? "text" : row.kind, row.data, row.created_at, row.origin_node};
    // Stored data that is not JSON reads as none.
    if (e.data && !json::accept(*e.data)) e.data.reset();
    return e;
}

std::string message_rows_answer(const std::vector<MessageRow>& rows) {
    std::vector<MessageRowEntry> entries;
    entries.reserve(rows.size());
    for (const MessageRow& row : rows) entries.push_back(message_row_entry(row));
    std::string out;
    rec::write_value_json(out, entries);
    return valid_text(std::move(out));
}

std::string chat_list_answer(const std::vector<ChatListEntry>& entries) {
    std::string out = "[";
    out.reserve(entries.size() * 256);
    for (const ChatListEntry& e : entries) {
        if (out.size() > 1) out += ',';
        // The chat as every answer writes it, then what this route adds before its closing brace.
        out += session_text(*e.chat);
        out.pop_back();
        if (e.shared) {
            out += ",\"shared\":";
            rec::append_json_string(out, *e.shared);
        }
        if (e.home) {
            out += ",\"home\":";
            rec::append_json_string(out, *e.home);
            out += ",\"home_name\":";
            rec::append_json_string(out, e.home_name);
            out += e.home_online ? ",\"home_online\":true" : ",\"home_online\":false";
        }
        out += '}';
    }
    return valid_text(out + "]");
}

ordered_json session_entries_json(const std::vector<SessionEntry>& sessions) {
    return list_json(sessions, session_entry_json);
}

ordered_json message_entry_json(const MessageEntry& message) { return ordered_json(message); }

ordered_json message_entries_json(const std::vector<MessageEntry>& messages) {
    return list_json(messages, message_entry_json);
}

json message_entry_value(const MessageEntry& message) { return chat_message_to_value(message); }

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
