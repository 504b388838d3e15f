// The agents API: listing, creating, reading and changing agents; their instructions, memory and
// picture, and the person's own picture; deleting an agent into Recently deleted; the team memory.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "server/api/http.hpp"

namespace corvane {

struct EngineState;
struct NodeContext;
struct AgentDelete;
struct AgentSpec;
struct CreateAgent;

// The size both picture uploads take at most.
inline constexpr std::size_t kPictureLimit = 5 * 1024 * 1024;

// Nothing when the name may be used; else the answer to send: 409 naming the agent that already has
// it (with its slug). Throws Error 400 "Give the agent a name." for an empty name. Names compare
// trimmed (Unicode white space) and lower-cased (full Unicode mapping). `own_slug` is the agent
// being renamed. Lists the account's agents: blocking work.
std::optional<http::Response> check_agent_name(const EngineState& state, std::string_view name,
                                               const std::optional<std::string>& own_slug);

// Settles an agent's home before it is written: a default model pinned to a computer
// ("@<node>/<ref>") makes that computer the home and <ref> the default model; otherwise an agent
// without a home gets `own_node_id`.
void settle_agent_home(AgentSpec& spec, const std::string& own_node_id);

// The file extension a picture upload is stored under, by its exact content type; nothing when the
// type is not taken (svg only for agents).
std::optional<std::string> picture_extension(std::string_view content_type, bool svg_allowed);

http::Answer list_agents(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
http::Answer create_agent_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                CreateAgent body, http::Request& request);
http::Answer get_agent(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer update_agent(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, AgentSpec body,
                          http::Request& request);

http::Answer get_agent_prompt(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer set_agent_prompt(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer get_agent_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer add_agent_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer get_agent_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer set_agent_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer get_my_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
http::Answer set_my_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
http::Answer delete_my_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);

http::Answer agent_delete_plan_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request);
http::Answer delete_agent(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, AgentDelete body,
                          http::Request& request);

http::Answer get_team_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer add_team_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);

}  // namespace corvane
