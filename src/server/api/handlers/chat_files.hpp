// A chat's files: uploading one (to the computer that serves the chat), and listing and downloading
// those in this computer's files folder of the chat.
#pragma once
#include <cstddef>
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;

// The largest upload: 50 MiB.
inline constexpr std::size_t kChatFileLimit = 52'428'800;

http::Answer upload_chat_file(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer list_chat_files_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   http::Request& request);
http::Answer download_chat_file(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request);

}  // namespace corvane
