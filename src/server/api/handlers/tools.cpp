/*
 * Answers the tool settings routes from two shared states of the engine: the configuration, read
 * under a guard, and the tool state, taken as a shared snapshot. Readers copy or render what they
 * need and let the guard go before slow work starts. Changes travel as functions to
 * change_engine_config, which applies them under the settings writer and rebuilds the tool state.
 * The groups answer joins both sides: readiness measured from a configuration copy on the blocking
 * pool, then the groups and servers of the current tool state.
 */
#include "server/api/handlers/tools.hpp"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/media_choice.hpp"
#include "core/runtime/model_files.hpp"
#include "core/record/json_body.hpp"
#include "core/tools/builtin_defs.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_servers.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/api/records/node_records.hpp"
#include "server/api/records/settings_lists.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

// Gives a group's text whether or not the group is ready; tool_groups sends it beside the ready
// flag, which decides if it applies. These four names must match those in group_ready: a group
// added there but not here would show as not ready with no reason.
const char* missing_text(const std::string& group) {
    if (group == "files") return "No folder shared";
    if (group == "media") return "No model downloaded";
    if (group == "phone") return "Not set up";
    if (group == "email") return "No account added";
    return "";
}

// A group not named here needs no set-up and counts as ready, so a new group that does need some
// must get its own line and its own field in GroupReadiness.
bool group_ready(const GroupReadiness& ready, const std::string& group) {
    if (group == "files") return ready.files;
    if (group == "media") return ready.media;
    if (group == "phone") return ready.phone;
    if (group == "email") return ready.email;
    return true;
}

// Changes a copy of the running configuration's MCP servers, saves it and puts it in force with the
// settings rebuilt, under the settings writer (change_engine_config). A failed save changes nothing;
// a failed rebuild leaves the saved change in force. Both are the route's failures (400 with their text).
asio::awaitable<void> change_mcp_servers(std::shared_ptr<NodeContext> node,
                                         std::function<void(std::map<std::string, McpServerConfig>&)> change,
                                         SecretPlan secrets = {}) {
    // The state is looked up here because neither caller has one to pass: the delete route
    // receives no engine and the save route leaves its own unnamed.
    auto state = current_engine_state(node->handle);
    auto whole = [change = std::move(change)](AppConfig& config) {
        change(config.mcp);
        // Counts as a change even when the map ends up the same, for example after erasing an id
        // that was not there.
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(secrets), std::move(whole), true);
    co_await std::move(step);
}

// Copies the shared pointer under the read guard and drops the guard on return. The caller then
// keeps one whole tool state alive through its own awaits, even if a rebuild puts another in force
// meanwhile.
asio::awaitable<std::shared_ptr<const ToolState>> current_tool_state(EngineState& state) {
    auto guard = co_await state.tool_state.read();
    co_return *guard;
}

}  // namespace

GroupReadiness builtin_group_readiness(const AppConfig& config, const AppPaths& paths, BlobsMeasures& measures) {
    GroupReadiness ready;
    ready.files = !config.tools.roots.empty();
    const PhoneConfig& phone = config.phone;
    ready.phone = phone.enabled && phone.api_secret && !phone.numbers.empty() && phone.agent;
    // With no accounts any_of gives false, the same as when every account is switched off.
    ready.email = std::any_of(config.email.begin(), config.email.end(), [](const auto& e) { return e.second.enabled; });
    const MediaConfig& media = config.media;
    auto elsewhere = media.on.find("image");
    // The checks run cheapest first: the model's files are measured only when neither the cloud
    // nor another computer makes the pictures. An "image" entry with an empty value counts as
    // none, and so does a chosen model with 0 bytes on disk. Example: the entry is empty, the
    // cloud is off and the model measures 0, so media is not ready.
    ready.media = media_uses_cloud(media, "image") || (elsewhere != media.on.end() && !elsewhere->second.empty()) ||
                  (media.image_model && media_model_bytes(paths, *media.image_model, measures) != 0);
    return ready;
}

ToolGroupsAnswer tool_groups(const GroupReadiness& ready, const BuiltinContext& context,
                             const std::map<std::string, McpServerConfig>& servers) {
    std::vector<std::string> groups = available_builtin_groups(context);
    if (std::find(groups.begin(), groups.end(), "email") == groups.end()) {
        auto phone = std::find(groups.begin(), groups.end(), "phone");
        // Inserts before the element after "phone": files, phone, media becomes files, phone,
        // email, media. Without "phone" it goes last; the check is needed because stepping past
        // end() is undefined.
        groups.insert(phone == groups.end() ? groups.end() : phone + 1, "email");
    }
    ToolGroupsAnswer answer;
    for (const std::string& group : groups) {
        BuiltinToolGroup entry{group, missing_text(group), group_ready(ready, group), {}};
        for (const ToolDef& def : builtin_tool_group(context, group))
            entry.tools.push_back(ToolGroupTool{def.description, def.name});
        answer.builtin.push_back(std::move(entry));
    }
    // Disabled servers are left out here, while get_mcp_servers lists them too. The ids come in
    // the map's sorted order.
    for (const auto& [id, server] : servers)
        if (server.enabled) answer.mcp.push_back(id);
    return answer;
}

