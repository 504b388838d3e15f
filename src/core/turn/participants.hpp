// A chat's participants: the agents the person invited into a chat besides the chat's own agent,
// kept in sessions/<chat id>/participants.json as a compact JSON array of slugs (an older form under
// "participants.<chat id>" of the chat store is moved into the file at the first read), and the
// list of agents a turn sees. Plain blocking file and store work: run it on the blocking pool.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/paths.hpp"
#include "core/team/agents.hpp"

namespace corvane {

struct EngineState;

// One agent of the turn's chat.
struct TurnParticipant {
    std::string slug;
    std::string name;
    std::string role;
    bool operator==(const TurnParticipant&) const = default;
};

// sessions/<chat id>/participants.json; nothing for a chat id that names no folder.
std::optional<std::filesystem::path> participants_file(const std::filesystem::path& account_dir,
                                                       std::string_view chat_id);

// The chat's invited agents; empty when the file and the older form hold no readable list. Never
// throws.
std::vector<std::string> load_participants(const EngineState& engine, const std::string& chat_id);

// Writes the list (through a temporary file of its own) and raises the change stamp. Throws the file
// system's text; the old file stays then.
void save_participants(const EngineState& engine, const std::string& chat_id, const std::vector<std::string>& slugs);

// Sets the chat's participants to the requested agents, in order, leaving out the chat's own agent
// and repeats. Throws "That chat was not found.", the loading error of an agent (nothing written
// then) or the writing error.
void load_chat_and_agent(const EngineState& engine, const std::string& chat_id, const std::vector<std::string>& slugs);

// The chat's own agent, then its invited agents, each that loads; a slug that fails to load is left
// out. An agent already loaded (`known`) is not read again.
std::vector<TurnParticipant> turn_participants(const AppPaths& paths, const std::string& own_slug,
                                               const std::vector<std::string>& invited,
                                               const AgentEntry* known = nullptr);

// Slug to name, for every participant.
std::map<std::string, std::string> participant_names(const std::vector<TurnParticipant>& participants);

// "<name> (<role>)", or the name alone when the role is empty.
std::string participant_label(std::string_view name, std::string_view role);

}  // namespace corvane
