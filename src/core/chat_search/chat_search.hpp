// The chat tools of the memory group: an agent searches its recent chats for lines that hold every
// word of a query, and reads one whole chat by its id. An agent may look into its own chats and into
// those of the agents listed in its `directs`; any other request is refused with a sentence that says
// where authority is given.
//
// Each call opens its own connection to the account's chat database (never the engine's shared one),
// reads through it and closes it, so it runs beside a turn that is writing. Nothing is written. All
// functions are blocking (run them on the blocking pool) and throw Error with the text the model
// reads; "Nothing in ..." is an answer, not an error.
//
// Only messages of kind "text" whose role is the person's or the assistant's take part; the answer is
// that of a plain scan of every line of every such message of the chats in the time window. The store's
// trigram index only narrows which messages are read, never what is answered.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/times.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/store/store.hpp"

namespace corvane {

// The agent whose chats a caller may read.
struct ChatAgent {
    std::string slug;
    std::string name;  // its display name
    bool operator==(const ChatAgent&) const = default;
};

// Resolves `requested` (trimmed; empty, the caller's own name in any ASCII case or its slug mean the
// caller) to an agent of the account by display name (ASCII case ignored) or slug. Throws "There is no
// agent called '<requested>'." or the authority sentence when the agent is not in the caller's
// `directs`.
ChatAgent chat_agent_under_authority(const AppPaths& paths, std::string_view caller_slug, const AgentSpec& caller,
                                     std::string_view requested);

// builtin__memory__search_chats: the matching chats of the last `days` days (clamped to 1..3650) of
// the caller or of the agent named by `agent`, newest first, at most 12, with at most 6 hit lines each.
// The window ends at `at` (the clock's now unless a caller gives its own).
std::string search_chats_tool(const AppPaths& paths, std::string_view caller_slug, const AgentSpec& caller,
                              std::string_view query, uint64_t days, std::string_view agent, SysTime at = now());

// builtin__memory__read_chat: one chat as text, cut at `max_chars` characters (clamped to
// 2000..200000).
std::string read_chat_tool(const AppPaths& paths, std::string_view caller_slug, const AgentSpec& caller,
                           std::string_view id, uint64_t max_chars);

}  // namespace corvane
