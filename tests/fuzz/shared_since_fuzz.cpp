// A shared chat's messages as the account service answers `shared_since`, walked into the entries the
// page and the agents read, and the opened text of a message or a title as another member sealed it.
// The first byte picks what the rest is (its low two bits) and the hidden list (its third bit):
// 0, 1: the whole answer, its bodies sealed under anything (seeds may hold real seals);
// 2: the plain text of one message's body, sealed under the chat's key and listed by the service three
//    times (as its sender's, as a stranger's, as its sender's again);
// 3: the plain text of a title, sealed under the chat's key, in a listing whose wrap opens here.
//
// Properties: the walk never throws; every entry has exactly the ten members; none is of kind
// "deleted" or hidden; `deleted` holds integers only and ends with the hidden numbers. A sealed body
// gives one entry exactly when the strict reader takes its text and the chat and sender it names (if
// any) are its own, and the entry's text is the body's; a sealed title is the title shown exactly when
// it reads as an object whose `title` is a text.
#include <nlohmann/json.hpp>

#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/people/shared_chats.hpp"
#include "core/record/members.hpp"
#include "core/sync/team_key.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using nlohmann::json;
using namespace corvane;

// The chat's key of version 1, and this account's private key: fixed, so every input opens.
Key32 fixed_key(uint8_t first) {
    Key32 key;
    for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<uint8_t>(first + i);
    return key;
}
const Key32 kChatKey = fixed_key(1);
const Key32 kPrivateKey = fixed_key(101);

std::string sealed(std::string_view plain) { return base64_encode(seal_body(kChatKey.bytes, plain)); }

SharedChat the_chat() {
    SharedChat chat;
    chat.id = "c";
    chat.keys[1] = kChatKey;
    chat.members = json::parse(R"([{"account":"a","name":"A"}])");
    return chat;
}

void check_walk(const json& out, const std::vector<int64_t>& hidden) {
    for (const json& m : out.at("messages")) {
        if (m.size() != 10) fuzz::broken("an entry without its ten members", m.dump());
        if (m.at("kind") == "deleted") fuzz::broken("a deleted message listed", m.dump());
        if (m.at("seq").is_number_integer())
            for (int64_t h : hidden)
                if (m.at("seq") == h) fuzz::broken("a hidden message listed", m.dump());
    }
    const json& deleted = out.at("deleted");
    if (deleted.size() < hidden.size()) fuzz::broken("hidden numbers missing from deleted", deleted.dump());
    for (const json& n : deleted)
        if (!n.is_number_integer()) fuzz::broken("a deleted number that is not an integer", deleted.dump());
    for (size_t i = 0; i < hidden.size(); ++i)
        if (deleted[deleted.size() - hidden.size() + i] != hidden[i])
            fuzz::broken("hidden numbers not at the end", deleted.dump());
}

void one_body(std::string_view text, const std::vector<int64_t>& hidden) {
    const std::string body = sealed(text);
    json answer = {{"messages", json::array()}};
    for (const auto& [seq, sender] : {std::pair{1, "a"}, {3, "z"}, {5, "a"}})
        answer["messages"].push_back(
            json{{"seq", seq}, {"kind", "human"}, {"key_version", 1}, {"body", body}, {"sender", sender}});
    const json out = shared_messages_from_answer(the_chat(), "a", answer, hidden);
    check_walk(out, hidden);

    const json value = try_parse_json_strict(text);
    bool fits = !value.is_discarded();
    if (fits && value.is_object()) {
        if (auto it = value.find("chat"); it != value.end() && *it != "c") fits = false;
        if (auto it = value.find("sender"); it != value.end() && *it != "a") fits = false;
    }
    const json& messages = out.at("messages");
    if (messages.size() != (fits ? 1u : 0u)) fuzz::broken("a sealed body listed the wrong number of times", messages.dump());
    if (!fits) return;
    const json* text_member = value.is_object() ? json_member(value, "text") : nullptr;
    if (messages[0].at("text") != (text_member ? *text_member : json())) fuzz::broken("an entry of another text", messages.dump());
}

void one_title(std::string_view text) {
    static const std::string wrapped = wrap_chat_key(kChatKey, people_public_text(kPrivateKey));
    const json answer = {{"me", "a"},
                         {"chats",
                          {{{"id", "c"},
                            {"wraps", {{{"key_version", 1}, {"wrapped", wrapped}}}},
                            {"title_sealed", sealed(text)}}}}};
    const SharedListing listing = shared_listing_from_answer(answer, kPrivateKey);
    if (listing.chats.size() != 1 || listing.chats[0].keys.size() != 1) fuzz::broken("the chat's own wrap did not open");
    const json value = try_parse_json_strict(text);
    const json* title = value.is_object() ? json_member(value, "title") : nullptr;
    const std::string want = title && title->is_string() ? title->get<std::string>() : kSharedChatTitle;
    if (listing.chats[0].title != want) fuzz::broken("a title of another text", listing.chats[0].title);
}

}  // namespace

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    const std::vector<int64_t> hidden = (choice & 4) ? std::vector<int64_t>{0, 2} : std::vector<int64_t>{};
    switch (choice & 3) {
        case 2: return one_body(text, hidden);
        case 3: return one_title(text);
        default: break;
    }
    const json answer = try_parse_json_strict(text);
    if (answer.is_discarded()) return;
    check_walk(shared_messages_from_answer(the_chat(), "a", answer, hidden), hidden);
}
