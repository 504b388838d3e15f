#include "server/api/handlers/downloads.hpp"

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/downloads.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/answers.hpp"
#include "server/api/node_context.hpp"
#include "server/api/records/local_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

http::asio::awaitable<http::Response> get_downloads(std::shared_ptr<NodeContext> node, http::Request&) {
    auto state = current_engine_state(node->handle);
    nlohmann::json list = nlohmann::json::array();
    for (const DownloadState& entry : list_downloads(*state->downloads)) list.push_back(download_state_to_json(entry));
    co_return http::json_response(list);
}

http::asio::awaitable<http::Response> pause_download(std::shared_ptr<NodeContext> node, http::Request& request) {
    const DlKey body = read_json_body<DlKey>(request.headers.get("content-type"), request.body);
    auto state = current_engine_state(node->handle);
    const bool ok = download_registry_pause(*state->downloads, body.key);
    co_return http::json_response(record_to_json(OkAnswer{ok}));
}

// The routes of this area.
void add_downloads_routes(NodeRoutes& routes) {
    routes.get("/api/downloads", get_downloads);
    routes.post("/api/downloads/pause", pause_download);
}

}  // namespace corvane
