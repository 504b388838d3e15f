// How full a chat is and its compaction on request, its invited agents, and its interview mode
// (which the computer that serves the chat keeps).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct InterviewBody;
struct Participants;

http::Answer get_chat_context(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer compact_chat_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                http::Request& request);
http::Answer get_participants(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer set_participants(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, Participants body,
                              http::Request& request);
http::Answer get_interview(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                           http::Request& request);
http::Answer set_interview(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, InterviewBody body,
                           http::Request& request);

}  // namespace corvane
