// Agents answering in shared chats. An agent never works inside a shared chat: it works in a local
// mirror chat of this computer (one per shared chat and agent, its memory of that chat), is shown in
// a fixed frame what the others said since it last answered and what its owner asks, and its reply
// is then posted at once (full send) or held here for the person to send, edit or discard. The
// answer itself runs a turn, so it lies with the turn (core/turn/shared_chat_answer.hpp).
//
// While an agent answers, the chat's answer state (in memory only, on the engine state) says which
// agent works, which of its actions wait for the person's approval and the last job's error. The
// send route's busy check and working mark are one hold of the states' lock, so one agent at a time
// answers in a chat; the job always ends with finish_answer. The states' mutex is held only for its
// own short read or change, never across an await. Never: another member's words are written into
// the prompt in a form that could pass for the owner's (texts and labels are escaped).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The answer states and the prompt's input hold JSON values, so the full type is needed here.
#include <nlohmann/json.hpp>

#include "core/store/model_types.hpp"

namespace corvane {

struct ProviderModel;

inline constexpr const char* kYourOwner = "your owner";

struct AnswerState {
    nlohmann::json approvals = nlohmann::json::array();  // {id, tool_id, name, input}, in arrival order
    std::optional<std::string> working;                  // the name of the agent answering now
    std::optional<std::string> error;                    // the last job's error
};

// The answer states of one engine state's shared chats (handed on at an account switch), and the
// lock of the held replies' and hidden messages' read-change-write. An entry is made, empty, the
// first time a chat's state changes; entries are never removed. `mutex_` guards `states_` only;
// `drafts` is taken alone.
class SharedAnswerStates {
public:
    // A copy of the chat's state; an empty one when it has none.
    AnswerState state(std::string_view chat) const;
    // {"working": text or null, "approvals": [...], "error": text or null}.
    nlohmann::json state_json(std::string_view chat) const;
    // The busy check and the working mark in one hold: when an agent already answers in the chat,
    // gives its name and changes nothing; otherwise marks `name` working, clears the error and the
    // approvals and gives nothing.
    std::optional<std::string> begin_answer(std::string_view chat, std::string name);
    // Ends the answer: nobody working, no approvals; the error's text when given (else the error is
    // left as begin_answer made it).
    void finish_answer(std::string_view chat, std::optional<std::string> error);
    void add_pending_approval(std::string_view chat, std::string id, std::string tool_id, std::string name,
                              nlohmann::json input);
    // Removes every approval whose tool_id is `tool_id`; the others keep their order.
    void drop_pending_approval(std::string_view chat, std::string_view tool_id);

    std::mutex drafts;  // held across one read-change-write of a chat's held replies or hidden messages

private:
    AnswerState& entry(std::string_view chat);
    mutable std::mutex mutex_;
    std::map<std::string, AnswerState, std::less<>> states_;
};

// ---- pure pieces ----

// What the prompt of one answer is made of.
struct SharedPromptInput {
    std::string title;         // the shared chat's opened title
    std::string asker;         // the owner's name ("your owner" when the settings have none)
    std::string me;            // this account's id
    std::string agent;         // the answering agent's id
    nlohmann::json members;    // the chat's members as listed
    nlohmann::json entries;    // the message entries since the agent last answered, in order
    std::string question;      // the owner's question, trimmed
};

// Who else is in the chat, as the frame names them: "account <id>" for each member entry whose text
// `account` is not `me`, in the members' order (entries without one are dropped). Members are named
// by account, never by the name they chose, so that none can pass for the asker or drop out of the
// list by taking the asker's name.
std::vector<std::string> other_member_names(const nlohmann::json& members, std::string_view me);

// The prompt the agent answers: the frame naming the chat and its people, the transcript of what
// was said ("(nothing new)" when nothing), and the owner's question ("Please answer." when empty).
std::string shared_answer_prompt(const SharedPromptInput& input);

// The model of a new mirror chat: the agent's default when it is not pinned to a computer and is
// listed, else the default for new chats when listed, else the first listed model; nothing when
// nothing is listed.
std::optional<ModelRef> choose_mirror_model(const std::optional<std::string>& agent_default,
                                            const ModelRef& new_chat_default, const std::vector<ProviderModel>& models);

}  // namespace corvane
