// The shared folders that agents may use, and the folder browser and file reader that look at this
// computer's disk for the person (answered only to callers on the computer itself).
#pragma once
#include <cstdint>
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// The most the file reader hands out.
inline constexpr uint64_t kDroppedFileLimit = 209'715'200;

http::asio::awaitable<http::Response> get_folders(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> set_folders(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> browse_dirs(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> read_dropped_file(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
