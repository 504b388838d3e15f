// The held replies of shared chats: GET /api/shared/held (a chat's held replies, its full-send switch
// and its agents' answer state; always 200), POST /api/shared/release (one held reply sent, with
// the person's edit, or discarded) and POST /api/shared/full-send (replies posted at once, or held).
// Failures answer 400 {"error"} with their text.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct SharedFullSend;
struct SharedRelease;

http::Answer get_shared_held(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer release_shared_reply(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  SharedRelease body, http::Request& request);
http::Answer set_shared_full_send(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  SharedFullSend body, http::Request& request);

}  // namespace corvane
