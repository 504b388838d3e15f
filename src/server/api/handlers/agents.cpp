#include "server/api/handlers/agents.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/chat/chat_home.hpp"
#include "core/common/file_kinds.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/config/shared_folders.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/providers/model_ref.hpp"
#include "core/record/json_body.hpp"
#include "core/team/agents.hpp"
#include "core/team/memory.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/answer_records.hpp"
#include "core/record/record_io.hpp"
#include "server/api/records/node_answers.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// A name compared with other agents' names: trimmed (Unicode white space) and lower-cased (full
// Unicode mapping).
std::string normalized_agent_name(std::string_view name) { return utf8_lower(trim_whitespace(name)); }

std::string slug_of(const http::Request& request) { return std::string(request.param("slug")); }

http::Response agent_answer(const AgentEntry& agent) { return http::json_response(agent_entry_to_json(agent)); }

http::Response text_answer(std::string text) { return http::text_response(200, std::move(text)); }

// The check of an agent being made or renamed (`own_slug`) against the others, for create_new_agent
// and save_existing_agent to ask under the agents' lock, so that no other agent takes the name
// between the check and the writing: answers true with the answer to send in `refusal` when another
// agent has the name; throws when the agent would share the data folder.
std::function<bool()> agent_refusal(const EngineState& engine, const AgentSpec& spec,
                                    const std::optional<std::string>& own_slug, std::optional<http::Response>& refusal) {
    return [&engine, &spec, own_slug, &refusal] {
        refusal = check_agent_name(engine, spec.name, own_slug);
        if (!refusal && spec.folders) refuse_data_folder_shares(engine.app_paths.data_dir, *spec.folders);
        return refusal.has_value();
    };
}

// A picture's bytes and its content type; nothing when there is none or it cannot be read.
struct Picture {
    std::string bytes;
    std::string type;
};

std::optional<Picture> read_picture(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    try {
        return Picture{read_file(*path), std::string(mime_for_name(path->filename().string()))};
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable picture is answered as none
    }
}

http::Response picture_answer(std::optional<Picture> picture, std::string_view cache) {
    if (!picture) return http::empty_response(404);
    http::Response r = http::file_response(std::move(picture->bytes), picture->type, false);
    r.headers.set("cache-control", cache);
    return r;
}

// The content type as the picture routes read it: visible ASCII and tabs only, else empty.
std::string content_type_text(const http::Request& request) {
    auto picked = http::pick_headers(request.headers, {"content-type"});
    return picked.empty() ? std::string() : picked.front().second;
}

}  // namespace

std::optional<http::Response> check_agent_name(const EngineState& state, std::string_view name,
                                               const std::optional<std::string>& own_slug) {
    const std::string wanted = normalized_agent_name(name);
    if (wanted.empty()) throw Error("Give the agent a name.", 400);
    std::vector<AgentEntry> agents;
    try {
        agents = scan_agents(state.app_paths);
    } catch (const std::exception& e) {
        // A name cannot be checked against agents that cannot be listed; the name is let through.
        spdlog::warn("checking an agent name: {}", e.what());
        return std::nullopt;
    }
    for (const auto& agent : agents) {
        if (normalized_agent_name(agent.spec.name) != wanted) continue;
        if (own_slug && *own_slug == agent.slug) continue;
        std::string stored(trim_whitespace(agent.spec.name));
        std::string text = "You already have an agent named \u201c" + stored + "\u201d. Choose a different name, or edit " +
                           stored + " instead.";
        return http::json_response(409, record_to_json(NameTakenAnswer{std::move(text), agent.slug}));
    }
    return std::nullopt;
}

void settle_agent_home(AgentSpec& spec, const std::string& own_node_id) {
    if (spec.default_model)
        if (auto pinned = split_pinned_model_ref(*spec.default_model)) {
            spec.home = pinned->node_id;
            spec.default_model = pinned->rest;
            return;
        }
    if (!spec.home) spec.home = own_node_id;
}

std::optional<std::string> picture_extension(std::string_view content_type, bool svg_allowed) {
    if (content_type == "image/png") return "png";
    if (content_type == "image/jpeg") return "jpg";
    if (content_type == "image/webp") return "webp";
    if (content_type == "image/svg+xml" && svg_allowed) return "svg";
    return std::nullopt;
}

// ---- agents ---------------------------------------------------------------------------------------

