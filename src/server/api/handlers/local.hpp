// The routes of the models on this computer: installs from the catalogue and from the model hub,
// picture parts (each a background job answered with its progress stream), deleting, throwing away
// a stopped download, importing, a model's metadata, and saving and removing variants. Each route
// checks its request and calls one operation of the local models; failures answer 400 {"error"}.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct GetUrl;
struct LocalFile;
struct LocalGet;
struct LocalImport;
struct Variant;

http::Answer get_local_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LocalGet body,
                             http::Request& request);
// Refuses an address outside the model hub's repository with 400 "only downloads from the model
// library are allowed here".
http::Answer get_local_model_by_url(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, GetUrl body,
                                    http::Request& request);
http::Answer add_picture_part(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, LocalFile body,
                              http::Request& request);
http::Answer delete_local_model_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer discard_local_download(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer import_local_model_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                      LocalImport body, http::Request& request);
// Answers the empty record, reading no file, for a name that is not an installed model file.
http::Answer get_local_model_meta(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  LocalFile body, http::Request& request);
http::Answer save_variant_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Variant body,
                                http::Request& request);
http::Answer delete_variant_route(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
