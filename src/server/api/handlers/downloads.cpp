#include "server/api/handlers/downloads.hpp"

#include <nlohmann/json.hpp>

#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/runtime/downloads.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/local_records.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

http::Answer get_downloads(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    nlohmann::json list = nlohmann::json::array();
    for (const DownloadState& entry : list_downloads(*state->downloads)) list.push_back(download_state_to_json(entry));
    co_return http::json_response(list);
}

http::Answer pause_download(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, DlKey body,
                            http::Request&) {
    const bool ok = download_registry_pause(*state->downloads, body.key);
    co_return http::json_response(record_to_json(OkAnswer{ok}));
}

// The routes of this area.
void add_downloads_routes(NodeRoutes& routes) {
    routes.get("/api/downloads", get_downloads);
    routes.post<DlKey>("/api/downloads/pause", pause_download);
}

}  // namespace corvane
