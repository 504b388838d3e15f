// The texts that answer a chat id naming no chat. Every place that finds no chat for an id uses one
// of these, never its own spelling.
//
// - kNoSuchSession: the chat routes and the chat turn (send, model switch, file upload, the turn
//   itself and the tools that start one); answered with status 400.
// - kNoSuchChat: the operations that act on a chat from elsewhere: a skill made from a chat, a
//   hand-off's continue, moving a chat into Recently deleted.
// - kChatNotFound: the routes and steps that read or change one chat's settings, files and
//   participants (context, compaction, participants, moving, a chat's files); answered with 400
//   unless the route says otherwise.
#pragma once

namespace corvane {

inline constexpr char kNoSuchSession[] = "no such session";
inline constexpr char kNoSuchChat[] = "no such chat";
inline constexpr char kChatNotFound[] = "That chat was not found.";

}  // namespace corvane
