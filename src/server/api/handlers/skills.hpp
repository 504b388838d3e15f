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
struct EngineState;
struct ImportFolder;
struct SkillFromChat;
struct SkillSave;

// An agent's tools after a skill save: every "skill:<name>" and "skill:<original>" grant taken out,
// then "skill:<name>" appended when the agent is `granted` and holds neither "*" nor "skill:*".
Texts synced_skill_grants(const Texts& tools, const std::string& name, const std::optional<std::string>& original,
                          bool granted);

http::Answer list_skills(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
http::Answer get_skill(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer save_skill_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SkillSave body,
                              http::Request& request);
http::Answer delete_skill(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
http::Answer import_skills_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 ImportFolder body, http::Request& request);
http::Answer skill_from_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SkillFromChat body,
                             http::Request& request);

}  // namespace corvane
