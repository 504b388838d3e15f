// The shared folders that agents may use, and the folder browser and file reader that look at this
// computer's disk for the person (answered only to callers on the computer itself).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct FoldersSet;

http::Answer get_folders(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
http::Answer set_folders(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, FoldersSet body,
                         http::Request& request);
http::Answer browse_dirs(std::shared_ptr<NodeContext> node, http::Request& request);
http::Answer read_dropped_file(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
