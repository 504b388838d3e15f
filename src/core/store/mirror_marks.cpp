#include "core/store/mirror_marks.hpp"

#include <exception>
#include <optional>

#include "core/store/store.hpp"

namespace corvane {

std::string shared_mirror_of_key(std::string_view mirror_chat) {
    std::string key = "shared_mirror_of.";
    key += mirror_chat;
    return key;
}

bool is_shared_mirror(const ChatStore& store, std::string_view chat_id) {
    std::optional<std::string> shared;
    try {
        shared = store.kv_get(shared_mirror_of_key(chat_id));
    } catch (const std::exception&) {
        return true;  // a chat that cannot be told from a mirror is kept to the mirror's rule
    }
    return shared && !shared->empty();
}

}  // namespace corvane
