// What the node reads of another computer's answer when a chat's request went to the computer where
// the chat lives: the messages it answered to a read, and the id of the chat it answered to the
// making of one. The first byte picks the reader (its low bit); the rest is the answer's body.
//
// Properties: the messages are taken exactly when the body is a JSON list, and are that list, which
// the node's answer writes out; any other body is refused with an Error that has a text, and nothing
// else is thrown; a chat id is given exactly when the body is a JSON object whose "id" is a text,
// and is that text.
#include <nlohmann/json.hpp>

#include "core/chat/chat_forward.hpp"
#include "core/common/error.hpp"
#include "core/common/json_strict.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/api/answers.hpp"

namespace corvane::fuzz {
namespace {

void messages(std::string_view body) {
    const nlohmann::json given = try_parse_json_strict(body);
    std::optional<nlohmann::json> taken;
    try {
        taken = chat_messages_of(body);
    } catch (const Error& e) {
        if (std::string_view(e.what()).empty()) broken("a refused answer without a text", body);
    } catch (const std::exception& e) {
        broken("the messages reader threw something else than an Error", e.what());
    }
    if (taken.has_value() != given.is_array()) broken(taken ? "messages from an answer that is not a list" : "a list refused", body);
    if (!taken) return;
    if (*taken != given) broken("messages other than the answer's list", body);
    try {
        const http::Response answer = http::json_response(*taken);
        if (nlohmann::json::parse(answer.body) != given) broken("the answer's list written out otherwise", body);
    } catch (const std::exception& e) {
        broken("the answer's list could not be written out", e.what());
    }
}

void made_chat(std::string_view body) {
    std::optional<std::string> id;
    try {
        id = new_chat_id(body);
    } catch (const std::exception& e) {
        broken("the new chat reader threw", e.what());
    }
    const nlohmann::json made = try_parse_json_strict(body);
    const auto member = made.is_object() ? made.find("id") : made.end();
    const bool has_id = made.is_object() && member != made.end() && member->is_string();
    if (id.has_value() != has_id) broken(id ? "a chat id from an answer without one" : "a chat id passed over", body);
    if (id && *id != member->get<std::string>()) broken("a chat id other than the answer's", body);
}

}  // namespace

void one_input(uint8_t choice, std::string_view rest) {
    if (choice & 1) made_chat(rest);
    else messages(rest);
}

}  // namespace corvane::fuzz
