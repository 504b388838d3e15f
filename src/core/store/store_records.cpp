#include "core/store/store_records.hpp"

#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "core/store/store_records_codec.hpp"

namespace corvane {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- roles and times ---------------------------------------------------------------------------

std::string_view role_text(Role role) {
    switch (role) {
        case Role::system: return "system";
        case Role::user: return "user";
        case Role::assistant: return "assistant";
        case Role::tool: return "tool";
    }
    return "user";
}

Role role_from_text(std::string_view text) {
    if (text == "system") return Role::system;
    if (text == "assistant") return Role::assistant;
    if (text == "tool") return Role::tool;
    return Role::user;
}

std::string json_time(SysTime t) { return rfc3339(t, Fraction::Auto, Offset::Z); }

std::string stored_time(SysTime t) { return rfc3339(t, Fraction::Auto, Offset::PlusZero); }

SysTime read_stored_time(std::string_view text) {
    auto parsed = parse_rfc3339(text);
    return parsed ? *parsed : now();
}

// ---- record forms ------------------------------------------------------------------------------
// Field tables below: an ordered_json keeps the declared order, a json sorts the members.

}  // namespace corvane

namespace corvane::rec {

// Times of the record forms: UTC, ending in "Z" (written only; the record forms are never read).
template <>
struct Codec<SysTime> {
    static Value write(SysTime t, Format) { return Value::of_text(json_time(t)); }
    static void write_json(std::string& out, SysTime t) { append_json_string(out, json_time(t)); }
};

// A message's own JSON value, written as it is.
template <>
struct Codec<nlohmann::json> {
    static Value write(const nlohmann::json& j, Format) { return from_json_value(j); }
    static void write_json(std::string& out, const nlohmann::json& j) {
        out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
};

template <>
struct EnumTraits<Role> {
    static constexpr std::array<std::pair<const char*, Role>, 4> values{
        {{"system", Role::system}, {"user", Role::user}, {"assistant", Role::assistant}, {"tool", Role::tool}}};
};

CVN_RECORD(ModelRef, required("provider", &ModelRef::provider), required("model", &ModelRef::model))
CVN_RECORD(Session, required("id", &Session::id), required("agent", &Session::agent),
           optional("project", &Session::project), required("title", &Session::title),
           required("model", &Session::model), required("created_at", &Session::created_at),
           required("updated_at", &Session::updated_at))
// `data` is always written: null when the message has none.
CVN_RECORD(ChatMessage, required("id", &ChatMessage::id), required("session_id", &ChatMessage::session_id),
           required("role", &ChatMessage::role), required("content", &ChatMessage::content),
           required("created_at", &ChatMessage::created_at), optional("model", &ChatMessage::model),
           required("kind", &ChatMessage::kind), optional("data", &ChatMessage::data))

}  // namespace corvane::rec

namespace corvane {

json model_ref_to_value(const ModelRef& model) { return json(record_to_json(model)); }
json role_to_value(Role role) { return json(std::string(role_text(role))); }
json session_to_value(const Session& session) { return json(record_to_json(session)); }
json chat_message_to_value(const ChatMessage& message) { return json(record_to_json(message)); }
std::string session_text(const Session& session) { return record_to_json_text(session); }
std::string chat_message_text(const ChatMessage& message) { return record_to_json_text(message); }

void to_json(json& j, const ModelRef& v) { j = model_ref_to_value(v); }
void to_json(ordered_json& j, const ModelRef& v) { j = record_to_json(v); }
void to_json(json& j, Role v) { j = std::string(role_text(v)); }
void to_json(ordered_json& j, Role v) { j = std::string(role_text(v)); }
void to_json(json& j, const Session& v) { j = session_to_value(v); }
void to_json(ordered_json& j, const Session& v) { j = record_to_json(v); }
void to_json(json& j, const ChatMessage& v) { j = chat_message_to_value(v); }
void to_json(ordered_json& j, const ChatMessage& v) { j = record_to_json(v); }

// ---- row forms ---------------------------------------------------------------------------------
// Every member is written, an absent optional one as null, and the array form must give every
// position (`optional` fields).

}  // namespace corvane

namespace corvane::rec {

CVN_RECORD(SessionRow, required("id", &SessionRow::id), required("agent", &SessionRow::agent),
           optional("project", &SessionRow::project), required("title", &SessionRow::title),
           required("provider", &SessionRow::provider), required("model", &SessionRow::model),
           required("created_at", &SessionRow::created_at), required("updated_at", &SessionRow::updated_at),
           required("origin_node", &SessionRow::origin_node), omit_in_json("mirror_of", &SessionRow::mirror_of))
CVN_RECORD(MessageRow, required("id", &MessageRow::id), required("session_id", &MessageRow::session_id),
           required("role", &MessageRow::role), required("content", &MessageRow::content),
           optional("model", &MessageRow::model), required("kind", &MessageRow::kind),
           optional("data", &MessageRow::data), required("created_at", &MessageRow::created_at),
           required("origin_node", &MessageRow::origin_node))
CVN_RECORD(SessionDigest, required("id", &SessionDigest::id), required("updated_at", &SessionDigest::updated_at),
           required("msg_count", &SessionDigest::msg_count), required("last_msg", &SessionDigest::last_msg))
CVN_RECORD(KeptChat, required("session", &KeptChat::session), required("messages", &KeptChat::messages))
CVN_RECORD(SyncLogEntry, required("entity", &SyncLogEntry::entity), required("entity_id", &SyncLogEntry::entity_id),
           required("node_id", &SyncLogEntry::node_id), required("op", &SyncLogEntry::op),
           optional_json_text("payload", &SyncLogEntry::payload), required("seq", &SyncLogEntry::seq),
           required("ts", &SyncLogEntry::ts))

CVN_RECORD_INSTANTIATE(SessionRow)
CVN_RECORD_INSTANTIATE(MessageRow)
CVN_RECORD_INSTANTIATE(SessionDigest)
CVN_RECORD_INSTANTIATE(SyncLogEntry)

void FastJsonWriter<SyncLogEntry>::write(std::string& out, const SyncLogEntry& e) {
    out += "{\"entity\":";
    append_json_text(out, e.entity);
    out += ",\"entity_id\":";
    append_json_text(out, e.entity_id);
    out += ",\"node_id\":";
    append_json_text(out, e.node_id);
    out += ",\"op\":";
    append_json_text(out, e.op);
    out += ",\"payload\":";
    if (!e.payload) {
        out += "null";
    } else if (is_compact_sorted_json(*e.payload)) {
        out += *e.payload;
    } else {
        const nlohmann::json value = try_parse_json_strict(*e.payload);
        out += value.is_discarded() ? "null" : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    out += ",\"seq\":";
    write_value_json(out, e.seq);
    out += ",\"ts\":";
    append_json_text(out, e.ts);
    out += '}';
}

}  // namespace corvane::rec

namespace corvane {

namespace {

template <class T>
std::string row_text(const T& value) {
    std::string out;
    rec::write_value_json(out, value);
    return out;
}

// From an already parsed value: its compact text, read by the same rules as a text.
template <class T, class J>
T read_row_value(const J& j) {
    return read_json_document<T>(j.dump(-1, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string serialize_session_row(const SessionRow& row) { return row_text(row); }
std::string serialize_message_row(const MessageRow& row) { return row_text(row); }
std::string serialize_session_digest(const SessionDigest& digest) { return row_text(digest); }
std::string serialize_session_rows(const std::vector<SessionRow>& rows) { return row_text(rows); }
std::string serialize_message_rows(const std::vector<MessageRow>& rows) { return row_text(rows); }
std::string serialize_kept_chat(const KeptChat& kept) { return row_text(kept); }
void append_sync_log_entry(std::string& out, const SyncLogEntry& entry) { rec::write_value_json(out, entry); }

SessionRow parse_session_row(std::string_view text) { return read_json_document<SessionRow>(text); }
MessageRow parse_message_row(std::string_view text) { return read_json_document<MessageRow>(text); }
SessionDigest parse_session_digest(std::string_view text) { return read_json_document<SessionDigest>(text); }
KeptChat parse_kept_chat(std::string_view text) { return read_json_document<KeptChat>(text); }

void to_json(json& j, const SessionRow& v) { j = json(record_to_json(v)); }
void to_json(ordered_json& j, const SessionRow& v) { j = record_to_json(v); }
void to_json(json& j, const MessageRow& v) { j = json(record_to_json(v)); }
void to_json(ordered_json& j, const MessageRow& v) { j = record_to_json(v); }
void to_json(json& j, const SessionDigest& v) { j = json(record_to_json(v)); }
void to_json(ordered_json& j, const SessionDigest& v) { j = record_to_json(v); }
void to_json(json& j, const KeptChat& v) { j = json(record_to_json(v)); }
void to_json(ordered_json& j, const KeptChat& v) { j = record_to_json(v); }

void from_json(const json& j, SessionRow& v) { v = read_row_value<SessionRow>(j); }
void from_json(const ordered_json& j, SessionRow& v) { v = read_row_value<SessionRow>(j); }
void from_json(const json& j, MessageRow& v) { v = read_row_value<MessageRow>(j); }
void from_json(const ordered_json& j, MessageRow& v) { v = read_row_value<MessageRow>(j); }
void from_json(const json& j, SessionDigest& v) { v = read_row_value<SessionDigest>(j); }
void from_json(const ordered_json& j, SessionDigest& v) { v = read_row_value<SessionDigest>(j); }
void from_json(const json& j, KeptChat& v) { v = read_row_value<KeptChat>(j); }
void from_json(const ordered_json& j, KeptChat& v) { v = read_row_value<KeptChat>(j); }

}  // namespace corvane
