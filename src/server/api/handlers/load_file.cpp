/*
 * Starts the installation of a file as a background job and answers at once with the receiving end
 * of its progress channel. The job is given a small host object with the engine functions it
 * needs, so it does not depend on the node itself.
 */
#include "server/api/handlers/load_file.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/state/state.hpp"
#include "core/state/model_runner_host.hpp"
#include "core/record/json_body.hpp"
#include "core/local/load_file.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

namespace {

// What a load uses of the current engine state.
LoadFileHost load_file_host(const std::shared_ptr<NodeContext>& node) {
    auto state = current_engine_state(node->handle);
    LoadFileHost host;
    host.jobs = engine_runtime_jobs(*state, node->blocking);
    // The callbacks own the engine state and the pool through shared pointers, because the job
    // goes on using them after this handler has returned.
    host.reload_settings = [state, blocking = node->blocking]() -> boost::asio::awaitable<void> {
        co_await reload_engine_settings(state, *blocking);
    };
    host.media_settings = [state]() -> boost::asio::awaitable<MediaConfig> {
        co_return co_await media_settings(*state);
    };
    return host;
}

}  // namespace

http::Answer load_file_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, LoadReq body,
                             http::Request&) {
    auto channel = progress_channel();
    auto job = load_file_job(load_file_host(node), std::move(body), std::move(channel.sender));
    // Detached means no one waits for the job or sees what it throws; what the caller should learn
    // has to pass through the channel.
    boost::asio::co_spawn(node->executor, std::move(job), boost::asio::detached);
    co_return http::progress_response(std::move(channel.receiver), node->executor);
}

// The routes of this area.
void add_load_file_routes(NodeRoutes& routes) {
    routes.post<LoadReq>("/api/load-file", load_file_route,
                http::RouteOptions().this_computer_only("files are loaded on the computer itself"));
}

}  // namespace corvane
