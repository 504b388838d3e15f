// The VR office routes: GET and POST /api/office (the office link, whether a line key is stored,
// whether the office runs on this computer, its files folder and every agent's office name and line
// state; storing the link and the key) and GET /api/office/access and POST /api/office/notify
// (whether the office is open for this account here, and its waiting list at the account service).
//
// The line key is written here and never given back. GET /api/office/access never fails: each
// account-service read is given the node's office_access_read (8 s), and what does not answer counts
// as not signed in.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct NotifyBody;
struct OfficeBody;

http::Answer get_office_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
http::Answer set_office_settings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 OfficeBody body, http::Request& request);
http::Answer get_office_access(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer set_office_notify(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, NotifyBody body,
                               http::Request& request);

}  // namespace corvane
