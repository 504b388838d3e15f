#include "core/chat_search/chat_search.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/team/agents.hpp"

namespace corvane {

namespace {

constexpr size_t kMaxChats = 12;
constexpr size_t kMaxHitLines = 6;
constexpr size_t kSnippetChars = 300;
// Past this many candidate messages the index narrows too little to be worth it: the plain scan runs.
constexpr size_t kMaxCandidates = 50000;

// The pieces of a text between runs of white space (Unicode White_Space).
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= text.size();) {
        const size_t space = whitespace_length_at(text, i);
        if (i == text.size() || space > 0) {
            if (i > start) words.emplace_back(text.substr(start, i - start));
            i += std::max<size_t>(space, 1);
            start = i;
        } else {
            ++i;
        }
    }
    return words;
}

bool contains_all(std::string_view text, const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

bool takes_part(const ChatMessage& m) {
    return m.kind == "text" && (m.role == Role::user || m.role == Role::assistant);
}

std::string_view label_of(const ChatMessage& m, const ChatAgent& agent) {
    return m.role == Role::user ? std::string_view("person") : std::string_view(agent.name);
}

// The next line of `text` from `pos` (cut at "\n", a "\r" just before it dropped); moves `pos` past it.
std::string_view next_line(std::string_view text, size_t& pos) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Adds the hit lines of one message, up to kMaxHitLines in all.
void collect_hits(const ChatMessage& m, const ChatAgent& agent, const std::vector<std::string>& words,
                  std::vector<std::string>& hits) {
    const std::string content = utf8_lossy(m.content);
    // Lower case of the whole text keeps its line feeds where they were, and no character's lower case
    // depends on anything across a line break, so its lines are the lower-cased lines of the text.
    const std::string folded = search_fold(content);
    if (!contains_all(folded, words)) return;
    size_t pos = 0, folded_pos = 0;
    while (pos <= content.size() && hits.size() < kMaxHitLines) {
        const std::string_view line = next_line(content, pos);
        const std::string_view folded_line = next_line(folded, folded_pos);
        if (!contains_all(folded_line, words)) continue;
        hits.push_back(fmt::format("  {} ({}): {}", label_of(m, agent), local_time_text(m.created_at, "%Y-%m-%d %H:%M"),
                                   utf8_prefix(trim_whitespace(line), kSnippetChars)));
    }
}

}  // namespace

ChatAgent chat_agent_under_authority(const AppPaths& paths, std::string_view caller_slug, const AgentSpec& caller,
                                     std::string_view requested) {
    requested = trim_whitespace(requested);
    // Names match in any script whatever their case ("марія" finds "Марія"), folded as the search folds text.
    const std::string folded = search_fold(requested);
    if (requested.empty() || folded == search_fold(caller.name) || requested == caller_slug)
        return ChatAgent{std::string(caller_slug), caller.name};
    std::vector<AgentEntry> agents;
    try {
        agents = scan_agents(paths);
    } catch (const std::exception&) {
        // An agents folder that cannot be listed holds no agent to look into.
    }
    auto found = std::find_if(agents.begin(), agents.end(), [&](const AgentEntry& a) {
        return folded == search_fold(a.spec.name) || requested == a.slug;
    });
    if (found == agents.end()) throw Error(fmt::format("There is no agent called '{}'.", requested));
    if (std::find(caller.directs.begin(), caller.directs.end(), found->slug) == caller.directs.end())
        throw Error(fmt::format(
            "I can only look into the chats of agents I have authority over, and {} is not one of them. Authority is "
            "given under Settings \u203a Agents \u203a Edit {} \u203a Authority.",
            found->spec.name, caller.name));
    return ChatAgent{found->slug, found->spec.name};
}

namespace {

// A connection of its own to the account's chat database (made when missing), writing "reader" as its
// computer id.
ChatStore open_chat_reader(const AppPaths& paths) { return open_chat_store(chat_db_path(paths.account_dir), "reader"); }

}  // namespace

