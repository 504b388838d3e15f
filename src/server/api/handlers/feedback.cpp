#include "server/api/handlers/feedback.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/account/service/account_client.hpp"
#include "core/account/service/personal_data.hpp"
#include "core/account/sign_in/sign_in.hpp"
#include "core/chat/ratings.hpp"
#include "core/common/blocking.hpp"
#include "core/record/members.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/node_answers.hpp"
#include "core/record/record_io.hpp"

namespace corvane {

nlohmann::json feedback_record(nlohmann::json body, const AppConfig& config) {
    if (body.is_null()) body = nlohmann::json::object();
    std::string model = member_text(body, "model");
    std::string provider = model.substr(0, model.find('/'));
    bool own_hardware = provider == "local";
    if (auto it = config.providers.find(provider); it != config.providers.end())
        own_hardware = own_hardware || it->second.locality == Locality::local;
    body["own_hardware"] = own_hardware;
    if (!own_hardware) {
        body.erase("prompt");
        body.erase("reply");
    }
    return body;
}

http::Answer send_feedback(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                           http::Request& request) {
    auto content_type = request.headers.get("content-type");
    nlohmann::json body = read_json_value_body(content_type, request.body);
    if (!body.is_null() && !body.is_object()) (void)read_json_object_body(content_type, request.body);

    nlohmann::json record;
    {
        auto config = co_await state->config.read();
        record = feedback_record(std::move(body), *config);
    }
    std::string session = member_text(record, "session");
    std::string message = member_text(record, "message");
    const int64_t rating = rating_of(record);
    bool has_session = record.contains("session") && record["session"].is_string();
    std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto job = [state, session, message, rating, has_session, text] {
        try {
            state->chat_store.kv_set("feedback." + session + "." + message, text);
            if (has_session) state->chat_store.kv_set("feedback.session." + session, std::to_string(rating));
        } catch (const std::exception& e) {
            // The rating still counts for the person; only its copy here is lost.
            spdlog::warn("could not keep a rating: {}", e.what());
        }
    };
    co_await run_blocking(*node->blocking, std::move(job));

    // Without an account nothing leaves this computer: the rating stays here alone.
    nlohmann::json status = co_await account_status(state, node->blocking);
    if (status.value("signed_in", false) != true) co_return http::json_response(record_to_json(FeedbackAnswer{}));

    std::vector<std::string> names;
    bool share_chats = false;
    {
        auto config = co_await state->config.read();
        names = account_names(config->account.name.value_or(""));
        share_chats = config->account.share_chats;
    }
    // The texts of a rated reply leave this computer only while the person lets their usage help
    // improve the app; otherwise the rating goes alone.
    auto scrub = [record = std::move(record), names = std::move(names), share_chats]() mutable {
        for (const char* text : {"prompt", "reply"}) {
            if (!share_chats) record.erase(text);
            else if (record.contains(text) && record[text].is_string())
                record[text] = scrub_personal_data(record[text].get<std::string>(), names);
        }
        return record;
    };
    nlohmann::json sent = co_await run_blocking(*node->blocking, std::move(scrub));
    co_return http::json_response(co_await account_call(state, node->blocking, "feedback", std::move(sent), true));
}

// The routes of this area.
void add_feedback_routes(NodeRoutes& routes) {
    routes.post("/api/account/feedback", send_feedback, fails_400);
}

}  // namespace corvane
