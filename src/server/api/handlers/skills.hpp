// The skills API: shared skills listed with the agents that may use them, read, saved with their
// grants, deleted into Recently deleted and imported from a folder; and a chat turned into a skill.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "core/config/records.hpp"
#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// An agent's tools after a skill save: every "skill:<name>" and "skill:<original>" grant taken out,
// then "skill:<name>" appended when the agent is `granted` and holds neither "*" nor "skill:*".
Texts synced_skill_grants(const Texts& tools, const std::string& name, const std::optional<std::string>& original,
                          bool granted);

http::asio::awaitable<http::Response> list_skills(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> get_skill(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> save_skill_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> delete_skill(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> import_skills_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> skill_from_chat(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
