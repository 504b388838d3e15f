// A chat's files: uploading one (to the computer that serves the chat), and listing and downloading
// those in this computer's files folder of the chat.
#pragma once
#include <cstddef>
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;

// The largest upload: 50 MiB.
inline constexpr std::size_t kChatFileLimit = 52'428'800;

http::asio::awaitable<http::Response> upload_chat_file(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> list_chat_files_route(std::shared_ptr<NodeContext> node, http::Request& request);
http::asio::awaitable<http::Response> download_chat_file(std::shared_ptr<NodeContext> node, http::Request& request);

}  // namespace corvane
