// Lesson books from the account's own chats: every chat that ends with an answer of its agent gives
// one lesson of its text exchange (the person's and the agent's messages, each side's consecutive
// messages joined by a blank line), after the agent's instructions when they are wanted. A chat
// rated thumbs-down gives none, one rated thumbs-up gives its lesson twice.
//
// Blocking work (the chat store and the agents' files).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/paths.hpp"
#include "core/training/lesson_books.hpp"

namespace corvane {

class ChatStore;

// The chats are the ids in `sessions` (in that order; ids without a chat passed over) or, when there
// are none, those of `agent` (of every agent when none), newest first. Throws "the lesson book needs
// a name" before reading anything, the chat store's error, "No usable chats yet: ...", or the
// write's error.
LessonBookInfo lesson_book_from_chats(const AppPaths& paths, const ChatStore& store, std::string_view name,
                                      const std::optional<std::string>& agent, const std::vector<std::string>& sessions,
                                      bool include_system);

}  // namespace corvane
