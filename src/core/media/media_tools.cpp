/*
 * Offers media tools to an agent and carries out their calls. run_media_tool passes a call to
 * make_for_call, which copies the settings and picks a maker by tool name: a ComfyUI workflow,
 * make_media, or the image API. make_media is chosen only while no ComfyUI address is set. The
 * finished files then go to store_files, which saves them to the chat and builds the markdown
 * answer. Disk work inside the coroutines runs on the blocking pool, and errors travel up as
 * exceptions whose text becomes the tool's answer.
 */
#include "core/media/media_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/cloud_answers.hpp"
#include "core/media/cloud_images.hpp"
#include "core/media/comfy.hpp"
#include "core/media/making.hpp"
#include "core/media/media_choice.hpp"
#include "core/record/members.hpp"
#include "core/team/agents.hpp"
#include "core/tools/agent_folders.hpp"
#include "core/tools/tool_state.hpp"
#include "core/chat_files/chat_files.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr size_t kMostPictures = 4;
constexpr const char* kDone = "Done. Show the user exactly this markdown so they see the result:\n";

// An address that is present but empty counts as not set, so clearing the field turns ComfyUI off.
bool comfy_set(const MediaConfig& media) { return media.comfy_url && !media.comfy_url->empty(); }

bool has_workflow(const std::vector<WorkflowInfo>& workflows, std::string_view name) {
    for (const WorkflowInfo& w : workflows)
        if (w.name == name) return true;
    return false;
}

json schema(json properties, std::vector<std::string> required) {
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The name here must stay equal to the string make_for_call compares with; the same holds for the
// three other tools. A name that differs ends in "unknown media tool".
ToolDef image_tool() {
    return ToolDef{
        "builtin__media__image",
        "Make a picture from words, or change pictures the person gave: pass their file names (attached to this chat) "
        "or full paths (in your folders) as pictures, and say in the prompt what to change. Returns a link the user "
        "sees inline.",
        schema({{"prompt", {{"type", "string"}, {"description", "What to make, or what to change in the given pictures."}}},
                {"pictures",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Pictures to start from or combine: chat file names or full paths in your folders. "
                                  "Leave out to make a new picture."}}},
                {"strength",
                 {{"type", "number"},
                  {"description", "For models that redraw a picture: 0.2 keeps it close, 0.9 changes it a lot. "
                                  "Default 0.6."}}},
                {"negative", {{"type", "string"}}},
                {"width", {{"type", "integer"}}},
                {"height", {{"type", "integer"}}}},
               {"prompt"})};
}

ToolDef music_tool() {
    return ToolDef{"builtin__media__music",
                   "Generate a music track from a description: genre, mood, instruments, tempo; optional lyrics with "
                   "[verse]/[chorus] markers. Returns an audio file link.",
                   schema({{"tags", {{"type", "string"}, {"description", "style description"}}},
                           {"lyrics", {{"type", "string"}}},
                           {"seconds", {{"type", "integer"}, {"description", "length, 5-120"}}}},
                          {"tags"})};
}

ToolDef video_tool() {
    return ToolDef{"builtin__media__video", "Generate a short video clip from a text prompt (slow: minutes).",
                   schema({{"prompt", {{"type", "string"}}}, {"negative", {{"type", "string"}}}}, {"prompt"})};
}

// Workflow names and inputs go into the description text because the schema leaves "inputs" an
// open object, so this list is how the model learns what to pass. Two workflows read like
// "portrait (inputs: prompt, width); song (inputs: tags) — a short tune".
ToolDef run_tool(const std::vector<WorkflowInfo>& workflows) {
    std::string listed;
    for (const WorkflowInfo& w : workflows) {
        if (!listed.empty()) listed += "; ";
        listed += fmt::format("{} (inputs: {})", w.name, fmt::join(w.placeholders, ", "));
        if (!w.description.empty()) listed += " — " + w.description;
    }
    return ToolDef{"builtin__media__run", "Run any installed ComfyUI workflow by name with its inputs. Available: " + listed,
                   schema({{"workflow", {{"type", "string"}}}, {"inputs", {{"type", "object"}}}}, {"workflow"})};
}

