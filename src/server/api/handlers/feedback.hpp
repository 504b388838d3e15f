// The rating of a reply: POST /api/account/feedback. Every rating is kept in this computer's chat
// store; the texts of a reply that did not come from the person's own hardware are neither kept nor
// sent with it. Signed in, the rating also goes to the account service, its prompt and reply
// scrubbed of personal data and the account's name; signed out, nothing leaves the computer.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct AppConfig;

// The record as it is kept: `own_hardware` set (the model's provider is "local" or a configured
// provider with locality local) and, when false, `prompt` and `reply` removed. Null counts as an
// empty record.
nlohmann::json feedback_record(nlohmann::json body, const AppConfig& config);

http::Answer send_feedback(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);

}  // namespace corvane
