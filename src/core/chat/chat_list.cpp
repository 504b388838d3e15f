#include "core/chat/chat_list.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/chat/chat_home.hpp"
#include "core/engine/engine.hpp"
#include "core/team/agents.hpp"

namespace corvane {

std::map<std::string, std::string> entries_under(const ChatStore& store, const std::string& prefix) {
    std::map<std::string, std::string> out;
    for (auto& [key, value] : store.kv_list_prefix(prefix)) out.emplace(key.substr(prefix.size()), std::move(value));
    return out;
}

ListFacts read_list_facts(const EngineState& engine, const std::optional<std::string>& agent,
                          const std::set<std::string>& offered, const std::string& own_id) {
    const ChatStore& store = engine.chat_store;
    ListFacts f;
    f.chats = store.list_sessions(agent);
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

    std::optional<std::map<std::string, OptText>> agent_homes;  // read once, when a chat needs it
    f.served_by.resize(f.chats.size());
    f.listed.resize(f.chats.size());
    for (size_t i = 0; i < f.chats.size(); ++i) {
        const Session& chat = f.chats[i];
        auto mirror = f.mirrors.find(chat.id);
        f.listed[i] = mirror == f.mirrors.end() || mirror->second.empty();
        if (!f.listed[i] || offered.contains(chat.model.provider + "/" + chat.model.model)) continue;
        ChatHomeFacts facts;
        if (auto h = f.homes.find(chat.id); h != f.homes.end() && !h->second.empty()) facts.chat_home = h->second;
        if (!facts.chat_home && chat.model.provider == "local") {
            try {
                facts.origin = store.session_origin_node(chat.id);
            } catch (const std::exception&) {
                // Not known where it came from: the agent's home decides.
            }
        }
        if (!facts.chat_home) {
            if (!agent_homes) {
                agent_homes.emplace();
                try {
                    for (const AgentEntry& a : scan_agents(engine.app_paths)) agent_homes->emplace(a.slug, a.spec.home);
                } catch (const std::exception& e) {
                    spdlog::warn("chat list: reading the agents: {}", e.what());
                }
            }
            if (auto a = agent_homes->find(chat.agent); a != agent_homes->end()) facts.agent_home = a->second;
        }
        f.served_by[i] = find_chat_computer(own_id, chat, facts, nullptr);
    }
    return f;
}

}  // namespace corvane
