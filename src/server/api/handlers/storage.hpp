// Settings › Storage: GET /api/storage (what the node keeps on this computer) and POST
// /api/storage/clear (the scratch files, the library cache, a leftover of a stopped install).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct StorageClear;

http::Answer get_storage(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
// {"ok": true, "freed": <bytes>}.
http::Answer clear_storage(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, StorageClear body,
                           http::Request& request);

}  // namespace corvane
