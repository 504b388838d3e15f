// The people routes: GET /api/people (the account service's people list with this computer's
// safety-code marks), the four invitation operations passed through to the account service, and
// GET/POST /api/people/verify (the safety code to read out, and the check of the one read out by the
// other person). Failures answer 400 {"error"} with the failure's text; a refusal of the account
// service to the list or to one of the four passed through keeps its 4xx status (a taken username
// 409) but a 401 (account_call_passed_on).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct PeopleAnswer;
struct PeopleHandle;
struct PeopleRemove;
struct PeopleTo;
struct PeopleVerify;

http::Answer get_people(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer invite_person(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, PeopleTo body,
                           http::Request& request);
http::Answer answer_invitation(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               PeopleAnswer body, http::Request& request);
http::Answer remove_person(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, PeopleRemove body,
                           http::Request& request);
http::Answer set_people_handle(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               PeopleHandle body, http::Request& request);
http::Answer get_people_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                             http::Request& request);
http::Answer verify_people_code(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                PeopleVerify body, http::Request& request);

}  // namespace corvane