std::string search_chats_tool(const AppPaths& paths, std::string_view caller_slug, const AgentSpec& caller,
                              std::string_view query, uint64_t days, std::string_view agent_name, SysTime at) {
    const ChatAgent agent = chat_agent_under_authority(paths, caller_slug, caller, agent_name);
    const std::string trimmed = utf8_lossy(trim_whitespace(query));
    const std::vector<std::string> words = split_words(search_fold(trimmed));
    if (words.empty()) throw Error("Say what to look for.");
    const uint64_t window = std::clamp<uint64_t>(days, 1, 3650);
    const SysTime cutoff = at - std::chrono::seconds(window * 86400);

    ChatStore store = open_chat_reader(paths);
    std::vector<Session> sessions = store.list_sessions(agent.slug);
    std::erase_if(sessions, [&](const Session& s) { return s.updated_at < cutoff; });
    std::unordered_set<std::string> in_window;
    for (const Session& s : sessions) in_window.insert(s.id);
    // The index's candidates by chat, when it can narrow the search; else every chat is read whole.
    std::optional<std::map<std::string, std::vector<ChatMessage>>> candidates;
    if (auto found = store.messages_containing(words, kMaxCandidates, &in_window)) {
        candidates.emplace();
        for (ChatMessage& m : *found) (*candidates)[m.session_id].push_back(std::move(m));
    }

    std::vector<std::string> blocks;
    for (const Session& s : sessions) {
        std::vector<std::string> hits;
        auto read = [&](const std::vector<ChatMessage>& messages) {
            for (const ChatMessage& m : messages) {
                if (hits.size() >= kMaxHitLines) break;
                if (takes_part(m)) collect_hits(m, agent, words, hits);
            }
        };
        if (!candidates) {
            read(store.list_messages(s.id));
        } else if (auto it = candidates->find(s.id); it != candidates->end()) {
            read(it->second);
        }
        const std::string title = utf8_lossy(s.title);
        if (hits.empty() && !contains_all(search_fold(title), words)) continue;
        std::string block = fmt::format("Chat '{}' (id {}, last active {})", title, utf8_lossy(s.id),
                                        local_time_text(s.updated_at, "%Y-%m-%d"));
        if (!hits.empty()) {
            block += ":\n";
            for (size_t i = 0; i < hits.size(); ++i) {
                if (i) block += '\n';
                block += hits[i];
            }
        }
        blocks.push_back(std::move(block));
        if (blocks.size() == kMaxChats) break;
    }

    if (blocks.empty())
        return fmt::format("Nothing in {}'s chats of the last {} days matches '{}'.", agent.name, days, trimmed);
    std::string out = fmt::format("{} matching chat{} of {}:\n", blocks.size(), blocks.size() == 1 ? "" : "s", agent.name);
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i) out += "\n\n";
        out += blocks[i];
    }
    out += "\n\nUse read_chat with an id for the whole chat.";
    return out;
}

std::string read_chat_tool(const AppPaths& paths, std::string_view caller_slug, const AgentSpec& caller,
                           std::string_view id, uint64_t max_chars) {
    ChatStore store = open_chat_reader(paths);
    const std::optional<Session> session = store.get_session(std::string(trim_whitespace(id)));
    if (!session) throw Error("There is no chat with that id.");
    const ChatAgent agent = chat_agent_under_authority(paths, caller_slug, caller, session->agent);
    if (agent.slug != session->agent) throw Error("That chat belongs to another agent.");

    std::string text = fmt::format("Chat '{}' with {} (last active {}):\n", utf8_lossy(session->title), agent.name,
                                   local_time_text(session->updated_at, "%Y-%m-%d %H:%M"));
    for (const ChatMessage& m : store.list_messages(session->id)) {
        if (!takes_part(m)) continue;
        text += fmt::format("[{} {}] {}\n", local_time_text(m.created_at, "%Y-%m-%d %H:%M"), label_of(m, agent),
                            trim_whitespace(utf8_lossy(m.content)));
    }
    const size_t limit = std::clamp<uint64_t>(max_chars, 2000, 200000);
    const std::string_view kept = utf8_prefix(text, limit);
    if (kept.size() == text.size()) return text;
    return std::string(kept) + "\n\u2026[the rest is cut off]";
}

}  // namespace corvane
