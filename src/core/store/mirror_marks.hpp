// The mark of a mirror chat: the chat-store entry "shared_mirror_of.<mirror chat>" holding the
// shared chat in which an agent answers through it (the part after the prefix is the id itself,
// unescaped). The people's shared answers write it; peer sync carries it in the chat rows
// (SessionRow mirror_of).
#pragma once
#include <string>
#include <string_view>

namespace corvane {

class ChatStore;

std::string shared_mirror_of_key(std::string_view mirror_chat);

// Whether the chat is the local mirror in which an agent answers a shared chat: its
// "shared_mirror_of" entry holds a non-empty text. A store that fails to read reads as a mark, so
// that every tool then asks first. Blocking (a synchronous chat-store call).
bool is_shared_mirror(const ChatStore& store, std::string_view chat_id);

}  // namespace corvane
