/*
 * Covers what surrounds a hand-off between agents: which tools an agent is offered, whether a call
 * may go on, and how the task, title and answers are worded. The functions share no variables;
 * what ties them together is two keys per chat in the ChatStore, written by mark_hand_off and read
 * back by hand_off_depth and check_hand_off_continue. A refused call shows as an Error from the
 * two checks, but as a returned text from hand_off_depth_refusal. mark_hand_off needs the id of
 * the new chat, so it comes after hand_off_target and the opening of that chat.
 */
#include "core/team/hand_off.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/record/members.hpp"
#include "core/store/missing_chat.hpp"
#include "core/common/error.hpp"
#include "core/common/text.hpp"
#include "core/store/store.hpp"

namespace corvane {

using nlohmann::json;

namespace {

constexpr std::size_t kTitleTaskChars = 50;
constexpr const char* kNotYours = "that chat is not one of your hand-offs";

// Both keys are stored data: with another spelling, chats already marked would count as depth 0
// and could no longer be continued.
std::string depth_key(const std::string& chat_id) { return "delegate.depth." + chat_id; }
std::string parent_key(const std::string& chat_id) { return "delegate.parent." + chat_id; }

bool directs(const AgentEntry& from, std::string_view slug) {
    return std::find(from.spec.directs.begin(), from.spec.directs.end(), slug) != from.spec.directs.end();
}

json string_property(std::string_view description = {}) {
    json p{{"type", "string"}};
    if (!description.empty()) p["description"] = description;
    return p;
}

// Keeps the order of `directs`. The slug shown is the loaded folder's, while a blank summary
// (white space alone counts) gives way to the role.
std::string directed_list(const AppPaths& paths, const AgentEntry& agent) {
    std::vector<std::string> entries;
    for (const std::string& slug : agent.spec.directs) {
        try {
            AgentEntry directed = load_agent(paths, slug);
            const std::string& about =
                trim_whitespace(directed.spec.summary).empty() ? directed.spec.role : directed.spec.summary;
            entries.push_back(fmt::format("{} \u2014 {} ({})", directed.slug, directed.spec.name, about));
        } catch (const std::exception& e) {
            // An agent that cannot be loaded is not offered; the rest of the team still is.
            spdlog::warn("agent {} directs {}, which does not load: {}", agent.slug, slug, e.what());
        }
    }
    return fmt::format("{}", fmt::join(entries, "; "));
}

}  // namespace

// The list of agents is built at each call, so a changed name, role or summary shows in the next
// definitions.
std::vector<ToolDef> team_tool_definitions(const AppPaths& paths, const AgentEntry& agent) {
    if (agent.spec.directs.empty()) return {};
    ToolDef delegate{
        "builtin__team__delegate",
        "Hand a task to an agent you direct and wait for their answer. Give a complete, self-contained task; they do "
        "not see this chat. Agents you direct: " +
            directed_list(paths, agent),
        json{{"type", "object"},
             {"properties",
              {{"agent", string_property("agent slug")},
               {"task", string_property()},
               {"context", string_property("optional background they need")}}},
             {"required", json::array({"agent", "task"})}}};
    ToolDef follow_up{"builtin__team__continue",
                      "Follow up in an existing hand-off chat (use the chat id returned by delegate) with a further "
                      "instruction or question.",
                      json{{"type", "object"},
                           {"properties", {{"chat_id", string_property()}, {"message", string_property()}}},
                           {"required", json::array({"chat_id", "message"})}}};
    return {std::move(delegate), std::move(follow_up)};
}

int64_t hand_off_depth(const ChatStore& store, const std::string& chat_id) {
    std::optional<std::string> value;
    try {
        value = store.kv_get(depth_key(chat_id));
    } catch (const std::exception& e) {
        // The chat is then treated as a first hand-off; the depth limit still stops the next one.
        spdlog::warn("cannot read the hand-off depth of chat {}: {}", chat_id, e.what());
        return 0;
    }
    if (!value || value->empty()) return 0;
    std::string_view text = *value;
    // A lone sign or any other character gives 0: "+" and "3a" both do. The empty value has
    // already returned, so text[0] exists.
    const std::size_t digits_from = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (digits_from == text.size()) return 0;
    for (std::size_t i = digits_from; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return 0;
    // std::from_chars takes a leading minus but not a plus, so "+3" is cut to "3" while "-2" is
    // read as it stands.
    if (text[0] == '+') text.remove_prefix(1);
    int64_t depth = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), depth);
    // A number too large for int64_t sets ec and gives 0.
    return ec == std::errc() && end == text.data() + text.size() ? depth : 0;
}

