#include "server/api/handlers/training.hpp"

#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/engine/engine.hpp"
#include "core/local/state.hpp"
#include "core/record/json_body.hpp"
#include "core/training/estimate.hpp"
#include "core/training/from_chats.hpp"
#include "core/training/import.hpp"
#include "core/training/jobs.hpp"
#include "core/training/lesson_books.hpp"
#include "core/training/start.hpp"
#include "core/training/stop.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/training_records.hpp"

namespace corvane {

namespace {

template <class R>
R body_of(const http::Request& request) {
    return read_json_body<R>(request.headers.get("content-type"), request.body);
}

// This computer's hardware (the card detected once per process).
Hardware probe(const EngineState& state) { return state.local_runtime ? state.local_runtime->hardware.probe() : Hardware{}; }

}  // namespace

http::asio::awaitable<http::Response> get_training(std::shared_ptr<NodeContext> node, http::Request&) {
    auto state = current_engine_state(node->handle);
    auto build = [state] {
        ModelMetaCache none;
        ModelMetaCache& metas = state->local_runtime ? state->local_runtime->meta_cache : none;
        return training_overview(state->app_paths, state->chat_store, probe(*state), metas);
    };
    const nlohmann::json overview = co_await run_blocking(*node->blocking, std::move(build));
    co_return http::json_response(overview);
}

http::asio::awaitable<http::Response> check_training_route(std::shared_ptr<NodeContext> node, http::Request& request) {
    CheckBody body = body_of<CheckBody>(request);
    auto state = current_engine_state(node->handle);
    auto estimate = [state, body] {
        return check_training(state->app_paths, probe(*state), body.start_file, body.lessons, body.epochs);
    };
    const TrainingEstimate answer = co_await run_blocking(*node->blocking, std::move(estimate));
    co_return http::json_response(training_estimate_to_json(answer));
}

http::asio::awaitable<http::Response> start_training_route(std::shared_ptr<NodeContext> node, http::Request& request) {
    TrainRequest body = body_of<TrainRequest>(request);
    TrainingRun run{node->blocking, node->executor, node->training_follow};
    auto start = start_training(current_engine_state(node->handle), std::move(body), std::move(run));
    const Job first = co_await std::move(start);
    co_return http::json_response(job_to_json(first));
}

http::asio::awaitable<http::Response> stop_training_route(std::shared_ptr<NodeContext> node, http::Request& request) {
    StopBody body = body_of<StopBody>(request);
    auto stop = stop_training(current_engine_state(node->handle), node->blocking, std::move(body.name));
    co_await std::move(stop);
    co_return http::ok_response();
}

http::asio::awaitable<http::Response> delete_training_job(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto remove = [paths = current_engine_state(node->handle)->app_paths, name = std::string(request.param("name"))] {
        remove_training_job_dir(paths, name);
    };
    co_await run_blocking(*node->blocking, std::move(remove));
    co_return http::ok_response();
}

http::asio::awaitable<http::Response> dataset_from_chats(std::shared_ptr<NodeContext> node, http::Request& request) {
    DatasetBody body = body_of<DatasetBody>(request);
    auto make = [state = current_engine_state(node->handle), body] {
        return lesson_book_from_chats(state->app_paths, state->chat_store, body.name, body.agent, body.sessions,
                                      body.include_system);
    };
    const LessonBookInfo book = co_await run_blocking(*node->blocking, std::move(make));
    co_return http::json_response(lesson_book_to_json(book));
}

http::asio::awaitable<http::Response> import_dataset(std::shared_ptr<NodeContext> node, http::Request& request) {
    DatasetImportBody body = body_of<DatasetImportBody>(request);
    auto read = [paths = current_engine_state(node->handle)->app_paths, body] {
        return import_lesson_book(paths, body.name, body.source);
    };
    const LessonBookInfo book = co_await run_blocking(*node->blocking, std::move(read));
    co_return http::json_response(lesson_book_to_json(book));
}

http::asio::awaitable<http::Response> merge_datasets(std::shared_ptr<NodeContext> node, http::Request& request) {
    MergeBody body = body_of<MergeBody>(request);
    auto combine = [paths = current_engine_state(node->handle)->app_paths, body] {
        return combine_lesson_books(paths, body.name, body.parts);
    };
    const LessonBookInfo book = co_await run_blocking(*node->blocking, std::move(combine));
    co_return http::json_response(lesson_book_to_json(book));
}

http::asio::awaitable<http::Response> delete_dataset(std::shared_ptr<NodeContext> node, http::Request& request) {
    auto remove = [paths = current_engine_state(node->handle)->app_paths, name = std::string(request.param("name"))] {
        delete_lesson_book(paths, name);
    };
    co_await run_blocking(*node->blocking, std::move(remove));
    co_return http::ok_response();
}

// The routes of this area.
void add_training_routes(NodeRoutes& routes) {
    routes.get("/api/training", get_training);
    routes.post("/api/training/check", check_training_route, fails_400);
    routes.post("/api/training/start", start_training_route, fails_400);
    routes.post("/api/training/stop", stop_training_route, fails_400);
    routes.del("/api/training/jobs/:name", delete_training_job, fails_400);
    routes.post("/api/training/dataset", dataset_from_chats, fails_400);
    // The source is any path on this computer: a caller elsewhere, key or not, would read its files.
    routes.post("/api/training/dataset/import", import_dataset,
                fails_400.this_computer_only("lesson books are imported on the computer that holds the files"));
    routes.post("/api/training/dataset/merge", merge_datasets, fails_400);
    routes.del("/api/training/dataset/:name", delete_dataset, fails_400);
}

}  // namespace corvane
