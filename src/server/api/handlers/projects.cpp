/*
 * Serves an agent's projects over HTTP by handing the real work to the core functions. Each
 * handler copies what it needs out of the request, packs it into a job for the node's blocking
 * pool, and turns the job's result into JSON or plain text once it is back. The agent is loaded
 * again from the engine's paths on almost every request, and nothing is kept between requests. No
 * handler catches errors, so a job that fails leaves its handler before an answer is built; every
 * route is registered with fails_400.
 */
#include "server/api/handlers/projects.hpp"

#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/trash_items.hpp"
#include "core/record/json_body.hpp"
#include "core/team/agents.hpp"
#include "core/team/projects.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/chat_records.hpp"
#include "server/api/records/answer_records.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Owned copies of the two path parameters, so that a job on another thread need not touch the
// request.
struct Names {
    std::string agent;
    std::string project;
};

// The parameter names must match the ":slug" and ":proj" placeholders in the route table below.
// The list and create routes have no ":proj", and their jobs read only `agent`.
Names names_of(const http::Request& request) {
    return Names{std::string(request.param("slug")), std::string(request.param("proj"))};
}

}  // namespace

http::Answer list_projects_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request) {
    // The capture is filled here, before the first suspension; `engine` is held by shared_ptr so
    // that it lives as long as the job does.
    auto job = [engine, n = names_of(request)] {
        // Started as an array rather than a null value, so an agent without projects answers []
        // and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const ProjectEntry& p : list_projects(load_agent(engine->app_paths, n.agent)))
            out.push_back(project_entry_to_json(p));
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer create_project_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  CreateProject body, http::Request& request) {
    // The body is moved into the job, because the handler's own parameter is not used after this
    // point.
    auto job = [engine, n = names_of(request), body = std::move(body)] {
        const AgentEntry agent = load_agent(engine->app_paths, n.agent);
        // The name goes in twice: inside the spec and as a separate argument to
        // create_new_project. The instructions travel beside the spec, not in it.
        ProjectSpec spec{body.name, body.description, body.default_model, false};
        return create_new_project(agent, body.name, spec, body.instructions);
    };
    co_return http::json_response(project_entry_to_json(co_await run_blocking(*node->blocking, std::move(job))));
}

http::Answer get_project(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request) {
    auto job = [engine, n = names_of(request)] {
        const ProjectEntry project = load_project(load_agent(engine->app_paths, n.agent), n.project);
        // ordered_json keeps insertion order, so "project" comes before "files" in the answer.
        // Both are read in one job, from the same loaded entry.
        nlohmann::ordered_json out;
        out["project"] = project_entry_to_json(project);
        out["files"] = project_files_to_json(list_project_files(project));
        return out;
    };
    co_return http::json_response(co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer update_project(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ProjectSpec spec,
                            http::Request& request) {
    // The project to change is named by the path (`n.project`), whatever the spec in the body
    // holds. The answer is built from the entry save_project returns, not from the body sent.
    auto job = [engine, n = names_of(request), spec = std::move(spec)] {
        return save_project(load_agent(engine->app_paths, n.agent), n.project, spec);
    };
    co_return http::json_response(project_entry_to_json(co_await run_blocking(*node->blocking, std::move(job))));
}

http::Answer delete_project(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ProjectDelete body,
                            http::Request& request) {
    // Only `keep` is taken from the body; which project goes is decided by the path. The job works
    // by names and needs the engine's chat store besides its paths.
    auto job = [engine, n = names_of(request), keep = std::move(body.keep)] {
        return trash_project(engine->app_paths, engine->chat_store, n.agent, n.project, keep);
    };
    Item item = co_await run_blocking(*node->blocking, std::move(job));
    // Reached only once the job has finished without throwing, so a deletion that failed starts no
    // sync.
    sync_after_change(node);
    // Carries the id and summary of the item that trash_project made.
    co_return http::json_response(record_to_json(TrashedAnswer{item.id, true, item.summary}));
}

http::Answer get_project_instructions(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                      http::Request& request) {
    auto job = [engine, n = names_of(request)] {
        return read_project_instructions(load_project(load_agent(engine->app_paths, n.agent), n.project));
    };
    // The instructions go out as plain text, not wrapped in JSON like the other answers here.
    co_return http::text_response(200, co_await run_blocking(*node->blocking, std::move(job)));
}

http::Answer set_project_instructions(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                      http::Request& request) {
    // Decoded before the job is made, so a body that read_text_body throws on leaves the stored
    // instructions untouched. The job then owns the text.
    std::string text = read_text_body(request.body);
    auto job = [engine, n = names_of(request), text = std::move(text)] {
        project_instructions(load_agent(engine->app_paths, n.agent), n.project, text);
    };
    // The job returns nothing; the plain ok below is sent only after the write has ended without
    // an error.
    co_await run_blocking(*node->blocking, std::move(job));
    co_return http::ok_response();
}

// The routes of this area.
void add_projects_routes(NodeRoutes& routes) {
    // The handlers fetch the path parts by name, so renaming a placeholder here means changing
    // names_of too. A type in angle brackets is the body the handler takes as a parameter.
    routes.get("/api/agents/:slug/projects", list_projects_route, fails_400);
    routes.post<CreateProject>("/api/agents/:slug/projects", create_project_route, fails_400);
    routes.get("/api/agents/:slug/projects/:proj", get_project, fails_400);
    routes.put<ProjectSpec>("/api/agents/:slug/projects/:proj", update_project, fails_400);
    routes.post<ProjectDelete>("/api/agents/:slug/projects/:proj/delete", delete_project, fails_400);
    routes.get("/api/agents/:slug/projects/:proj/instructions", get_project_instructions, fails_400);
    // No body type is given, since this handler reads the raw text of the request itself.
    routes.post("/api/agents/:slug/projects/:proj/instructions", set_project_instructions, fails_400);
}

}  // namespace corvane
