// The chat routes: the chat list, a chat's row and messages, creating, renaming, re-modelling,
// moving and deleting a chat, whose files it works on, and its ratings. Routes that a chat's own
// computer must answer are passed on to it (core/chat/chat_home.hpp).
#pragma once
#include <memory>

#include "server/api/http.hpp"

namespace corvane {

struct NodeContext;
struct EngineState;
struct CreateSession;
struct FilesOn;
struct MoveBody;
struct SwitchModel;
struct TitleBody;

http::Answer get_chats(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer get_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, http::Request& request);
http::Answer get_chat_messages(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                               http::Request& request);
http::Answer create_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, CreateSession body,
                         http::Request& request);
http::Answer switch_chat_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, SwitchModel body,
                               http::Request& request);
http::Answer rename_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, TitleBody body,
                         http::Request& request);
http::Answer move_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, MoveBody body,
                       http::Request& request);
http::Answer delete_chat(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                         http::Request& request);
http::Answer get_files_on(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                          http::Request& request);
http::Answer set_files_on(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine, FilesOn body,
                          http::Request& request);
http::Answer get_chat_ratings(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> engine,
                              http::Request& request);

}  // namespace corvane
