// Importing a team folder: its agents scanned, the sub-folders it passes over explained, a starter
// folder written, and the chosen agents imported.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct ImportTeamBody;
struct ScanBody;

http::Answer scan_team(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ScanBody body,
                       http::Request& request);
http::Answer skipped_team_folders(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ScanBody body,
                                  http::Request& request);
http::Answer make_starter(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ScanBody body,
                          http::Request& request);
http::Answer import_team(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ImportTeamBody body,
                         http::Request& request);

}  // namespace corvane
