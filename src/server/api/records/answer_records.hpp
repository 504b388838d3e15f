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

// GET /api/mcp/:id/tools: {"server","name","description"} each.
nlohmann::ordered_json mcp_tools_json(const std::vector<McpToolEntry>& tools);

// GET /api/mcp: [{"config": <the server's settings as a value>, "id": <id>}] in ascending order of
// id; a server without a label has no "label" member.
nlohmann::json mcp_servers_json(const std::map<std::string, McpServerConfig>& servers);

// GET /api/triggers: every automation straight, in the order given.
nlohmann::ordered_json triggers_json(const std::vector<TriggerConfig>& triggers);

}  // namespace corvane
