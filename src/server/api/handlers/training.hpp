// The training routes: the overview and the estimate, lesson books (from chats, imported, combined,
// deleted), and training jobs (started, stopped, cleared). Each handler is its route's steps; the
// work is core/training's, its file and store work on the blocking pool.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// GET /api/training: the overview.
http::asio::awaitable<http::Response> get_training(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/check: the estimate for a start file and a lesson count.
http::asio::awaitable<http::Response> check_training_route(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/start: the first record of the new job.
http::asio::awaitable<http::Response> start_training_route(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/stop: {"ok": true}.
http::asio::awaitable<http::Response> stop_training_route(std::shared_ptr<NodeContext> node, http::Request& request);
// DELETE /api/training/jobs/:name: {"ok": true}.
http::asio::awaitable<http::Response> delete_training_job(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/dataset: a lesson book from chats.
http::asio::awaitable<http::Response> dataset_from_chats(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/dataset/import: a lesson book from a file or folder; only for a caller on this
// computer (403 otherwise).
http::asio::awaitable<http::Response> import_dataset(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/training/dataset/merge: a lesson book from others.
http::asio::awaitable<http::Response> merge_datasets(std::shared_ptr<NodeContext> node, http::Request& request);
// DELETE /api/training/dataset/:name: {"ok": true}.
http::asio::awaitable<http::Response> delete_dataset(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
