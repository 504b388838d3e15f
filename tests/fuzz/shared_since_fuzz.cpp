// A shared chat's messages as the account service answers `shared_since`, walked into the entries the
// page and the agents read. The first byte fills the chat key of version 1 and picks the hidden list.
//
// Properties: the walk never throws; every entry has exactly the ten members; none is of kind
// "deleted" or hidden; `deleted` holds integers only and ends with the hidden numbers.
#include <nlohmann/json.hpp>

#include "core/people/shared_chats.hpp"
#include "fuzz/fuzz_support.hpp"

void corvane::fuzz::one_input(uint8_t choice, std::string_view text) {
    nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_discarded()) return;
    SharedChat chat;
    chat.id = "c";
    Key32 key;
    key.bytes.fill(choice);
    chat.keys[1] = key;
    chat.members = nlohmann::json::parse(R"([{"account":"a","name":"A"}])");
    const std::vector<int64_t> hidden = (choice & 1) ? std::vector<int64_t>{0, 2} : std::vector<int64_t>{};
    const nlohmann::json out = shared_messages_from_answer(chat, "a", answer, hidden);
    for (const nlohmann::json& m : out.at("messages")) {
        if (m.size() != 10) broken("an entry without its ten members", m.dump());
        if (m.at("kind") == "deleted") broken("a deleted message listed", m.dump());
        if (m.at("seq").is_number_integer())
            for (int64_t h : hidden)
                if (m.at("seq") == h) broken("a hidden message listed", m.dump());
    }
    const nlohmann::json& deleted = out.at("deleted");
    if (deleted.size() < hidden.size()) broken("hidden numbers missing from deleted", deleted.dump());
    for (const nlohmann::json& n : deleted)
        if (!n.is_number_integer()) broken("a deleted number that is not an integer", deleted.dump());
    for (size_t i = 0; i < hidden.size(); ++i)
        if (deleted[deleted.size() - hidden.size() + i] != hidden[i]) broken("hidden numbers not at the end", deleted.dump());
}
