// The agents' media tools: builtin__media__image, __music, __video and __run (a ComfyUI workflow by
// name). The definitions offered are those the media settings make usable, built anew every turn;
// a call goes to a ComfyUI workflow, to the person's own image API or to make_media, and every
// finished file is stored among the chat's files (never over another one) and linked in the
// markdown the agent is told to show.
//
// What holds:
//  - Input pictures reach the makers only as checked paths ("images"): a plain name of a file
//    attached to the chat, or a path whose real place (links followed) lies inside the agent's
//    folders (core/tools/agent_folders.hpp: its own folders narrow the shared ones), whose first
//    bytes say it is a picture; at most four. A caller's own "images", "pictures_b64", "model" and
//    "fp16_variant" never reach make_media.
//  - A failure is the tool result with the error flag, never a failed turn.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/media/media_file.hpp"
#include "core/media/workflows.hpp"
#include "core/providers/provider.hpp"
#include "core/tools/routing.hpp"

namespace corvane {

class BlockingPool;
struct EngineState;

// Whether the settings set media up at all: ComfyUI or an image API address (not empty), a model
// chosen for a kind, or another computer named for one. The turn offers the tools only then.
bool media_set_up(const MediaConfig& media);

// The tools the settings make usable, in the order image, music, video, run. `workflows` is the
// workflow list, sorted by name.
std::vector<ToolDef> media_tool_definitions(const MediaConfig& media, const std::vector<WorkflowInfo>& workflows);
// The same with the data folder's workflows read (blocking).
std::vector<ToolDef> media_tool_definitions(const MediaConfig& media, const AppPaths& paths);

// The answer's lines of one stored file, chosen by its MIME type: a picture inline, audio and video
// in a player with a link under it, anything else as a link to /api/sessions/<chat>/files/<name>.
std::string media_file_lines(std::string_view chat_id, std::string_view stored_name, std::string_view mime);

// The paths of the input pictures named in "pictures" (blocking): chat files by plain name, else
// paths inside `folders`, each a picture by its first bytes; throws the text for the model at the
// first bad one, and "At most four pictures can be used at once." after more than four.
std::vector<std::string> checked_pictures(const nlohmann::json& pictures, const AppPaths& paths,
                                          std::string_view chat_id, const std::vector<std::string>& folders);

// Carries one call out; never throws.
boost::asio::awaitable<ToolResult> run_media_tool(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                  std::string chat_id, std::string name, nlohmann::json args);

}  // namespace corvane