http::Answer list_agents(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto job = [engine] {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const AgentEntry& agent : scan_agents(engine->app_paths)) out.push_back(agent_entry_to_json(agent));
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer create_agent_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                CreateAgent body, http::Request&) {
    settle_agent_home(body.spec, (co_await node_settings(*engine)).id);
    // Asked for before the agent is written, so also when writing fails.
    sync_after_change(node);
    // The name is checked, and the short name settled and refused when an agent has it, in the same
    // step as the writing: of two agents made at once with one name, the second is refused.
    auto create = [engine, body] {
        std::optional<http::Response> refusal;
        std::optional<AgentEntry> made = create_new_agent(engine->app_paths, body.slug, body.spec, body.prompt,
                                                          agent_refusal(*engine, body.spec, std::nullopt, refusal));
        return made ? agent_answer(*made) : std::move(*refusal);
    };
    co_return co_await run_blocking(*node->blocking, std::move(create));
}

http::Answer get_agent(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request) {
    auto job = [engine, slug = slug_of(request)] { return load_agent(engine->app_paths, slug); };
    co_return agent_answer(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer update_agent(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, AgentSpec spec,
                          http::Request& request) {
    const std::string slug = slugify(slug_of(request));
    if (!spec.home) {
        auto current_home = [engine, slug]() -> OptText {
            // An agent that does not load has no home to keep.
            auto agent = agent_if_loads(engine->app_paths, slug);
            return agent ? agent->spec.home : std::nullopt;
        };
        spec.home = co_await run_blocking(*node->blocking, std::move(current_home));
    }
    settle_agent_home(spec, (co_await node_settings(*engine)).id);
    // The name is checked in the same step as the writing: of two agents renamed at once to one name,
    // the second is refused. A save only changes an agent: one deleted meanwhile (its folder moved to
    // Recently deleted) is not made again empty beside the one that can be restored.
    auto write = [engine, slug, spec] {
        std::optional<http::Response> refusal;
        std::optional<AgentEntry> saved =
            save_existing_agent(engine->app_paths, slug, spec, agent_refusal(*engine, spec, slug, refusal));
        if (refusal) return std::move(*refusal);
        if (!saved) throw Error(fmt::format("{} was deleted, so it cannot be saved.", trim_whitespace(spec.name)), 404);
        return agent_answer(*saved);
    };
    co_return co_await run_blocking(*node->blocking, std::move(write));
}

// ---- instructions, memory, pictures -----------------------------------------------------------------

http::Answer get_agent_prompt(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    auto job = [engine, slug = slug_of(request)] { return read_agent_prompt(load_agent(engine->app_paths, slug)); };
    co_return text_answer(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer set_agent_prompt(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    std::string text = read_text_body(request.body);
    auto job = [engine, slug = slug_of(request), text = std::move(text)] {
        write_agent_prompt(load_agent(engine->app_paths, slug), text);
    };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

http::Answer get_agent_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    auto job = [engine, slug = slug_of(request)] { return read_agent_memory(load_agent(engine->app_paths, slug)); };
    co_return text_answer(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer add_agent_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    std::string text = read_text_body(request.body);
    auto job = [engine, slug = slug_of(request), text = std::move(text)] {
        append_agent_memory(load_agent(engine->app_paths, slug), text);
    };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

http::Answer get_agent_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    auto job = [engine, slug = slug_of(request)]() -> std::optional<Picture> {
        auto agent = agent_if_loads(engine->app_paths, slug);
        if (!agent) return std::nullopt;  // no agent, no picture: an empty 404 either way
        return read_picture(find_agent_avatar(*agent));
    };
    std::optional<Picture> picture = co_await run_blocking(*node->blocking, std::move(job));
    co_return picture_answer(std::move(picture), "private, max-age=86400");
}

http::Answer set_agent_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request) {
    // An agent that does not load is answered as an empty 404, like a missing picture.
    auto find = [engine, slug = slug_of(request)] { return agent_if_loads(engine->app_paths, slug); };
    std::optional<AgentEntry> agent = co_await run_blocking(*node->blocking, std::move(find));
    if (!agent) co_return http::empty_response(404);
    const std::string type = content_type_text(request);
    auto ext = picture_extension(type, true);
    if (!ext) throw Error("unsupported image type: " + type, 400);
    if (request.body.size() > kPictureLimit) throw Error("avatar larger than 5 MB", 400);
    auto write = [agent = std::move(*agent), ext = *ext, bytes = std::move(request.body)] {
        write_agent_avatar(agent, ext, bytes);
    };
    co_await run_blocking(*node->blocking, std::move(write));
    co_return http::ok_response();
}

http::Answer get_my_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto job = [engine] { return read_picture(find_avatar_in(person_dir(engine->app_paths.account_dir))); };
    std::optional<Picture> picture = co_await run_blocking(*node->blocking, std::move(job));
    co_return picture_answer(std::move(picture), "no-cache");
}

http::Answer set_my_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request) {
    auto ext = picture_extension(content_type_text(request), false);
    if (!ext) throw Error("Use a PNG, JPEG or WebP picture", 400);
    if (request.body.size() > kPictureLimit) throw Error("That picture is larger than 5 MB", 400);
    auto write = [engine, ext = *ext, bytes = std::move(request.body)] {
        const fs::path dir = person_dir(engine->app_paths.account_dir);
        create_dirs(dir);
        write_avatar_in(dir, ext, bytes);
    };
    co_await run_blocking(*node->blocking, std::move(write));
    co_return http::ok_response();
}

http::Answer delete_my_avatar(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto job = [engine] {
        try {
            remove_avatars_in(person_dir(engine->app_paths.account_dir));
        } catch (const std::exception&) {
            // Removing a picture answers ok whatever was there; one that stays shows on the page.
        }
    };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

// ---- deleting an agent ----------------------------------------------------------------------------

http::Answer agent_delete_plan_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request) {
    auto job = [engine, slug = slug_of(request)] { return agent_delete_plan(engine->app_paths, engine->chat_store, slug); };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer delete_agent(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, AgentDelete choices,
                          http::Request& request) {
    auto job = [engine, slug = slug_of(request), choices = std::move(choices)] {
        return trash_agent(engine->app_paths, engine->chat_store, slug, choices);
    };
    Item item = co_await run_blocking(*node->blocking, std::move(job));
    try {
        co_await reload_engine_settings(engine, *node->blocking);
    } catch (const std::exception& e) {
        // The agent is gone either way; settings that did not reload are read again at the next change.
        spdlog::warn("reloading the settings after deleting an agent: {}", e.what());
    }
    sync_after_change(node);
    co_return http::json_response(record_to_json(TrashedAnswer{item.id, true, item.summary}));
}

// ---- team memory ----------------------------------------------------------------------------------

http::Answer get_team_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    auto job = [engine] { return read_team_memory(engine->app_paths).value_or(std::string()); };
    co_return text_answer(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer add_team_memory(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request) {
    std::string fact = read_text_body(request.body);
    auto job = [engine, fact = std::move(fact)] { add_team_memory_fact(engine->app_paths, fact); };
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

// The routes of this area.
void add_agents_routes(NodeRoutes& routes) {
    routes.get("/api/agents", list_agents, fails_400);
    routes.post<CreateAgent>("/api/agents", create_agent_route, fails_400);
    routes.get("/api/agents/:slug", get_agent, fails_400);
    routes.put<AgentSpec>("/api/agents/:slug", update_agent, fails_400);
    routes.get("/api/agents/:slug/prompt", get_agent_prompt, fails_400);
    routes.post("/api/agents/:slug/prompt", set_agent_prompt, fails_400);
    routes.get("/api/agents/:slug/memory", get_agent_memory, fails_400);
    routes.post("/api/agents/:slug/memory", add_agent_memory, fails_400);
    routes.get("/api/agents/:slug/avatar", get_agent_avatar);
    routes.post("/api/agents/:slug/avatar", set_agent_avatar,
                fails_400.body_up_to(kPictureLimit + 1, "avatar larger than 5 MB"));
    routes.get("/api/me/avatar", get_my_avatar);
    routes.post("/api/me/avatar", set_my_avatar,
                fails_400.body_up_to(kPictureLimit + 1, "That picture is larger than 5 MB"));
    routes.del("/api/me/avatar", delete_my_avatar);
    routes.get("/api/agents/:slug/delete-plan", agent_delete_plan_route, fails_400);
    routes.post<AgentDelete>("/api/agents/:slug/delete", delete_agent, fails_400);
    routes.get("/api/team-memory", get_team_memory);
    routes.post("/api/team-memory", add_team_memory, fails_400);
}

}  // namespace corvane
