/*
 * Answers the training routes: the overview, the estimate, starting, stopping and deleting jobs,
 * and making, importing, merging and deleting lesson books. Work on files runs on the node's
 * blocking pool in lambdas that own their copies of the paths, state or body, so they do not lean
 * on the request while they run. Starting and stopping are coroutines of the training code,
 * awaited here before the answer is sent. Deleting a job is the one route that first checks for
 * running work and may refuse.
 */
#include "server/api/handlers/training.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/text.hpp"
#include "core/state/state.hpp"
#include "core/local/state.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/training/estimate.hpp"
#include "core/training/from_chats.hpp"
#include "core/training/import.hpp"
#include "core/training/jobs.hpp"
#include "core/training/lesson_books.hpp"
#include "core/training/start.hpp"
#include "core/training/stop.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/training_records.hpp"

namespace corvane {

namespace {

// This computer's hardware (the card detected once per process).
Hardware probe(const EngineState& state) { return state.local_runtime ? state.local_runtime->hardware.probe() : Hardware{}; }

}  // namespace

http::Answer get_training(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    // The hardware is probed inside the job as well, so a first detection of the card holds up a
    // pool thread and not the coroutine's.
    auto build = [state] {
        ModelMetaCache none;
        // Binds to the runtime's own cache without copying it, so what this call learns about
        // models stays for the next one. Without a local runtime the empty local cache is used and
        // dropped when the job ends.
        ModelMetaCache& metas = state->local_runtime ? state->local_runtime->meta_cache : none;
        return training_overview(state->app_paths, state->chat_store, probe(*state), metas);
    };
    const nlohmann::json overview = co_await run_blocking(*node->blocking, std::move(build));
    co_return http::json_response(overview);
}

http::Answer check_training_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, CheckBody body,
                                  http::Request&) {
    // Only an estimate: no job is started. Without a local runtime probe gives a default Hardware,
    // and the estimate is worked out from that.
    auto estimate = [state, body] {
        return check_training(state->app_paths, probe(*state), body.start_file, body.lessons, body.epochs);
    };
    const TrainingEstimate answer = co_await run_blocking(*node->blocking, std::move(estimate));
    co_return http::json_response(training_estimate_to_json(answer));
}

http::Answer start_training_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  TrainRequest body, http::Request&) {
    // Filled by position: the pool, the executor and training_follow all come from the node, not
    // from this request.
    TrainingRun run{node->blocking, node->executor, node->training_follow};
    auto start = start_training(engine, std::move(body), std::move(run));
    const Job first = co_await std::move(start);
    co_return http::json_response(job_to_json(first));
}

http::Answer stop_training_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, StopBody body,
                                 http::Request&) {
    auto stop = stop_training(engine, node->blocking, std::move(body.name));
    // The ok answer waits for stop_training to finish; if it throws, the failure goes out in its
    // place.
    co_await std::move(stop);
    co_return http::ok_response();
}

http::Answer delete_training_job(std::shared_ptr<NodeContext> node, http::Request& request) {
    const std::shared_ptr<EngineState> state = current_engine_state(node->handle);
    std::string name(request.param("name"));
    // Its folder is the running script's work folder: never taken from under it.
    if (runner_status(*state->runner_table, training_runner_id(name)).running ||
        job_start_under_way(state->app_paths, slugify(name)))
        throw Error(job_still_running_text(slugify(name)), 409);
    // Moves the name away, so it must stay below the checks and the error text that still read it.
    // Only the paths are captured, as the removal needs nothing else of the engine.
    auto remove = [paths = state->app_paths, name = std::move(name)] { remove_training_job_dir(paths, name); };
    co_await run_blocking(*node->blocking, std::move(remove));
    co_return http::ok_response();
}

http::Answer dataset_from_chats(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, DatasetBody body,
                                http::Request&) {
    // The capture is evaluated before the job is handed to the pool, so the job works on the
    // engine state current at the request. It holds the whole state, not just the paths, because
    // the chat store is read through it.
    auto make = [state = current_engine_state(node->handle), body] {
        return lesson_book_from_chats(state->app_paths, state->chat_store, body.name, body.agent, body.sessions,
                                      body.include_system);
    };
    const LessonBookInfo book = co_await run_blocking(*node->blocking, std::move(make));
    co_return http::json_response(lesson_book_to_json(book));
}

http::Answer import_dataset(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, DatasetImportBody body,
                            http::Request&) {
    // Copies only the paths out of the current state, so a long import does not keep an engine
    // state alive that has since been replaced.
    auto read = [paths = current_engine_state(node->handle)->app_paths, body] {
        return import_lesson_book(paths, body.name, body.source);
    };
    const LessonBookInfo book = co_await run_blocking(*node->blocking, std::move(read));
    co_return http::json_response(lesson_book_to_json(book));
}

http::Answer merge_datasets(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, MergeBody body,
                            http::Request&) {
    // The body is copied with its list of parts, and the answer describes the combined book as
    // combine_lesson_books returned it.
    auto combine = [paths = current_engine_state(node->handle)->app_paths, body] {
        return combine_lesson_books(paths, body.name, body.parts);
    };
    const LessonBookInfo book = co_await run_blocking(*node->blocking, std::move(combine));
    co_return http::json_response(lesson_book_to_json(book));
}

http::Answer delete_dataset(std::shared_ptr<NodeContext> node, http::Request& request) {
    // The name is copied into a string the job owns, so the job on the pool thread never reads
    // from the request.
    auto remove = [paths = current_engine_state(node->handle)->app_paths, name = std::string(request.param("name"))] {
        delete_lesson_book(paths, name);
    };
    co_await run_blocking(*node->blocking, std::move(remove));
    co_return http::ok_response();
}

// The routes of this area.
void add_training_routes(NodeRoutes& routes) {
    routes.get("/api/training", get_training);
    routes.post<CheckBody>("/api/training/check", check_training_route, fails_400);
    routes.post<TrainRequest>("/api/training/start", start_training_route, fails_400);
    routes.post<StopBody>("/api/training/stop", stop_training_route, fails_400);
    routes.del("/api/training/jobs/:name", delete_training_job, fails_400);
    routes.post<DatasetBody>("/api/training/dataset", dataset_from_chats, fails_400);
    // The source is any path on this computer: a caller elsewhere, key or not, would read its files.
    routes.post<DatasetImportBody>("/api/training/dataset/import", import_dataset,
                fails_400.this_computer_only("lesson books are imported on the computer that holds the files"));
    routes.post<MergeBody>("/api/training/dataset/merge", merge_datasets, fails_400);
    // Shares its path shape with the import and merge routes but not their method: DELETE on
    // /api/training/dataset/merge comes here with the name "merge", while POST on it merges.
    routes.del("/api/training/dataset/:name", delete_dataset, fails_400);
}

}  // namespace corvane
