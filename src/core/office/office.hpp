// The VR office link's shared state of one engine state (the office's files folder as the office
// reported it, the line state of each agent, the office actions queued per chat), the five office
// tools as the model sees them, and the small rules a call of one of them relies on: which screen is
// meant, in which folders an office file may lie and which file, as a path inside the office's files
// folder, is meant.
//
// Each member of OfficeState has its own mutex, held only to copy, insert or remove, never across a
// wait. Nothing of it is stored.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

class ChatStore;
struct ToolDef;  // core/providers/provider.hpp

// One agent's line to the office.
struct LineState {
    std::string name;    // the agent's office name
    std::string state;   // "online", "answering", "unreachable" or "refused"
    std::string detail;  // a sentence for the person
    std::string since;   // RFC 3339, UTC, "+00:00"
    bool operator==(const LineState&) const = default;
};

struct OfficeState {
    OfficeState();
    ~OfficeState();

    std::mutex files_root_mutex;
    std::optional<std::string> files_root;  // none until the office reported one

    std::mutex lines_mutex;
    std::map<std::string, LineState> lines;  // by agent slug

    std::mutex pending_mutex;
    struct Pending;                    // office actions by chat id (office.cpp)
    std::unique_ptr<Pending> pending;  // never null
};

// Records an agent's line state; the same state and detail again leave the entry (and `since`) alone.
void set_line_state(OfficeState& office, const std::string& slug, const std::string& name, const std::string& state,
                    const std::string& detail);

// Appends an action to the chat's queue.
void queue_office_action(OfficeState& office, const std::string& chat_id, nlohmann::json action);
// Takes the chat's queued actions out, in the order they were queued.
std::vector<nlohmann::json> take_office_actions(OfficeState& office, const std::string& chat_id);

// The five tools in the order hand, play, show_file, show_desktop, stop.
std::vector<ToolDef> office_tool_definitions();

// "theater" when the "screen" member, in lower case, is "theater" or "theatre"; else "projector".
std::string office_screen_arg(const nlohmann::json& input);

// The folders an office file may lie in: the office's files folder ("~" expanded) first, then each
// of `agent_folders` (the folders the calling agent was given, never every shared folder) named
// like it, or holding a folder of that name. Empty while the office has not reported its folder.
std::vector<std::string> office_file_roots(OfficeState& office, const std::vector<std::string>& agent_folders);

// The path inside the office's files folder that a call's "file" text names, with "/" between its
// parts. Throws "say which file", "<file> is outside the office's files folder, which is all the
// office can show", "the path cannot leave the office's files folder" or "there is no file at <path>
// in the office's files folder; find it with the file tools first".
std::string office_file_path(std::string_view file, const std::vector<std::string>& roots);

// Whether the chat is its agent's VR Office chat ("office_sid:<chat id>" holds a value); a store
// failure counts as no. Blocking (a store call).
bool is_office_chat(const ChatStore& store, const std::string& chat_id);

}  // namespace corvane
