// What the person tells the product's makers through the account service: POST /api/account/report
// (an error report, sent only while the account's `report_errors` is on, always answered
// {"ok": true}) and POST /api/account/support (a note with an optional screen picture and
// recording, sent only with an account token). Report texts leave scrubbed of personal data and
// keys; a note's text loses only its keys (core/account/service/personal_data.hpp).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct ReportBody;
struct SupportBody;

// The text of a note to support sent without an account token.
inline constexpr const char* kSupportNeedsSignIn = "Sign in first, so the answer can reach you.";

http::Answer send_report(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ReportBody body,
                         http::Request& request);
http::Answer send_support_note(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SupportBody body,
                               http::Request& request);

}  // namespace corvane