// What a call works from, copied under the read side of the configuration lock.
struct Copied {
    MediaConfig media;
    // The shared folders as configured; picture_folders expands them before use.
    std::vector<std::string> roots;
    std::shared_ptr<HttpClient> client;  // the state's
};

// The read guard ends with this coroutine, so the configuration is not locked while a job runs,
// which can take minutes. A settings change during a job does not touch the copied media settings
// and folders.
asio::awaitable<Copied> copy_settings(const std::shared_ptr<EngineState>& state) {
    auto config = co_await state->config.read();
    co_return Copied{config->media, config->tools.roots, state->http_client};
}

// The arguments make_media gets: the call's own, less what only the checks above may set.
json maker_params(json args) {
    // Erasing a key that is absent does nothing, but erase throws on a value that is not an
    // object; run_media_tool makes sure args is one. "pictures" goes too, since the checked paths
    // travel under "images".
    for (const char* dropped : {"pictures", "images", "pictures_b64", "model", "fp16_variant"}) args.erase(dropped);
    return args;
}

// The folders pictures may come from: the agent's (narrowing the shared ones), or all shared folders
// when the chat or its agent cannot be read. Blocking.
std::vector<std::string> picture_folders(const EngineState& state, const std::vector<std::string>& roots,
                                         const std::string& chat_id) {
    // The agent's folders are worked out from the same context fields on each call, so a changed
    // agent or folder setting counts from the next call on.
    BuiltinContext context;
    context.roots = expand_tool_roots(roots);
    context.account_dir = state.app_paths.account_dir;
    context.data_dir = state.app_paths.data_dir;
    AgentSpec agent;
    // A chat that is not found does not throw; it leaves the default agent, the same outcome as
    // the catch below.
    try {
        if (std::optional<Session> chat = state.chat_store.get_session(chat_id))
            agent = load_agent(state.app_paths, chat->agent).spec;
    } catch (const std::exception&) {
        // a chat or agent that cannot be read gives only the tool roots
        agent = AgentSpec{};
    }
    return agent_folders(context, agent);
}

// Stores the files and answers the markdown. Blocking.
std::string store_files(const AppPaths& paths, const std::string& chat_id, const std::vector<MediaFile>& files) {
    std::vector<std::string> lines;
    for (const MediaFile& file : files) {
        // The try sits inside the loop so that one file that cannot be saved becomes a line of
        // text while the others are still stored and linked. Such a partial result is not flagged
        // as an error.
        try {
            // The link uses stored.name and not file.name, because the name in the chat folder may
            // differ from the one the maker gave.
            const AttachmentInfo stored = save_new_chat_file(paths, chat_id, file.name, file.bytes);
            lines.push_back(media_file_lines(chat_id, stored.name, file.mime));
        } catch (const std::exception& e) {
            lines.push_back(fmt::format("(could not save {}: {})", file.name, e.what()));
        }
    }
    return kDone + fmt::format("{}", fmt::join(lines, "\n"));
}

// copied and paths are references, so the caller must await this at once and keep both in its own
// frame, as make_for_call does.
asio::awaitable<std::vector<MediaFile>> run_workflow(const Copied& copied, const AppPaths& paths, BlockingPool& blocking,
                                                     std::string workflow, json inputs) {
    co_return co_await run_comfy_workflow(copied.client, copied.media, paths, std::move(workflow), std::move(inputs), blocking);
}

