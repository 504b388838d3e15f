/*
 * Gathers the rows and marks of the chat list and keeps the last text made from them.
 * `ChatListCache::get` takes the store's version, compares it and the request with the kept entry,
 * and on a mismatch has `read_list_facts` collect rows, key-value marks and serving computers. The
 * caller's `write` turns those facts into text, which replaces the kept entry. Page places travel
 * as text through `place_text` and `read_place`.
 */
#include "core/chat/chat_list.hpp"

#include <charconv>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/chat/chat_home.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"

namespace corvane {

// Under "chat.home." the key "chat.home.c7" becomes "c7". Store failures pass to the caller, which
// decides what to show without the entries.
std::map<std::string, std::string> entries_under(const ChatStore& store, const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (auto& [key, value] : store.kv_list_prefix(prefix)) out.emplace(key.substr(prefix.size()), std::move(value));
    return out;
}

AgentHomes read_agent_homes(const AppPaths& paths) {
    AgentHomes homes;
    try {
        for (const AgentEntry& a : scan_agents(paths)) homes.emplace(a.slug, a.spec.home);
    } catch (const std::exception& e) {
        spdlog::warn("chat list: reading the agents: {}", e.what());
        // Drops the agents read before the failure, so the result is complete or empty, never a
        // part.
        homes.clear();
    }
    return homes;
}

std::string place_text(const ChatStore::RowPlace& place) {
    return std::to_string(place.row) + ":" + place.updated_at;
}

std::optional<ChatStore::RowPlace> read_place(std::string_view text) {
    // The first colon ends the row number; later ones belong to the time: "12:10:30" gives row 12
    // and time "10:30".
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    ChatStore::RowPlace place;
    const char* end = text.data() + colon;
    auto [at, ec] = std::from_chars(text.data(), end, place.row);
    // `at != end` rejects a number with something after it, such as "12x:10"; an empty number
    // fails through `ec`.
    if (ec != std::errc() || at != end || place.row < 0) return std::nullopt;
    place.updated_at = std::string(text.substr(colon + 1));
    return place;
}

ListFacts read_list_facts(const EngineState& engine, const std::optional<std::string>& agent,
                          const std::optional<ListPage>& page, const std::set<std::string>& offered,
                          const std::string& own_id) {
    const ChatStore& store = engine.chat_store;
    ListFacts f;
    if (page) {
        // Reading the rows is not guarded: a store failure here ends the whole call, unlike one
        // while reading the marks below.
        ChatStore::RowPage rows = store.list_session_page(agent, page->after, page->limit);
        f.chats = std::move(rows.rows);
        f.next = std::move(rows.next);
    } else {
        f.chats = store.list_session_rows(agent);
    }
    auto quietly = [&](const std::string& prefix) {
        try {
            return entries_under(store, prefix);
        } catch (const std::exception& e) {
            // The chats are listed without these marks rather than not at all.
            spdlog::warn("chat list: reading {}: {}", prefix, e.what());
            return std::map<std::string, std::string>();
        }
    };
    f.mirrors = quietly("shared_mirror_of.");
    f.shared = quietly("shared_of.");
    f.homes = quietly("chat.home.");

    // Both vectors run parallel to `chats`. Mirrors stay in `chats` with `listed` false, so an
    // index means the same chat in all three.
    f.served_by.resize(f.chats.size());
    f.listed.resize(f.chats.size());
    std::string key;
    Session probe;  // what find_chat_computer reads of a chat: its model
    for (size_t i = 0; i < f.chats.size(); ++i) {
        const SessionRow& chat = f.chats[i];
        auto mirror = f.mirrors.find(chat.id);
        f.listed[i] = mirror == f.mirrors.end() || mirror->second.empty();
        if (!f.listed[i]) continue;
        key.assign(chat.provider).append(1, '/').append(chat.model);
        // An offered model means the chat is served here, so `served_by` stays empty and the
        // agents need not be read.
        if (offered.contains(key)) continue;
        ChatHomeFacts facts;
        if (auto h = f.homes.find(chat.id); h != f.homes.end() && !h->second.empty()) facts.chat_home = h->second;
        // The origin is passed on only for local models without a home entry; for other providers
        // the choice falls through to the agent's home.
        if (!facts.chat_home && chat.provider == "local") facts.origin = chat.origin_node;
        if (!facts.chat_home) {
            // Read at most once per call, at the first chat that needs it. If none does, the
            // optional stays empty, which tells the cache that the list does not depend on the
            // agents.
            if (!f.agent_homes) f.agent_homes = read_agent_homes(engine.app_paths);
            if (auto a = f.agent_homes->find(chat.agent); a != f.agent_homes->end()) facts.agent_home = a->second;
        }
        probe.model.provider = chat.provider;
        probe.model.model = chat.model;
        // The null list means other computers' models are not consulted, so a list request does
        // not depend on them.
        f.served_by[i] = find_chat_computer(own_id, probe, facts, nullptr);
    }
    return f;
}

struct ChatListCache::Entry {
    // Weak, so a kept list does not keep an old engine state alive; once that state is gone,
    // `lock()` gives null and the entry no longer matches.
    std::weak_ptr<const EngineState> engine;
    StoreVersion store;
    std::optional<std::string> agent;
    std::optional<ListPage> page;
    std::set<std::string> offered;
    std::string own_id;
    std::optional<AgentHomes> agent_homes;
    std::shared_ptr<const ListText> text;
};

std::shared_ptr<const ListText> ChatListCache::get(const std::shared_ptr<const EngineState>& engine,
                                                   const std::optional<std::string>& agent,
                                                   const std::optional<ListPage>& page,
                                                   const std::set<std::string>& offered, const std::string& own_id,
                                                   const std::function<ListText(ListFacts&)>& write) {
    // Read before the facts: a write that lands while they are read moves the store past this value,
    // so the next request reads again (a list is never kept under a newer value than it shows).
    const StoreVersion version = engine->chat_store.version();
    std::shared_ptr<const Entry> last;
    {
        std::lock_guard lock(mutex_);
        last = last_;
    }
    // The agents are read again last, only when everything else matches and the kept list used
    // their homes.
    if (last && last->engine.lock() == engine && last->store == version && last->agent == agent && last->page == page &&
        last->offered == offered && last->own_id == own_id &&
        (!last->agent_homes || *last->agent_homes == read_agent_homes(engine->app_paths)))
        return last->text;

    ListFacts facts = read_list_facts(*engine, agent, page, offered, own_id);
    auto entry = std::make_shared<Entry>();
    entry->engine = engine;
    entry->store = version;
    entry->agent = agent;
    entry->page = page;
    entry->offered = offered;
    entry->own_id = own_id;
    // Moved out before `write` runs, so `write` must not rely on `facts.agent_homes`.
    entry->agent_homes = std::move(facts.agent_homes);
    ListText text = write(facts);
    // Read after `write`, which must therefore leave `facts.next` in place.
    if (facts.next) text.next = place_text(*facts.next);
    entry->text = std::make_shared<const ListText>(std::move(text));
    {
        std::lock_guard lock(mutex_);
        // Callers that miss together each build a list; the last to arrive here is kept, and each
        // returns its own.
        last_ = entry;
    }
    return entry->text;
}

}  // namespace corvane
