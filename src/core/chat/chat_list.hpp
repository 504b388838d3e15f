// What the chat list needs to know of each chat beyond its row: whether it is listed at all (a
// mirror of a shared chat is not), whom it is shared with, and which other computer serves it.
// Read in one blocking step; a mark that cannot be read leaves the chats listed without it.
//
// The list's text is kept between requests (ChatListCache): it is reused only while everything it
// was made from is unchanged -- the store (StoreVersion, which moves with every write to the file,
// whoever makes it), the agent and page asked for, the models this computer offers, its node id and, where a
// chat needed them, the agents' homes (read again to compare). Nothing else goes into the text.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "core/store/store.hpp"

namespace corvane {

struct EngineState;
struct AppPaths;

// The entries of the key-value table under a prefix, by what follows the prefix. Blocking.
std::map<std::string, std::string> entries_under(const ChatStore& store, const std::string& prefix);

// Each agent's `home` by slug; nothing (with a WARN line) when the agents cannot be read. Blocking.
using AgentHomes = std::map<std::string, std::optional<std::string>>;
AgentHomes read_agent_homes(const AppPaths& paths);

// One page of the list: at most `limit` chats after the place `after` names (none: from the newest).
struct ListPage {
    int64_t limit = 0;
    std::optional<ChatStore::RowPlace> after;
    bool operator==(const ListPage&) const = default;
};

// A place in the list as the route writes it (its `next`) and reads it back (`before`): the row
// number, ":", the stored time. read_place gives nothing for a text not in that form.
std::string place_text(const ChatStore::RowPlace& place);
std::optional<ChatStore::RowPlace> read_place(std::string_view text);

struct ListFacts {
    std::vector<SessionRow> chats;               // newest first, as stored
    std::map<std::string, std::string> mirrors;  // shared_mirror_of.<id>
    std::map<std::string, std::string> shared;   // shared_of.<id>
    std::map<std::string, std::string> homes;    // chat.home.<id>
    std::vector<std::optional<std::string>> served_by;  // per listed chat, for chats whose model is not offered
    std::vector<bool> listed;
    std::optional<AgentHomes> agent_homes;       // read when a chat needed them
    std::optional<ChatStore::RowPlace> next;     // for a page: where the page after starts
};

// The chats (of `agent`, or all; the whole list or the page) and their marks. `offered`: the model keys this computer offers;
// `own_id`: this computer's node id. Blocking.
ListFacts read_list_facts(const EngineState& engine, const std::optional<std::string>& agent,
                          const std::optional<ListPage>& page, const std::set<std::string>& offered, const std::string& own_id);

// The list's text as the route writes it, with the places where each chat served elsewhere takes
// that computer's name and state (which change without the store changing, so they are not kept).
struct ListText {
    struct Home {
        size_t at = 0;     // offset in `text` where its members and the chat's closing brace go
        std::string node;  // the computer that serves the chat
    };
    std::string text;
    std::vector<Home> homes;  // in the order of their offsets
    std::optional<std::string> next;  // for a page: the place text of the page after
};

// The last list made, and what it was made from. One per node; a list is reused only by the same
// engine state (an account switch starts clean).
class ChatListCache {
public:
    struct Entry;

    // The list's text: the kept one while nothing it was made from changed, else `write(facts)` of
    // freshly read facts (kept for the next request). Blocking. `write` may take the facts apart.
    std::shared_ptr<const ListText> get(const std::shared_ptr<const EngineState>& engine,
                                        const std::optional<std::string>& agent, const std::optional<ListPage>& page,
                                        const std::set<std::string>& offered,
                                        const std::string& own_id, const std::function<ListText(ListFacts&)>& write);

private:
    std::mutex mutex_;  // guards last_ (held only to look at or replace it)
    std::shared_ptr<const Entry> last_;
};

}  // namespace corvane
