// The ratings a person gave a chat's replies. Each is kept in the chat store as
// "feedback.<chat id>.<message id>" holding the feedback record as JSON text.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

class ChatStore;

// The record's "rating" when it is an integer that fits in 64 signed bits; 0 otherwise.
int64_t rating_of(const nlohmann::json& record);

// The chat's ratings by message id ({} when none can be read); a stored text that is not a record
// with a rating counts 0. Blocking.
nlohmann::json chat_ratings(const ChatStore& store, const std::string& chat_id);

}  // namespace corvane
