// The media settings routes: reading and saving the media settings, setting up, testing and removing
// the cloud service of a kind, checking the ComfyUI server and "Try it". Keys typed in are filed in
// secrets.toml before the settings change, and answers show only references to them. The tests and
// "Try it" copy the settings and call outside services with no lock held.
#pragma once
#include <cstddef>
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct CloudBody;
struct CloudKind;
struct MediaBody;

// A picture in Base64 and the other members of a try.
inline constexpr std::size_t kMediaTryBodyLimit = 64 * 1024 * 1024;

// GET /api/media/config: {"config", "workflows", "workflows_dir"}
http::Answer get_media_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
// POST /api/media/config
http::Answer set_media_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, MediaBody body,
                              http::Request& request);
// POST /api/media/cloud
http::Answer set_media_cloud(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CloudBody body,
                             http::Request& request);
// DELETE /api/media/cloud
http::Answer delete_media_cloud(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CloudKind body,
                                http::Request& request);
// POST /api/media/cloud/test: {"note", "ok": true}
http::Answer test_media_cloud(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CloudBody body,
                              http::Request& request);
// POST /api/media/test: {"ok": true, "stats"}
http::Answer test_comfy_server(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
// POST /api/media/try: {"b64", "mime", "name"}
http::Answer try_media_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);

}  // namespace corvane
