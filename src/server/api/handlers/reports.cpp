/*
 * Passes a person's error reports and support notes on to the account service. A report goes
 * straight to send_error_report. A note takes more steps: the token check, the device name from
 * the config, a scrub of the text on the blocking pool, then account_call, whose result becomes
 * the answer. The token check comes first, so a note without one ends before the config is read or
 * its text is scrubbed.
 */
#include "server/api/handlers/reports.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/personal_data.hpp"
#include "core/common/blocking.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/account_records.hpp"

namespace corvane {

http::Answer send_report(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ReportBody body,
                         http::Request&) {
    co_await send_error_report(engine, node->blocking, std::move(body.text));
    co_return http::ok_response();
}

http::Answer send_support_note(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SupportBody body,
                               http::Request&) {
    std::optional<std::string> token = co_await read_account_token(engine, *node->blocking);
    if (!token) throw Error(kSupportNeedsSignIn, 400);
    std::string device;
    {
        // The block ends the config read before the scrub and the account call, so neither runs
        // with the guard held; the name is copied out because it is needed after that.
        auto config = co_await engine->config.read();
        device = config->node.name;
    }
    auto scrub = [text = std::move(body.text)] { return support_note_text(text); };
    std::string text = co_await run_blocking(*node->blocking, std::move(scrub));
    // The token was only tested for presence: it is not put into the note.
    nlohmann::json note{{"audio", std::move(body.audio)},     {"device", std::move(device)},
                        {"page", std::move(body.page)},       {"picture", std::move(body.picture)},
                        {"platform", "linux x86_64"},         {"text", std::move(text)},
                        {"version", "1.0.0"}};
    co_return http::json_response(co_await account_call(engine, node->blocking, "support", std::move(note), true));
}

// The routes of this area.
void add_reports_routes(NodeRoutes& routes) {
    routes.post<ReportBody>("/api/account/report", send_report, fails_400);
    routes.post<SupportBody>("/api/account/support", send_support_note, fails_400.body_up_to(kAccountSupportBodyLimit));
}

}  // namespace corvane
