// What the chat list needs to know of each chat beyond its row: whether it is listed at all (a
// mirror of a shared chat is not), whom it is shared with, and which other computer serves it.
// Read in one blocking step; a mark that cannot be read leaves the chats listed without it.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/store_records.hpp"

namespace corvane {

struct EngineState;
class ChatStore;

// The entries of the key-value table under a prefix, by what follows the prefix. Blocking.
std::map<std::string, std::string> entries_under(const ChatStore& store, const std::string& prefix);

struct ListFacts {
    std::vector<Session> chats;
    std::map<std::string, std::string> mirrors;  // shared_mirror_of.<id>
    std::map<std::string, std::string> shared;   // shared_of.<id>
    std::map<std::string, std::string> homes;    // chat.home.<id>
    std::vector<std::optional<std::string>> served_by;  // per listed chat, for chats whose model is not offered
    std::vector<bool> listed;
};

// The chats (of `agent`, or all) and their marks. `offered`: the model keys this computer offers;
// `own_id`: this computer's node id. Blocking.
ListFacts read_list_facts(const EngineState& engine, const std::optional<std::string>& agent,
                          const std::set<std::string>& offered, const std::string& own_id);

}  // namespace corvane
