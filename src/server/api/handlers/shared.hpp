// The shared-chat routes: GET /api/shared (the account's shared chats as the page lists them), GET
// /api/shared/messages (one chat's messages opened here), POST /api/shared/send (the person's message,
// then optionally one of their agents answering), /from-session and /add (sharing a local chat,
// adding people), /remove (a member out, with a new chat key for those who stay) and /delete (a
// message deleted for everyone, or hidden here). Failures answer 400 {"error"} with their text; a
// refusal of the account service to a change of a chat, to the listing or to the reading of a chat's
// messages keeps its 4xx status but a 401 (a message that is not the caller's to delete 403), as
// core/people/shared_chats.hpp says.
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct SharedAdd;
struct SharedDelete;
struct SharedFrom;
struct SharedRemove;
struct SharedSend;

http::Answer get_shared_chats(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);
http::Answer get_shared_messages(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 http::Request& request);
http::Answer send_shared_message(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                 SharedSend body, http::Request& request);
http::Answer share_chat_from_session(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                     SharedFrom body, http::Request& request);
http::Answer add_shared_chat_people(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                    SharedAdd body, http::Request& request);
http::Answer remove_shared_chat_member(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                       SharedRemove body, http::Request& request);
http::Answer delete_shared_chat_message(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                                        SharedDelete body, http::Request& request);

}  // namespace corvane
