// The media model routes: the catalogue with its fit and disk state, the hub search, the models the
// person adds from the hub or from this computer, and removing a model's downloaded files.
// Folder sizes and inspections run on the blocking pool; the settings change through the one
// settings writer.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct CustomAdd;
struct CustomDel;
struct LocalAdd;
struct LocalInspect;
struct MediaRemove;

// GET /api/media/catalog
http::Answer get_media_catalog(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
// GET /api/media/search?q=&kind=
http::Answer search_media_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
// POST /api/media/custom: {"id": "hf:<repo>", "ok": true, "size_gb"}
http::Answer add_custom_media_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    CustomAdd body, http::Request& request);
// DELETE /api/media/custom
http::Answer delete_custom_media_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       CustomDel body, http::Request& request);
// POST /api/media/remove: {"freed", "ok": true}
http::Answer remove_media_model_files(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                      MediaRemove body, http::Request& request);
// POST /api/media/local/inspect (callers on this computer only)
http::Answer inspect_local_media_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       LocalInspect body, http::Request& request);
// POST /api/media/local (callers on this computer only): {"id", "ok": true, "repo"}
http::Answer add_local_media_model_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                         LocalAdd body, http::Request& request);

}  // namespace corvane