http::Answer get_tool_groups(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    // A full copy, so the read guard is gone before the job starts: measuring files under it would
    // keep the settings writer waiting on the disk.
    AppConfig config;
    {
        auto guard = co_await state->config.read();
        config = *guard;
    }
    auto job = [config = std::move(config), paths = state->app_paths, measures = state->blobs_measures] {
        return builtin_group_readiness(config, paths, *measures);
    };
    const GroupReadiness ready = co_await run_blocking(*node->blocking, std::move(job));
    // This pointer must live until the answer is built, since the built-in context and the server
    // map are passed on by reference from inside it.
    auto tools = co_await current_tool_state(*state);
    co_return http::json_response(record_to_json(tool_groups(ready, *tools->builtin, tools->mcp_hub->servers)));
}

http::Answer get_mcp_servers(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    nlohmann::json list = nlohmann::json::array();
    {
        // The guard covers the whole loop because id and server are references into the
        // configuration; list owns its items by the time the guard ends.
        auto config = co_await state->config.read();
        for (const auto& [id, server] : config->mcp) list.push_back(tool_server_item(id, server));
    }
    co_return http::json_response(list);
}

http::Answer save_mcp_server(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, UpsertMcp body,
                             http::Request&) {
    // The slug, not the text as typed, is the key for the secrets, the map and the answer. Text
    // that leaves an empty slug is refused before anything is planned or changed.
    std::string id = slugify(body.id);
    if (id.empty()) throw Error("server id is empty", 400);
    McpServerConfig config = std::move(body.config);
    SecretPlan plan;
    // Must come before config is moved into the lambda below, which would leave nothing here to
    // take secrets from.
    take_mcp_secrets(plan, id, config);
    // The secrets are filed with config.toml as one unit: a failed save files none.
    auto change = [id, config = std::move(config)](std::map<std::string, McpServerConfig>& servers) {
        // Adds the server or replaces the one with this id whole; no field of the earlier entry is
        // merged in. Two typed ids with the same slug therefore share one entry.
        servers[id] = config;
    };
    co_await change_mcp_servers(node, std::move(change), std::move(plan));
    co_return http::json_response(record_to_json(SavedAnswer{id}));
}

http::Answer delete_mcp_server(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto change = [id = std::string(request.param("id"))](std::map<std::string, McpServerConfig>& servers) {
        // Erasing an id that is not there does nothing, so deleting the same server twice is no
        // error.
        servers.erase(id);
    };
    co_await change_mcp_servers(node, std::move(change));
    co_return http::ok_response();
}

http::Answer get_mcp_server_tools(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                  http::Request& request) {
    const std::string id(request.param("id"));
    auto tools = co_await current_tool_state(*state);
    // An own reference to the hub, passed to the connection step, which may take long enough for a
    // settings rebuild to replace the tool state.
    std::shared_ptr<McpHub> hub = tools->mcp_hub;
    auto connect = connect_mcp_server(hub, id, *node->blocking);
    // Awaited outside the try below, so a failed connection keeps its own error; only a failed
    // listing is reworded with the server's id.
    std::shared_ptr<McpConnection> connection = co_await std::move(connect);
    std::vector<McpTool> listed;
    try {
        listed = co_await connection->list_tools();
    } catch (const std::exception& e) {
        // The connection stays cached: a server that failed one listing may answer the next.
        throw Error(mcp_list_tools_error(id, e.what()).what(), 400);
    }
    std::vector<McpToolEntry> entries;
    entries.reserve(listed.size());
    // Each entry repeats the server's id, and a tool without a description gets an empty one. The
    // name is moved out, so listed is spent after this loop.
    for (McpTool& tool : listed) entries.push_back(McpToolEntry{id, std::move(tool.name), tool.description.value_or("")});
    co_return http::json_response(nlohmann::json(mcp_tools_json(entries)));
}

http::Answer get_web_reach(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    WebReachSetting answer;
    {
        auto config = co_await state->config.read();
        answer.web_local = config->tools.web_local;
    }
    co_return http::json_response(record_to_json(answer));
}

// Saved to config.toml and put in force with the tool state rebuilt, so the next fetch of a web tool
// goes through a client that reaches what the setting now allows.
http::Answer save_web_reach(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                            WebReachSetting body, http::Request&) {
    auto change = [on = body.web_local](AppConfig& config) {
        // False says nothing changed, so posting the present value does not restart the tool
        // servers. The comparison sits inside the change so that it is made against the
        // configuration being changed, not against an earlier read.
        if (config.tools.web_local == on) return false;
        config.tools.web_local = on;
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(change), true);
    co_await std::move(step);
    co_return http::ok_response();
}

// The routes of this area.
void add_tools_routes(NodeRoutes& routes) {
    routes.get("/api/tools/groups", get_tool_groups);
    routes.get("/api/tools/web-reach", get_web_reach);
    routes.post<WebReachSetting>("/api/tools/web-reach", save_web_reach, fails_400);
    routes.get("/api/mcp", get_mcp_servers);
    routes.post<UpsertMcp>("/api/mcp", save_mcp_server, fails_400);
    routes.del("/api/mcp/:id", delete_mcp_server, fails_400);
    routes.get("/api/mcp/:id/tools", get_mcp_server_tools, fails_400);
}

}  // namespace corvane