// chat_id and name refer to strings in run_media_tool's frame, which stays alive while it awaits
// this coroutine. state is held by value, so it lives at least as long as the job.
asio::awaitable<std::vector<MediaFile>> make_for_call(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                      const std::string& chat_id, const std::string& name, json args) {
    const Copied copied = co_await copy_settings(state);
    const AppPaths paths = state->app_paths;
    const bool comfy = comfy_set(copied.media);
    if (name == "builtin__media__run") {
        std::string workflow = member_text(args, "workflow");
        const json* inputs = json_member(args, "inputs");
        // Inputs that are missing or not an object are passed on as JSON null, so a text or a list
        // never reaches the workflow as its inputs.
        json given = inputs && inputs->is_object() ? *inputs : json();
        co_return co_await run_workflow(copied, paths, blocking, std::move(workflow), std::move(given));
    }
    if (name == "builtin__media__image") {
        auto image_json = [paths] {
            std::error_code ec;
            // The error_code form gives false when the folder cannot be read, so a disk error
            // counts as no image workflow and does not fail the call.
            return fs::exists(workflows_dir(paths) / "image.json", ec);
        };
        bool image_workflow = false;
        // The disk is looked at only with ComfyUI set, since without it the workflow could not run
        // anyway.
        if (comfy) image_workflow = co_await run_blocking(blocking, std::move(image_json));
        if (image_workflow)
            co_return co_await run_workflow(copied, paths, blocking, "image", std::move(args));
        if (media_kind_chosen(copied.media, "image") && !comfy) {
            json params = maker_params(args);
            // The names are read from args because maker_params has already removed them from
            // params.
            if (const json* pictures = json_member(args, "pictures"); pictures && pictures->is_array()) {
                // The closure owns copies of all it needs, as it runs on another thread. An Error
                // thrown by checked_pictures comes back through the co_await and ends the call
                // before anything is made.
                auto check = [state, roots = copied.roots, chat_id, pictures = *pictures] {
                    const std::vector<std::string> folders = picture_folders(*state, roots, chat_id);
                    return checked_pictures(pictures, state->app_paths, chat_id, folders);
                };
                std::vector<std::string> kept = co_await run_blocking(blocking, std::move(check));
                // With no usable picture the key stays absent and is not set to an empty list, so
                // the call is one for a new picture.
                if (!kept.empty()) params["images"] = std::move(kept);
            }
            co_return co_await make_media(state, blocking, "image", std::move(params));
        }
        // Secrets are read only on this branch, the one that needs them, and moved into the
        // request.
        Secrets secrets = co_await read_stored_secrets(state, blocking);
        co_return co_await make_image_via_api(copied.client, copied.media, std::move(secrets), member_text(args, "prompt"),
                                              media_size_text(args));
    }
    if (name == "builtin__media__music" || name == "builtin__media__video") {
        // The kind serves twice: as the key of the chosen model and as the name of the workflow to
        // run. A ComfyUI workflow must therefore be called "music" or "video" to answer these
        // tools.
        const std::string kind = name == "builtin__media__music" ? "music" : "video";
        if (media_kind_chosen(copied.media, kind) && !comfy)
            co_return co_await make_media(state, blocking, kind, maker_params(std::move(args)));
        co_return co_await run_workflow(copied, paths, blocking, kind, std::move(args));
    }
    throw Error("unknown media tool");
}

}  // namespace

bool media_set_up(const MediaConfig& media) {
    return comfy_set(media) || (media.images_url && !media.images_url->empty()) || media.image_model ||
           media.video_model || media.music_model || !media.on.empty();
}

std::vector<ToolDef> media_tool_definitions(const MediaConfig& media, const std::vector<WorkflowInfo>& workflows) {
    const bool comfy = comfy_set(media);
    // A kind is offered through a workflow of exactly that name, another computer named for it, or
    // a chosen model. With ComfyUI holding only "portrait" and nothing else set, no kind is
    // offered and the list has just the run tool.
    auto offered = [&](std::string_view kind) {
        return (comfy && has_workflow(workflows, kind)) || media_kind_node(media, kind) || media_kind_model(media, kind);
    };
    std::vector<ToolDef> out;
    if (offered("image") || (media.images_url && !media.images_url->empty())) out.push_back(image_tool());
    if (offered("music")) out.push_back(music_tool());
    if (offered("video")) out.push_back(video_tool());
    if (comfy && !workflows.empty()) out.push_back(run_tool(workflows));
    return out;
}

std::vector<ToolDef> media_tool_definitions(const MediaConfig& media, const AppPaths& paths) {
    return media_tool_definitions(media, list_comfy_workflows(paths));
}

