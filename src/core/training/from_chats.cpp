/*
 * Builds a lesson book by turning each chosen chat into one lesson line and writing all lines in
 * one go at the end. lesson_book_from_chats picks the chats, fetches each agent's instructions
 * once, lets lesson_of_chat reduce the messages to alternating turns, and weights the result by
 * the chat's rating. Since the write comes last, an error while reading chats leaves no book
 * begun.
 */
#include "core/training/from_chats.hpp"

#include <map>
#include <utility>

#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/store/store.hpp"
#include "core/team/agents.hpp"
#include "core/team/memory.hpp"

namespace corvane {

namespace {

using Lesson = std::vector<std::pair<std::string, std::string>>;  // role, content

// The agent's instructions, trimmed; empty when the agent does not load or has none.
std::string instructions_of(const AppPaths& paths, const std::string& agent) {
    try {
        // The trimmed view points into the temporary prompt, so it is copied into a string before
        // that temporary ends.
        return std::string(trim_whitespace(read_agent_prompt(load_agent(paths, agent))));
    } catch (const Error&) {
        return "";  // an agent that does not load gives no system message
    }
}

// The chat's lesson, or nothing when it does not end with an answer of its agent.
std::optional<Lesson> lesson_of_chat(const std::vector<ChatMessage>& messages, const std::string& instructions) {
    Lesson lesson;
    if (!instructions.empty()) lesson.emplace_back("system", instructions);
    size_t exchanged = 0;
    for (const ChatMessage& m : messages) {
        if (m.kind != "text" || (m.role != Role::user && m.role != Role::assistant)) continue;
        const std::string_view content = trim_whitespace(m.content);
        // Skipped messages do not break a run: two user messages with a blank answer between them
        // are still joined into one.
        if (content.empty()) continue;
        const std::string role(role_text(m.role));
        if (!lesson.empty() && lesson.back().first == role) {
            lesson.back().second += "\n\n";
            lesson.back().second += content;
        } else {
            lesson.emplace_back(role, std::string(content));
            ++exchanged;
        }
    }
    // Counts turns after joining, without the system message: user, user, assistant makes 2. The
    // count is tested first, so back() is not called on an empty lesson. A chat ending with an
    // unanswered question is dropped whole, not cut back.
    if (exchanged < 2 || lesson.back().first != "assistant") return std::nullopt;
    return lesson;
}

std::vector<Session> chosen_chats(const ChatStore& store, const std::optional<std::string>& agent,
                                  const std::vector<std::string>& sessions) {
    // Given ids win over the agent, which is then ignored. An id listed twice gives its chat
    // twice.
    if (sessions.empty()) return store.list_sessions(agent);
    std::vector<Session> chats;
    for (const std::string& id : sessions) {
        try {
            if (std::optional<Session> chat = store.get_session(id)) chats.push_back(std::move(*chat));
        } catch (const Error&) {
            // an id whose look-up fails is passed over, as one that names no chat
        }
    }
    return chats;
}

}  // namespace

LessonBookInfo lesson_book_from_chats(const AppPaths& paths, const ChatStore& store, std::string_view name,
                                      const std::optional<std::string>& agent, const std::vector<std::string>& sessions,
                                      bool include_system) {
    const std::string slug = lesson_book_slug(name);
    if (slug.empty()) throw Error(kBookNeedsAName);
    std::map<std::string, std::string> instructions;  // by agent, each read once
    std::vector<std::string> lines;
    for (const Session& chat : chosen_chats(store, agent, sessions)) {
        const std::vector<ChatMessage> messages = store.list_messages(chat.id);
        std::string system;
        if (include_system) {
            auto it = instructions.find(chat.agent);
            // An empty result is stored too, so an agent that does not load is tried once per
            // book, not once per chat.
            if (it == instructions.end()) it = instructions.emplace(chat.agent, instructions_of(paths, chat.agent)).first;
            system = it->second;
        }
        std::optional<Lesson> lesson = lesson_of_chat(messages, system);
        if (!lesson) continue;
        const std::optional<std::string> rating = store.kv_get("feedback.session." + chat.id);
        // A missing rating equals neither text, so the chat counts once, as does any other value.
        const int copies = rating == "1" ? 2 : rating == "-1" ? 0 : 1;
        if (copies == 0) continue;
        std::string line = lesson_line(*lesson);
        // Adds the extra copies only; the line itself is moved in afterwards, which must come last
        // because the move empties it.
        for (int i = 1; i < copies; ++i) lines.push_back(line);
        lines.push_back(std::move(line));
    }
    // Also reached when there are answered chats but all of them are rated "-1".
    if (lines.empty()) throw Error("No usable chats yet: a lesson needs at least one question answered by the agent.");
    return write_lesson_book(paths, slug, lines);
}

}  // namespace corvane
