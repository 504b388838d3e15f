/*
 * Reports the state of the managed runtimes and runs their installs. Each install handler makes a
 * progress channel, gives the sender to a job and the receiver to stream_job, which starts the job
 * and answers with the stream. The job therefore runs on its own beside the response, and the
 * channel is the only link between them. The status route instead gathers its whole answer before
 * it replies.
 */
#include "server/api/handlers/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/state/state.hpp"
#include "core/local/runtime_host.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/components.hpp"
#include "core/runtime/llama_install.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

namespace {

// Starts the job on the node's executor and streams its channel.
http::Response stream_job(const std::shared_ptr<NodeContext>& node, ProgressReceiver receiver,
                          boost::asio::awaitable<void> job) {
    // The job does nothing until it is spawned here. Being detached, it has no one waiting for it:
    // an exception that leaves it is dropped, so the client sees only what was sent through the
    // channel.
    boost::asio::co_spawn(node->executor, std::move(job), boost::asio::detached);
    return http::progress_response(std::move(receiver), node->executor);
}

}  // namespace

http::Answer get_runtime(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    RuntimeJobs jobs = engine_runtime_jobs(*engine, node->blocking);
    // Only data_dir is copied into the lambda, as `jobs` is still needed for the probe below.
    auto look = [data_dir = jobs.data_dir] {
        // The `false` only holds the place of `nvidia` until the probe's result is written over
        // it.
        return RuntimeAnswer{runtime_components(data_dir), engine_parts(data_dir), false};
    };
    RuntimeAnswer answer = co_await run_blocking(*node->blocking, std::move(look));
    answer.nvidia = co_await probe_nvidia(jobs);
    co_return http::json_response(record_to_json(answer));
}

http::Answer install_runtime(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             RuntimeInstall body, http::Request&) {
    RuntimeJobs jobs = engine_runtime_jobs(*engine, node->blocking);
    auto channel = progress_channel();
    // Body, jobs and sender are moved into the job because it goes on after this handler has
    // returned.
    auto job = install_runtime_component(std::move(body), std::move(jobs), std::move(channel.sender));
    co_return stream_job(node, std::move(channel.receiver), std::move(job));
}

http::Answer install_local_runtime(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   http::Request&) {
    ModelRuntimeHost host = model_runtime_host(engine->local_runtime);
    auto channel = progress_channel();
    auto job = install_model_runner_job(std::move(host), std::move(channel.sender));
    co_return stream_job(node, std::move(channel.receiver), std::move(job));
}

// The routes of this area.
void add_runtime_routes(NodeRoutes& routes) {
    routes.get("/api/runtime", get_runtime);
    routes.post<RuntimeInstall>("/api/runtime/install", install_runtime);
    routes.post("/api/local/runtime/install", install_local_runtime);
}

}  // namespace corvane