// With the limit at 3, chats of depth 0, 1 and 2 may hand off, which marks the new chats 1, 2 and
// 3; a chat of depth 3 is refused.
std::optional<std::string> hand_off_depth_refusal(int64_t depth) {
    if (depth < kHandOffDepthLimit) return std::nullopt;
    return fmt::format("Hand-off depth limit ({}) reached; do this part yourself.", kHandOffDepthLimit);
}

// An argument of white space alone comes back empty, so the "is required" checks treat it like an
// absent one.
std::string hand_off_arg(const json& input, const char* name) {
    const std::string* text = json_text(input, name);
    return text ? std::string(trim_whitespace(*text)) : std::string();
}

// The cut applies to the task alone: for the name "Ada" the title is at most 11 + 50 characters.
std::string hand_off_title(const AgentSpec& from, std::string_view task) {
    return "[from " + from.name + "] " + std::string(utf8_prefix(task, kTitleTaskChars));
}

std::string hand_off_message(const AgentSpec& from, std::string_view task, std::string_view context) {
    std::string message = fmt::format("Task from {} ({}), who directs you:\n\n{}", from.name, from.role, task);
    if (!context.empty()) message += fmt::format("\n\nBackground:\n{}", context);
    message += "\n\nReply with the finished result, not a plan. If you cannot finish, say exactly what is missing.";
    return message;
}

AgentEntry hand_off_target(const AppPaths& paths, const AgentEntry& from, const std::string& agent,
                           const std::string& task) {
    if (agent.empty()) throw Error("agent is required");
    if (task.empty()) throw Error("task is required");
    // Tested before loading, because load_agent opens any agent of the account, directed or not.
    if (!directs(from, agent)) throw Error("you do not direct '" + agent + "'");
    return load_agent(paths, agent);
}

void mark_hand_off(const ChatStore& store, const std::string& chat_id, const std::string& parent_chat_id,
                   int64_t parent_depth) {
    // If the second write throws, the chat has a depth but no parent, and check_hand_off_continue
    // refuses it.
    store.kv_set(depth_key(chat_id), std::to_string(parent_depth + 1));
    store.kv_set(parent_key(chat_id), parent_chat_id);
}

void check_hand_off_continue(const ChatStore& store, const AgentEntry& from, const std::string& current_chat_id,
                             const std::string& chat_id, const std::string& message) {
    if (chat_id.empty()) throw Error("chat_id is required");
    if (message.empty()) throw Error("message is required");
    std::optional<Session> chat = store.get_session(chat_id);
    if (!chat) throw Error(kNoSuchChat);
    std::optional<std::string> parent = store.kv_get(parent_key(chat_id));
    // An absent parent is unequal to every id, so a chat never marked as a hand-off is refused
    // too. `directs` is looked at again here, so dropping an agent from it also closes the chats
    // opened earlier.
    if (parent != current_chat_id || !directs(from, chat->agent)) throw Error(kNotYours);
}

// The chat id is part of the text because builtin__team__continue asks for it as chat_id.
std::string delegate_answer(const AgentSpec& directed, const std::string& chat_id, std::string_view reply) {
    return fmt::format("{} answered (chat {}):\n\n{}", directed.name, chat_id, reply);
}

std::string continue_answer(const std::string& chat_id, std::string_view reply) {
    return fmt::format("Reply (chat {}):\n\n{}", chat_id, reply);
}

}  // namespace corvane
