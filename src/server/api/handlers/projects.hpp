// The projects API: an agent's projects listed, created, read, changed and deleted into Recently
// deleted, and their instructions read and written.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

// Declarations are enough here: the first two appear only behind shared_ptr, and the bodies only
// as parameters of functions that are declared but not defined. A file that defines or calls a
// handler taking a body by value needs that body's full type.
struct NodeContext;
struct EngineState;
struct CreateProject;
struct ProjectDelete;
struct ProjectSpec;

http::Answer list_projects_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
http::Answer create_project_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                  CreateProject body, http::Request& request);
http::Answer get_project(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
http::Answer update_project(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ProjectSpec body,
                            http::Request& request);
// Takes a body although it deletes, because the body's `keep` is passed on to the trashing.
http::Answer delete_project(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, ProjectDelete body,
                            http::Request& request);
http::Answer get_project_instructions(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                      http::Request& request);
// Has no body parameter: the new instructions are the request's raw text, not JSON.
http::Answer set_project_instructions(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                      http::Request& request);

}  // namespace corvane
