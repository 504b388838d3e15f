// Access keys: GET and POST /api/auth/keys, DELETE /api/auth/keys/:label. This computer's account
// key (label "account") is listed, but neither made nor removed here: the sign-in makes it and the
// sign-out removes it.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct CreateKey;

// "…" followed by the key's last four characters (the whole key when it is shorter).
std::string key_hint(std::string_view key);

http::Answer get_access_keys(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer create_access_key(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CreateKey body,
                               http::Request& request);
http::Answer delete_access_key(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);

}  // namespace corvane
