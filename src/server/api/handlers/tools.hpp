// The tool settings routes: the built-in groups with whether each is set up (GET /api/tools/groups),
// and the configured MCP tool servers: list, add or replace, remove, and a test that connects and
// lists a server's tools (GET, POST /api/mcp, DELETE /api/mcp/:id, GET /api/mcp/:id/tools); and
// whether the web tools may reach this computer and its local network (GET, POST /api/tools/web-reach).
//
// A change is made to a copy of the configuration and put in force only once config.toml holds it;
// the settings are then reloaded, which starts the tool servers afresh.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "server/api/http.hpp"
#include "server/api/records/node_answers.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct UpsertMcp;
struct WebReachSetting;
struct BuiltinContext;
class BlobsMeasures;

// What the readiness of the built-in groups is worked out from.
struct GroupReadiness {
    bool files = false;
    bool media = false;
    bool phone = false;
    bool email = false;
};

// Files: a shared folder; phone: switched on, with a secret, a number and an answering agent; e-mail:
// an enabled account; media: pictures made in the cloud or on another computer, or a picture model
// with bytes on disk. Reads the media model's files: blocking work.
GroupReadiness builtin_group_readiness(const AppConfig& config, const AppPaths& paths, BlobsMeasures& measures);

// The tool groups answer (node_answers.hpp), the ten groups always listed, "email" right after "phone".
ToolGroupsAnswer tool_groups(const GroupReadiness& ready, const BuiltinContext& context,
                             const std::map<std::string, McpServerConfig>& servers);

http::Answer get_tool_groups(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer get_mcp_servers(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer save_mcp_server(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, UpsertMcp body,
                             http::Request& request);
http::Answer delete_mcp_server(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer get_web_reach(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
http::Answer save_web_reach(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                            WebReachSetting body, http::Request& request);
http::Answer get_mcp_server_tools(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  http::Request& request);

}  // namespace corvane
