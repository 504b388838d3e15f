// The records in which the chat store hands out chats and messages, and their JSON forms.
//
// Two families: the record forms (`Session`, `ChatMessage`) that the rest of the program and the node
// API use, with parsed times and a JSON data value; and the row forms (`SessionRow`, `MessageRow`,
// `SessionDigest`, `KeptChat`) that copy stored rows exactly, for peers and the trash.
//
// JSON member order: `to_json` into an `ordered_json` gives the declared order; into a `json` the
// members come sorted by name (the form of the sync-log payloads). The row forms are records of the
// record layer (field tables in store_records.cpp): their writers write text directly, byte for byte,
// and their readers refuse duplicates, missing members and wrong types with the record layer's texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A message carries a JSON value of its own, so the full type is needed here (it is in the
// precompiled header anyway).
#include <nlohmann/json.hpp>

#include "core/common/times.hpp"
#include "core/store/model_types.hpp"

namespace corvane {

// A chat as the store hands it out.
struct Session {
    std::string id;
    std::string agent;
    std::optional<std::string> project;
    std::string title;
    ModelRef model;
    SysTime created_at;
    SysTime updated_at;

    bool operator==(const Session&) const = default;
};

// "system", "user", "assistant" or "tool".
std::string_view role_text(Role role);
// "system", "assistant" and "tool" read as those roles; every other text reads as user.
Role role_from_text(std::string_view text);

// A message as the store hands it out.
struct ChatMessage {
    std::string id;
    std::string session_id;
    Role role = Role::user;
    std::string content;
    SysTime created_at;
    std::optional<std::string> model;
    std::string kind = "text";
    std::optional<nlohmann::json> data;

    bool operator==(const ChatMessage&) const = default;
};

// A `sessions` row exactly as stored, and what travels with it to the other computers.
struct SessionRow {
    std::string id;
    std::string agent;
    std::optional<std::string> project;
    std::string title;
    std::string provider;
    std::string model;
    std::string created_at;
    std::string updated_at;
    std::string origin_node;
    // Not a column: the shared chat this chat mirrors (its "shared_mirror_of" entry), set by peer
    // sync on the rows it sends. Written only when set, so a reader that does not know it passes it by.
    std::optional<std::string> mirror_of = std::nullopt;

    bool operator==(const SessionRow&) const = default;
};

// A `messages` row exactly as stored; `data` is the column's JSON text.
struct MessageRow {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::string kind;
    std::optional<std::string> data;
    std::string created_at;
    std::string origin_node;

    bool operator==(const MessageRow&) const = default;
};

// The short form of a chat that two computers compare before they exchange chats.
struct SessionDigest {
    std::string id;
    std::string updated_at;
    int64_t msg_count = 0;
    std::string last_msg;  // newest message's created_at; "" for a chat without messages

    bool operator==(const SessionDigest&) const = default;
};

// A deleted chat kept by the trash.
struct KeptChat {
    SessionRow session;
    std::vector<MessageRow> messages;

    bool operator==(const KeptChat&) const = default;
};

// The record of a deleted chat: its id and the time of the deletion (stored form).
struct Tombstone {
    std::string id;
    std::string ts;

    bool operator==(const Tombstone&) const = default;
};

// One row of the sync log as the other computers read it (GET /api/sync/log), members by name.
// `payload` is the row's JSON text: written as the value it holds, with its members by name (the
// form this store writes them in is copied as it is), and as null when it is not JSON.
struct SyncLogEntry {
    std::string entity;
    std::string entity_id;
    std::string node_id;
    std::string op;
    std::optional<std::string> payload;
    int64_t seq = 0;
    std::string ts;

    bool operator==(const SyncLogEntry&) const = default;
};

// Appends the entry as compact JSON text, texts that are not UTF-8 repaired.
void append_sync_log_entry(std::string& out, const SyncLogEntry& entry);

// ---- record forms as JSON values ---------------------------------------------------------------

nlohmann::json model_ref_to_value(const ModelRef& model);
nlohmann::json role_to_value(Role role);
// Sorted members, times in the "Z" form: the payloads of the sync log. A message's `data` is
// always written, null when it has none (the same in every form of a message).
nlohmann::json session_to_value(const Session& session);
nlohmann::json chat_message_to_value(const ChatMessage& message);
// Compact text, members in declared order, times in the "Z" form (texts copied as they are).
std::string session_text(const Session& session);
std::string chat_message_text(const ChatMessage& message);

// A date-time as the record forms write it: UTC, 0/3/6/9 fraction digits as needed, ending in "Z".
std::string json_time(SysTime t);
// A date-time as the store writes it into a column: the same, ending in "+00:00".
std::string stored_time(SysTime t);
// Reads a stored time; a text that is not a date-time reads as the current time.
SysTime read_stored_time(std::string_view text);

void to_json(nlohmann::json& j, const ModelRef& v);
void to_json(nlohmann::ordered_json& j, const ModelRef& v);
void to_json(nlohmann::json& j, Role v);
void to_json(nlohmann::ordered_json& j, Role v);
void to_json(nlohmann::json& j, const Session& v);
void to_json(nlohmann::ordered_json& j, const Session& v);
void to_json(nlohmann::json& j, const ChatMessage& v);
void to_json(nlohmann::ordered_json& j, const ChatMessage& v);

// ---- row forms ---------------------------------------------------------------------------------

// Compact text, members in declared order, absent optionals as null.
std::string serialize_session_row(const SessionRow& row);
std::string serialize_message_row(const MessageRow& row);
std::string serialize_session_digest(const SessionDigest& digest);
// "[" rows joined by "," "]".
std::string serialize_session_rows(const std::vector<SessionRow>& rows);
std::string serialize_message_rows(const std::vector<MessageRow>& rows);
std::string serialize_kept_chat(const KeptChat& kept);

// Each reads one whole JSON text holding the record as an object (or as an array of its values in
// declared order). Throws Error on a refusal: the record layer's text, after the member path and ": "
// when the fault lies inside a member ("kind: invalid type: null, expected a string").
SessionRow parse_session_row(std::string_view text);
MessageRow parse_message_row(std::string_view text);
SessionDigest parse_session_digest(std::string_view text);
KeptChat parse_kept_chat(std::string_view text);

void to_json(nlohmann::json& j, const SessionRow& v);
void to_json(nlohmann::ordered_json& j, const SessionRow& v);
void to_json(nlohmann::json& j, const MessageRow& v);
void to_json(nlohmann::ordered_json& j, const MessageRow& v);
void to_json(nlohmann::json& j, const SessionDigest& v);
void to_json(nlohmann::ordered_json& j, const SessionDigest& v);
void to_json(nlohmann::json& j, const KeptChat& v);
void to_json(nlohmann::ordered_json& j, const KeptChat& v);

// Readers from an already parsed value: the same rules as the text readers, except that a member
// given twice cannot be seen any more once parsed.
void from_json(const nlohmann::json& j, SessionRow& v);
void from_json(const nlohmann::ordered_json& j, SessionRow& v);
void from_json(const nlohmann::json& j, MessageRow& v);
void from_json(const nlohmann::ordered_json& j, MessageRow& v);
void from_json(const nlohmann::json& j, SessionDigest& v);
void from_json(const nlohmann::ordered_json& j, SessionDigest& v);
void from_json(const nlohmann::json& j, KeptChat& v);
void from_json(const nlohmann::ordered_json& j, KeptChat& v);

}  // namespace corvane
