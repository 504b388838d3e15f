/*
 * Serves the runner list and controls the runner processes. Two stores are involved: the config
 * holds the definitions, and the engine's runner_table holds what is running, with its status and
 * log. Saving and deleting both go through change_runner_list, while starting copies a definition
 * out of the config, adds its secrets and hands it to the table. Stopping and reading the log use
 * the table alone, so they need no entry in the config.
 */
#include "server/api/handlers/runners.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/config/paths.hpp"
#include "core/config/settings_secrets.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runner_table.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/handlers/runner_presets.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_answers.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace {

// How long a start waits before it reads the status, so that a command that exits at once can show
// up in the answer.
constexpr std::chrono::milliseconds kStartSettle{600};


// Removes every runner with the id (and appends `added` when given), then saves config.toml with
// the secrets given, as one unit; the save's failure (the route's 400) leaves the running list as it
// was and files no secret.
http::asio::awaitable<void> change_runner_list(const std::shared_ptr<NodeContext>& node, std::string id,
                                               std::optional<RunnerConfig> added, SecretPlan secrets = {}) {
    // Removing before appending makes one function serve both routes: saving "a" into a, b, c
    // gives b, c, a, and a delete passes no `added`, so it only removes. The lambda owns both
    // values because they must last until the save runs it; it is not mutable, so `added` is const
    // inside and gets copied.
    auto change = [id = std::move(id), added = std::move(added)](AppConfig& config) {
        std::erase_if(config.runners, [&](const RunnerConfig& r) { return r.id == id; });
        if (added) config.runners.push_back(*added);
        return true;
    };
    // The engine state is looked up from the node's handle at this moment, which is why
    // save_runner leaves its own state parameter unnamed.
    auto save = change_engine_config(current_engine_state(node->handle), *node->blocking, std::move(secrets),
                                     std::move(change));
    co_await std::move(save);
}

}  // namespace

http::Answer list_runners(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    nlohmann::json list = nlohmann::json::array();
    auto config = co_await state->config.read();
    for (const RunnerConfig& runner : config->runners)
        list.push_back(runner_item(runner, runner_status(*state->runner_table, runner.id)));
    // The guard covers the whole loop, since `runner` refers into the guarded list; it is let go
    // before the answer is built.
    config.release();
    co_return http::json_response(list);
}

http::Answer save_runner(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, RunnerConfig runner,
                         http::Request&) {
    // The id is slugified before the check, so one that slugifies to nothing is refused as well.
    runner.id = slugify(runner.id);
    if (runner.id.empty() || trim_whitespace(runner.command).empty())
        throw Error("id and command are required", 400);
    runner.command = expand_home(runner.command).string();
    SecretPlan plan;
    // Has to come before the runner is moved away below: it works on the runner and fills the plan
    // that is saved together with it.
    take_runner_secrets(plan, runner);
    // Copied out first because the runner itself is moved in the same call, where the order of
    // evaluating the arguments is not fixed.
    std::string id = runner.id;
    co_await change_runner_list(node, std::move(id), std::move(runner), std::move(plan));
    co_return http::ok_response();
}

http::Answer delete_runner(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request) {
    std::string id(request.param("id"));
    // If stopping throws, the list is left unchanged. The id is copied here because the next call
    // still needs it.
    co_await stop_runner(engine->runner_table, id);
    co_await change_runner_list(node, std::move(id), std::nullopt);
    co_return http::ok_response();
}

http::Answer start_runner_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                http::Request& request) {
    const std::string id(request.param("id"));
    // The entry is copied so that the config guard ends with the block and is not held through the
    // secrets load, the start and the settle wait.
    std::optional<RunnerConfig> runner;
    {
        auto config = co_await state->config.read();
        auto it = std::find_if(config->runners.begin(), config->runners.end(),
                               [&](const RunnerConfig& r) { return r.id == id; });
        if (it != config->runners.end()) runner = *it;
    }
    if (!runner) throw Error("no such runner", 400);
    auto resolve = [state, runner = std::move(*runner)] {
        return with_runner_secrets(runner, load_secrets_kept(state->app_paths, state->secrets));
    };
    // The copy with its secrets filled in goes to start_runner only; it is not written back to the
    // config here.
    RunnerConfig resolved = co_await run_blocking(*node->blocking, std::move(resolve));
    auto start = start_runner(state->runner_table, std::move(resolved));
    co_await std::move(start);

    boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, kStartSettle);
    // An asynchronous wait: the coroutine is suspended, and the executor's thread stays free for
    // other requests.
    co_await settle.async_wait(boost::asio::use_awaitable);
    const RunnerStatus status = runner_status(*state->runner_table, id);
    // The `true` means that the start call did not throw; whether the process is still running is
    // told by the status.
    co_return http::json_response(record_to_json(RunnerStarted{true, status}));
}

http::Answer stop_runner_route(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> engine,
                               http::Request& request) {
    co_await stop_runner(engine->runner_table, std::string(request.param("id")));
    co_return http::ok_response();
}

http::Answer get_runner_log(std::shared_ptr<NodeContext> node, http::Request& request) {
    const RunnerStatus status =
        runner_status(*current_engine_state(node->handle)->runner_table, std::string(request.param("id")));
    co_return http::json_response(runner_status_to_json(status));
}

// The routes of this area.
void add_runners_routes(NodeRoutes& routes) {
    routes.get("/api/runners", list_runners);
    // A later GET "/api/runners/:id" would also fit this path, with "presets" as the id, so the
    // two would have to be kept apart.
    routes.get("/api/runners/presets", get_runner_presets);
    routes.post<RunnerConfig>("/api/runners", save_runner, fails_400);
    routes.del("/api/runners/:id", delete_runner, fails_400);
    routes.post("/api/runners/:id/start", start_runner_route, fails_400);
    routes.post("/api/runners/:id/stop", stop_runner_route);
    routes.get("/api/runners/:id/log", get_runner_log);
}

}  // namespace corvane
