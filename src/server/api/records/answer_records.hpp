// Answer records of the chat, tool-server and automation routes. Written "straight" (an
// ordered_json, members in declared order) or "as a value" (a json, every object's members sorted
// by name), as each route's answer takes them. Agents, projects and team-folder imports write
// themselves (agents.hpp, projects.hpp, import_team.hpp).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/chat/chat_list.hpp"
#include "core/store/store_records.hpp"

namespace corvane {

// A chat and a stored message as the node API answers them.
using SessionEntry = Session;
using MessageEntry = ChatMessage;

// One tool offered by a configured tool server.
struct McpToolEntry {
    std::string server;       // the server's id in the configuration
    std::string name;         // the tool's name as the server gives it
    std::string description;  // "" when the server gives none
    bool operator==(const McpToolEntry&) const = default;
};

// {"id","agent","project","title","model":{"provider","model"},"created_at","updated_at"}, times
// in UTC ending in "Z"; `project` null when the chat has none.
nlohmann::ordered_json session_entry_json(const SessionEntry& session);
nlohmann::ordered_json session_entries_json(const std::vector<SessionEntry>& sessions);

// {"id","session_id","role","content","created_at","model","kind","data"}; `model` and `data`
// null when absent, never left out.
nlohmann::ordered_json message_entry_json(const MessageEntry& message);
nlohmann::ordered_json message_entries_json(const std::vector<MessageEntry>& messages);
// The same as a value (members sorted), for answers that embed the message.
nlohmann::json message_entry_value(const MessageEntry& message);

// A stored message as GET /api/sessions/<id>/messages answers it: the row with its `data` as the
// JSON value itself rather than its text.
struct MessageRowEntry {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::string kind;
    std::optional<std::string> data;  // compact JSON text; none: null
    std::string created_at;
    std::string origin_node;
    bool operator==(const MessageRowEntry&) const = default;
};
MessageRowEntry message_row_entry(MessageRow row);

// The newest summary of a chat in GET /api/sessions/<id>/context.
struct ContextSummary {
    uint64_t folded = 0;  // messages it stands for
    std::string id;       // the summary message's id
    std::string made;     // when it was made; "" when not known
    bool operator==(const ContextSummary&) const = default;
};

// GET /api/sessions/<id>/context: estimated tokens of what the next turn sends.
struct ChatContext {
    uint8_t compact_at = 80;
    uint64_t limit = 0;
    uint64_t live = 0;
    uint64_t messages = 0;
    std::optional<ContextSummary> summary;  // null without one
    uint64_t used = 0;
    bool operator==(const ChatContext&) const = default;
};

// POST /api/sessions/<id>/compact: the summary message as the messages route answers it.
struct CompactAnswer {
    std::optional<MessageRowEntry> message;  // null when its row is gone again
    bool ok = true;
    bool operator==(const CompactAnswer&) const = default;
};

// GET and POST /api/sessions/<id>/participants
struct ParticipantsAnswer {
    std::vector<std::string> agents;
    std::optional<bool> ok;  // POST only
    bool operator==(const ParticipantsAnswer&) const = default;
};

// GET and POST /api/sessions/<id>/interview
struct InterviewAnswer {
    bool on = false;
    bool operator==(const InterviewAnswer&) const = default;
};

// GET /api/sessions/<id>/messages from the stored rows: {"id","session_id","role","content","model",
// "kind","data","created_at","origin_node"} each, `role` one of the four roles (any other stored text
// reads as "user"), `kind` "text" when none is stored, `data` the stored JSON (null when there is
// none or it is not JSON), `created_at` as stored. The rows' texts are moved into the answer.
std::string message_rows_answer(std::vector<MessageRow> rows);

// GET /api/sessions: {"id","agent","project","title","model":{"provider","model"},"created_at",
// "updated_at"} each, then "shared" and "home", "home_name", "home_online" where they apply; the
// listed chats of `facts` in their order, written in one buffer. Made in two steps, as the list is
// kept between requests: chat_list_text writes what comes from the store (taking the facts' rows
// apart), chat_list_answer adds the name and state of each computer that serves a chat (one
// HomeState per ListText::Home, in order). Texts that are not UTF-8 are repaired.
ListText chat_list_text(ListFacts& facts);
struct HomeState {
    std::string name;
    bool online = false;
};
std::string chat_list_answer(const ListText& text, const std::vector<HomeState>& homes);

// A stored time in the answers' form (UTC, ending in "Z", as few fraction digits as the value
// needs), changed in place. A text in the store's own form ("+00:00", as few digits as needed) only
// changes its ending; any other (a peer's "Z", another offset, padded fractions) is read and written
// again, and one that is no date-time reads as the current time.
void to_answer_time(std::string& stored);

// What a move to the trash answers: {"id","ok","summary"}; `id` (the trash item's) is left out
// where the route does not give it.
struct TrashedAnswer {
    std::optional<std::string> id;
    bool ok = true;
    std::string summary;
    bool operator==(const TrashedAnswer&) const = default;
};

// A saved setting that has an id: {"id","ok"}.
struct SavedAnswer {
    std::string id;
    bool ok = true;
    bool operator==(const SavedAnswer&) const = default;
};

// A test that could not pass, in words for the person: {"detail","error","ok":false}; `detail`
// (the service's own text) left out when there is none.
struct RefusedAnswer {
    std::optional<std::string> detail;
    std::string error;
    bool ok = false;
    bool operator==(const RefusedAnswer&) const = default;
};

// A model service's test that passed: the names of the models it offers.
struct TestedModels {
    std::vector<std::string> models;
    bool ok = true;
    bool operator==(const TestedModels&) const = default;
};

// GET /api/mcp/:id/tools: {"server","name","description"} each.
nlohmann::ordered_json mcp_tools_json(const std::vector<McpToolEntry>& tools);

// GET /api/triggers: every automation straight, in the order given.
nlohmann::ordered_json triggers_json(const std::vector<TriggerConfig>& triggers);

}  // namespace corvane
