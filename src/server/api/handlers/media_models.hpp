// The media model routes: the catalogue with its fit and disk state, the hub search, the models the
// person adds from the hub or from this computer, and removing a model's downloaded files.
// Folder sizes and inspections run on the blocking pool; the settings change through the one
// settings writer.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// GET /api/media/catalog
http::asio::awaitable<http::Response> get_media_catalog(std::shared_ptr<NodeContext> node, http::Request& request);
// GET /api/media/search?q=&kind=
http::asio::awaitable<http::Response> search_media_models(std::shared_ptr<NodeContext> node, http::Request& request);
// POST /api/media/custom: {"id": "hf:<repo>", "ok": true, "size_gb"}
http::asio::awaitable<http::Response> add_custom_media_model(std::shared_ptr<NodeContext> node, http::Request& request);
// DELETE /api/media/custom
http::asio::awaitable<http::Response> delete_custom_media_model(std::shared_ptr<NodeContext> node,
                                                                http::Request& request);
// POST /api/media/remove: {"freed", "ok": true}
http::asio::awaitable<http::Response> remove_media_model_files(std::shared_ptr<NodeContext> node,
                                                               http::Request& request);
// POST /api/media/local/inspect (callers on this computer only)
http::asio::awaitable<http::Response> inspect_local_media_model(std::shared_ptr<NodeContext> node,
                                                                http::Request& request);
// POST /api/media/local (callers on this computer only): {"id", "ok": true, "repo"}
http::asio::awaitable<http::Response> add_local_media_model_route(std::shared_ptr<NodeContext> node,
                                                                  http::Request& request);

}  // namespace corvane