std::string media_file_lines(std::string_view chat_id, std::string_view stored_name, std::string_view mime) {
    const std::string url = fmt::format("/api/sessions/{}/files/{}", chat_id, stored_name);
    const std::string link = fmt::format("[{}]({})", stored_name, url);
    // The "!" turns a markdown link into an inline picture: "cat.png" in chat "c1" gives
    // "![cat.png](/api/sessions/c1/files/cat.png)".
    if (mime.starts_with("image/")) return "!" + link;
    if (mime.starts_with("audio/")) return fmt::format("<audio controls src=\"{}\"></audio>\n{}", url, link);
    if (mime.starts_with("video/"))
        return fmt::format("<video controls src=\"{}\" style=\"max-width:100%\"></video>\n{}", url, link);
    return link;
}

// Each name is tried first as a chat attachment and then as a path on disk. Entries that are blank
// or not text are skipped, while a picture that fails a check ends the whole call, so the maker
// never works from part of the list.
std::vector<std::string> checked_pictures(const json& pictures, const AppPaths& paths, std::string_view chat_id,
                                          const std::vector<std::string>& folders) {
    std::vector<std::string> kept;
    if (!pictures.is_array()) return kept;
    const std::optional<fs::path> chat_files = chat_files_dir(paths, chat_id);
    for (const json& element : pictures) {
        if (!element.is_string()) continue;
        const std::string text(trim_whitespace(element.get_ref<const std::string&>()));
        if (text.empty()) continue;
        std::optional<fs::path> picture;
        // Only a text without either kind of slash can name an attachment; anything with a folder
        // part goes to the folder check below.
        if (text.find('/') == std::string::npos && text.find('\\') == std::string::npos && chat_files) {
            const fs::path attached = *chat_files / safe_file_name(text);
            std::error_code ec;
            // symlink_status does not follow links, so a link lying in the chat folder is not a
            // regular file here. It is then treated like any other path and has to pass the folder
            // check.
            if (fs::is_regular_file(fs::symlink_status(attached, ec))) picture = attached;
        }
        if (!picture) {
            std::error_code ec;
            // canonical resolves links and ".." before the folder test, so a link inside an
            // allowed folder that points elsewhere is judged by its target. It also fails when the
            // file does not exist, which gives the message below.
            fs::path real = fs::canonical(expand_home(text), ec);
            if (ec)
                throw Error(fmt::format("The picture {} was not found. Attach it to the chat, or give its full path in "
                                        "one of your folders.",
                                        text));
            bool inside = false;
            for (const std::string& folder : folders)
                if (path_is_within(folder, real)) inside = true;
            // An empty folder list leaves inside false, so every path is refused then.
            if (!inside) throw Error(fmt::format("The picture {} is outside the folders this agent may use.", text));
            picture = std::move(real);
        }
        // The test reads the file's first bytes, so a text file renamed to "a.png" is refused.
        if (!sniff_file_head(*picture).starts_with("image/")) throw Error(fmt::format("{} is not a picture.", text));
        // Lossy conversion keeps the text valid UTF-8, which JSON output requires; the path ends
        // up in the "images" parameter.
        kept.push_back(utf8_lossy(picture->string()));
    }
    // The count is taken after the checks, over what was kept: blank entries do not count, and the
    // same picture named twice counts as two. A fifth name that is itself bad reports its own
    // error first.
    if (kept.size() > kMostPictures) throw Error("At most four pictures can be used at once.");
    return kept;
}

asio::awaitable<ToolResult> run_media_tool(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                           std::string chat_id, std::string name, json args) {
    // Makes later member lookups and erasures work on an object whatever the model sent; a missing
    // prompt is then dealt with by the maker.
    if (!args.is_object()) args = json::object();
    try {
        std::vector<MediaFile> files = co_await make_for_call(state, blocking, chat_id, name, std::move(args));
        // The files are moved into the closure and not copied, as they can hold up to 256 MiB
        // together; chat_id and the paths are copied.
        auto store = [paths = state->app_paths, chat_id, files = std::move(files)] {
            return store_files(paths, chat_id, files);
        };
        std::string answer = co_await run_blocking(blocking, std::move(store));
        co_return ToolResult{std::move(answer), false};
    } catch (const std::exception& e) {
        // The message goes to the model word for word, so Error texts in this flow are written as
        // advice it can act on.
        co_return ToolResult{e.what(), true};
    }
}

}  // namespace corvane
