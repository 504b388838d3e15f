// The system prompt and the tool list of a turn, built once before the first request and sent with
// every request of the turn; nothing of either is stored or cached. The tool list starts from what
// the agent's grants allow and gains or loses tools by the phone settings, the kind of chat (a VR
// Office chat gets a small fixed set) and the model (one that cannot use tools gets none). The
// prompt is the agent's own instructions followed by sections added only when they apply; every
// section begins with two line breaks and a level-one heading.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/providers/provider.hpp"
#include "core/store/store_records.hpp"
#include "core/team/agents.hpp"
#include "core/team/skills.hpp"
#include "core/turn/participants.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;
struct ToolState;

struct TurnTools {
    std::vector<ToolDef> tools;       // the tools of every request of the turn
    std::vector<std::string> notes;   // one per granted tool server that could not be reached
    bool office = false;              // the chat is the agent's VR Office chat
    bool tools_dropped = false;       // the model cannot use tools and the list built for it was not empty
    bool desktop_granted = false;     // the grants give all tools or the desktop family
};

// Builds the turn's tool list for a chat that is (`office`) or is not the agent's VR Office chat;
// `has_skills` as build_tool_catalogue takes it. Cannot fail: a lookup that fails counts as a no.
boost::asio::awaitable<TurnTools> turn_tool_list(std::shared_ptr<EngineState> engine, BlockingPool& blocking,
                                                 std::shared_ptr<const ToolState> tool_state, const AgentEntry& agent,
                                                 bool office, ProviderPtr provider, std::string model,
                                                 std::optional<bool> has_skills = std::nullopt);

// Keeps, in order, only the clock, the skill loader and the three file-reading tools.
void retain_office_base_tools(std::vector<ToolDef>& tools);

// The prompt base: the agent's instructions and memory, the team memory, the chat's project, the
// agent's skills and the tool notes. Blocking (reads files).
std::string project_prompt_section(const EngineState& engine, const AgentEntry& agent, const Session& chat,
                                   const std::vector<std::string>& notes);
// Its two parts: what the files give (blocking), and the tool notes, which come last. `skills` are
// the agent's skills when the caller has listed them already.
std::string prompt_base_files(const EngineState& engine, const AgentEntry& agent, const Session& chat);
std::string prompt_base_files(const EngineState& engine, const AgentEntry& agent, const Session& chat,
                              const std::vector<SkillEntry>& skills);
std::string tool_notes_section(const std::vector<std::string>& notes);

// The whole system prompt from the base and the turn's facts.
std::string turn_system_prompt(const std::string& base, const std::optional<std::string>& summary,
                               const std::vector<TurnParticipant>& participants, const std::string& agent_name,
                               bool office, bool interview, const std::vector<ToolDef>& tools);

}  // namespace corvane
