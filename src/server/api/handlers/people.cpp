/*
 * Turns the people requests into calls of two kinds. Inviting, answering, removing and setting the
 * handle each build a small JSON object from the body and forward it through account_pass_through,
 * whose answer is returned as it is. The list and the safety code go through functions that also
 * take the engine state, and their JSON is wrapped into an answer here. The handlers keep no state
 * and test no field themselves.
 */
#include "server/api/handlers/people.hpp"

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/state/state.hpp"
#include "core/people/people.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/handlers/account_devices.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/people_records.hpp"
#include "server/api/records/query_records.hpp"

namespace corvane {

namespace {


}  // namespace

http::Answer get_people(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request&) {
    // A failure is not caught here; it travels on to the failure handling chosen with the route.
    nlohmann::json answer = co_await list_people(engine, node->blocking);
    co_return http::json_response(answer);
}

http::Answer invite_person(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, PeopleTo body,
                           http::Request&) {
    // Both members are sent whatever they hold; nothing here chooses between them.
    nlohmann::json sent{{"to", body.to}, {"email", body.email}};
    co_return co_await account_pass_through(node, "people_invite", std::move(sent));
}

http::Answer answer_invitation(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, PeopleAnswer body,
                               http::Request&) {
    // One operation serves both outcomes, with accept carrying the choice.
    nlohmann::json sent{{"account", body.account}, {"accept", body.accept}};
    co_return co_await account_pass_through(node, "people_answer", std::move(sent));
}

http::Answer remove_person(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, PeopleRemove body,
                           http::Request&) {
    nlohmann::json sent{{"account", body.account}, {"email", body.email}};
    co_return co_await account_pass_through(node, "people_remove", std::move(sent));
}

http::Answer set_people_handle(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>, PeopleHandle body,
                               http::Request&) {
    nlohmann::json sent{{"handle", body.handle}};
    co_return co_await account_pass_through(node, "people_handle", std::move(sent));
}

http::Answer get_people_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request) {
    // A GET carries its account in the query string, so this handler uses the request itself. The
    // query is read before the call starts, and a failure to read it ends the request there.
    auto query = read_query<VerifyQuery>(request.query);
    nlohmann::json answer = co_await people_code_for(engine, node->blocking, std::move(query.account));
    co_return http::json_response(answer);
}

http::Answer verify_people_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                PeopleVerify body, http::Request&) {
    // Account and code are moved out of the body, so neither may be used after this line.
    nlohmann::json answer = co_await verify_person(engine, node->blocking, std::move(body.account), std::move(body.code));
    co_return http::json_response(answer);
}

// The routes of this area.
void add_people_routes(NodeRoutes& routes) {
    routes.get("/api/people", get_people, fails_400);
    routes.post<PeopleTo>("/api/people/invite", invite_person, fails_400);
    routes.post<PeopleAnswer>("/api/people/answer", answer_invitation, fails_400);
    routes.post<PeopleRemove>("/api/people/remove", remove_person, fails_400);
    routes.post<PeopleHandle>("/api/people/handle", set_people_handle, fails_400);
    // This path is registered twice and told apart by method: GET takes no body record, POST takes
    // a PeopleVerify.
    routes.get("/api/people/verify", get_people_code, fails_400);
    routes.post<PeopleVerify>("/api/people/verify", verify_people_code, fails_400);
}

}  // namespace corvane
