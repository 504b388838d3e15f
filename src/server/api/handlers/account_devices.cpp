/*
 * Answers the web routes for the account's computers, invites and second-step codes by turning
 * each request into one call to the account service and returning the resulting JSON. Simple
 * operations go through account_pass_through, which looks up the engine itself; the others use the
 * engine they are handed, because they add local knowledge to the answer or change local state
 * after the call. Signing out a device and forgetting a node share one helper, which may also
 * renew this computer's access key. The handlers are coroutines that own their arguments, and
 * add_account_devices_routes binds them to their paths.
 */
#include "server/api/handlers/account_devices.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/reach/computer_models.hpp"
#include "core/account/service/register.hpp"
#include "core/state/state.hpp"
#include "core/record/json_body.hpp"
#include "core/record/members.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/account_records.hpp"

namespace corvane {


// One signed-in operation of the account service, answered as the service gave it.
http::Answer account_pass_through(const std::shared_ptr<NodeContext>& node, std::string op,
                                  nlohmann::json body) {
    // The node comes in by reference and this coroutine can suspend, so a caller must keep its own
    // shared_ptr alive until the call finishes. The handlers here do so by awaiting it directly
    // while holding node by value.
    auto engine = current_engine_state(node->handle);
    nlohmann::json answer = co_await account_call_passed_on(engine, node->blocking, std::move(op), std::move(body));
    co_return http::json_response(answer);
}

http::Answer get_account_devices(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request&) {
    nlohmann::json empty = nlohmann::json::object();
    nlohmann::json answer = co_await account_call(engine, node->blocking, "devices", std::move(empty), true);
    // Only an object answer with a "devices" array is touched; any other shape goes back to the
    // caller unchanged.
    auto devices = answer.is_object() ? answer.find("devices") : answer.end();
    if (answer.is_object() && devices != answer.end() && devices->is_array()) {
        // A reference into the engine's memory, not a copy: the engine parameter keeps it alive,
        // and the loop has no suspension point.
        const AccountComputers& tables = engine->account_memory->computers;
        for (nlohmann::json& device : *devices) {
            // Entries that are not objects, or lack a text "node_id", stay in the list without
            // being annotated.
            if (!device.is_object()) continue;
            auto id = device.find("node_id");
            if (id == device.end() || !id->is_string()) continue;
            // With an id the tables know, {"node_id":"a"} gains a "reach" member, replacing one
            // the service may have sent. With no value from node_reach the entry is left exactly
            // as received.
            if (std::optional<std::string> reach = tables.node_reach(id->get<std::string>())) device["reach"] = *reach;
        }
    }
    co_return http::json_response(answer);
}

http::Answer rename_account_device(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                   DeviceRename body, http::Request&) {
    nlohmann::json answer = co_await rename_device(engine, node->blocking, std::move(body.node_id), std::move(body.name));
    co_return http::json_response(answer);
}

namespace {

// Signed out or forgotten, another computer may still hold this one's access key, opened from the
// account's list: this computer takes a new one at once.
http::Answer leave_and_renew_key(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, std::string op,
                                 std::string node_id) {
    // The id is copied, not moved, since it is compared with this computer's own id after the
    // call.
    nlohmann::json sent{{"node_id", node_id}};
    // This comes before the renewal: if it throws, the key is left as it was.
    nlohmann::json answer = co_await account_call(engine, node->blocking, std::move(op), std::move(sent), true);
    std::string own_id;
    {
        // The inner block ends the life of the config handle before renew_access_key is awaited
        // with the same engine; only the copied id outlives it.
        auto config = co_await engine->config.read();
        own_id = config->node.id;
    }
    // No renewal when the computer being removed is this one. The renewal's result is not used, so
    // the caller gets the service's answer, but an exception here would replace that answer
    // although the service call has already finished.
    if (node_id != own_id) co_await renew_access_key(engine, node->blocking);
    co_return http::json_response(answer);
}

}  // namespace

http::Answer sign_out_account_device(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     DeviceId body, http::Request&) {
    co_return co_await leave_and_renew_key(std::move(node), std::move(engine), "device_signout",
                                           std::move(body.node_id));
}

http::Answer get_account_nodes(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    nlohmann::json answer = co_await list_account_nodes(engine, node->blocking);
    co_return http::json_response(answer);
}

http::Answer forget_account_node(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 NodeForget body, http::Request&) {
    co_return co_await leave_and_renew_key(std::move(node), std::move(engine), "node_forget", std::move(body.node_id));
}

http::Answer use_account_node_models(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     http::Request& request) {
    const nlohmann::json body = read_json_object_body(request.headers.get("content-type"), request.body);
    auto on = body.find("on");
    // Use is on unless the body holds a real boolean false: {"on":false} gives false, while {},
    // {"on":0} and {"on":"false"} all give true.
    const bool use = on == body.end() || !on->is_boolean() || on->get<bool>();
    std::string node_id = member_text(body, "node_id");
    std::string name = member_text(body, "name");
    // The blocking member is passed dereferenced here, unlike in the other calls; the node held by
    // this coroutine keeps it reachable during the await.
    nlohmann::json answer = co_await use_computer_models(engine, *node->blocking, std::move(node_id), std::move(name), use);
    co_return http::json_response(answer);
}

http::Answer get_account_invites(std::shared_ptr<NodeContext> node, http::Request&) {
    nlohmann::json sent = nlohmann::json::object();
    co_return co_await account_pass_through(node, "invite_list", std::move(sent));
}

http::Answer create_account_invite(std::shared_ptr<NodeContext> node, http::Request& request) {
    const nlohmann::json body = read_json_object_body(request.headers.get("content-type"), request.body);
    // Only the note is forwarded; other members of the request body never reach the service.
    nlohmann::json sent{{"note", member_text(body, "note")}};
    co_return co_await account_pass_through(node, "invite_create", std::move(sent));
}

http::Answer get_account_totp(std::shared_ptr<NodeContext> node, http::Request&) {
    nlohmann::json sent = nlohmann::json::object();
    co_return co_await account_pass_through(node, "totp_status", std::move(sent));
}

// The three handlers taking TotpBody each forward just the fields their step needs: the password
// to begin, the code to confirm, both to disable. Their engine parameter is unnamed because
// account_pass_through fetches the engine from the node.
http::Answer begin_account_totp(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, TotpBody body,
                                http::Request&) {
    // The double braces make an object with one member; with single braces the same two values
    // would become a two-element array.
    nlohmann::json sent{{"password", body.password}};
    co_return co_await account_pass_through(node, "totp_begin", std::move(sent));
}

http::Answer confirm_account_totp(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, TotpBody body,
                                  http::Request&) {
    nlohmann::json sent{{"code", body.code}};
    co_return co_await account_pass_through(node, "totp_confirm", std::move(sent));
}

http::Answer disable_account_totp(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, TotpBody body,
                                  http::Request&) {
    nlohmann::json sent{{"code", body.code}, {"password", body.password}};
    co_return co_await account_pass_through(node, "totp_disable", std::move(sent));
}

// The routes of this area.
void add_account_devices_routes(NodeRoutes& routes) {
    routes.get("/api/account/devices", get_account_devices, fails_400);
    routes.post<DeviceRename>("/api/account/devices/rename", rename_account_device, fails_400);
    routes.post<DeviceId>("/api/account/devices/signout", sign_out_account_device, fails_400);
    routes.get("/api/account/nodes", get_account_nodes, fails_400);
    routes.post<NodeForget>("/api/account/nodes/forget", forget_account_node, fails_400);
    routes.post("/api/account/nodes/use-models", use_account_node_models, fails_400);
    routes.get("/api/account/invites", get_account_invites, fails_400);
    routes.post("/api/account/invites", create_account_invite, fails_400);
    routes.get("/api/account/totp", get_account_totp, fails_400);
    routes.post<TotpBody>("/api/account/totp/begin", begin_account_totp, fails_400);
    routes.post<TotpBody>("/api/account/totp/confirm", confirm_account_totp, fails_400);
    routes.post<TotpBody>("/api/account/totp/disable", disable_account_totp, fails_400);
}

}  // namespace corvane
