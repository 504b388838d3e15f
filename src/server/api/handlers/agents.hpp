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

http::asio::awaitable<http::Response> list_agents(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> create_agent_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_agent(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> update_agent(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> get_agent_prompt(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_agent_prompt(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_agent_memory(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> add_agent_memory(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_agent_avatar(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_agent_avatar(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_my_avatar(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_my_avatar(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_my_avatar(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> agent_delete_plan_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_agent(std::shared_ptr<NodeContext> node, http::Request& request);

http::asio::awaitable<http::Response> get_team_memory(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> add_team_memory(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
