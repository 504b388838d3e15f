// Answer records of the chat, tool-server and automation routes. Written "straight" (an
// ordered_json, members in declared order) or "as a value" (a json, every object's members sorted
// by name), as each route's answer takes them. Agents, projects and team-folder imports write
// themselves (agents.hpp, projects.hpp, import_team.hpp).
#pragma once
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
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

// GET /api/sessions/<id>/messages from the stored rows: {"id","session_id","role","content","model",
// "kind","data","created_at","origin_node"} each, `role` one of the four roles (any other stored text
// reads as "user"), `kind` "text" when none is stored, `data` the stored JSON (null when there is
// none or it is not JSON), `created_at` as stored.
std::string message_rows_answer(const std::vector<MessageRow>& rows);

// One chat of GET /api/sessions, with what the route adds.
struct ChatListEntry {
    const Session* chat = nullptr;
    const std::string* shared = nullptr;  // shared_of.<id>, when it holds a value
    const std::string* home = nullptr;    // the other computer that serves it
    std::string home_name;
    bool home_online = false;
};

// GET /api/sessions: {"id","agent","project","title","model":{"provider","model"},"created_at",
// "updated_at"} each, then "shared" and "home", "home_name", "home_online" where they apply.
std::string chat_list_answer(const std::vector<ChatListEntry>& entries);

// GET /api/mcp/:id/tools: {"server","name","description"} each.
nlohmann::ordered_json mcp_tools_json(const std::vector<McpToolEntry>& tools);

// GET /api/mcp: [{"config": <the server's settings as a value>, "id": <id>}] in ascending order of
// id; a server without a label has no "label" member.
nlohmann::json mcp_servers_json(const std::map<std::string, McpServerConfig>& servers);

// GET /api/triggers: every automation straight, in the order given.
nlohmann::ordered_json triggers_json(const std::vector<TriggerConfig>& triggers);

}  // namespace corvane
