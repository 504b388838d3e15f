// The runners the person keeps running beside the node: the list with their state, adding,
// changing and deleting them in config.toml, starting and stopping them and reading their output.
// Stop and log also reach the node's own processes (the model runner, the media engine) by id.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct RunnerConfig;

// GET /api/runners: [{"config", "status"}] in list order, each status with its last 5 log lines.
http::Answer list_runners(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
// POST /api/runners: adds or replaces a runner (its id slugified, its command's "~" expanded) and
// puts it last; 400 "id and command are required", or the save's error.
http::Answer save_runner(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, RunnerConfig body,
                         http::Request& request);
// DELETE /api/runners/:id: stops it, then removes it from the list.
http::Answer delete_runner(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
// POST /api/runners/:id/start: starts a runner of the list; after 600 ms {"ok": true, "status"}.
http::Answer start_runner_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request);
// POST /api/runners/:id/stop
http::Answer stop_runner_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
// GET /api/runners/:id/log: the runner's status with its whole log.
http::Answer get_runner_log(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
