// The training routes: the overview and the estimate, lesson books (from chats, imported, combined,
// deleted), and training jobs (started, stopped, cleared). Each handler is its route's steps; the
// work is core/training's, its file and store work on the blocking pool.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct CheckBody;
struct DatasetBody;
struct DatasetImportBody;
struct MergeBody;
struct StopBody;
struct TrainRequest;

// GET /api/training: the overview.
http::Answer get_training(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
// POST /api/training/check: the estimate for a start file and a lesson count.
http::Answer check_training_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  CheckBody body, http::Request& request);
// POST /api/training/start: the first record of the new job.
http::Answer start_training_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  TrainRequest body, http::Request& request);
// POST /api/training/stop: {"ok": true}.
http::Answer stop_training_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, StopBody body,
                                 http::Request& request);
// DELETE /api/training/jobs/:name: {"ok": true}.
http::Answer delete_training_job(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/dataset: a lesson book from chats.
http::Answer dataset_from_chats(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                DatasetBody body, http::Request& request);
// POST /api/training/dataset/import: a lesson book from a file or folder; only for a caller on this
// computer (403 otherwise).
http::Answer import_dataset(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                            DatasetImportBody body, http::Request& request);
// POST /api/training/dataset/merge: a lesson book from others.
http::Answer merge_datasets(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, MergeBody body,
                            http::Request& request);
// DELETE /api/training/dataset/:name: {"ok": true}.
http::Answer delete_dataset(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
