// The live reply texts: for every chat whose agent is answering right now, the text of the reply
// written so far in the current round, so that other windows can follow the reply while it is
// written. One table serves the node; its mutex is held only for one call, never across a wait.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class LiveGuard;

class LiveTexts {
public:
    // The chat's live text, when its agent is answering.
    std::optional<std::string> read(const std::string& chat_id) const;

private:
    friend class LiveGuard;
    friend void live_append(LiveTexts&, const std::string&, std::string_view);
    friend void live_reset(LiveTexts&, const std::string&);
    friend void live_end(LiveTexts&, const std::string&);
    friend LiveGuard live_start(std::shared_ptr<LiveTexts>, std::string);

    mutable std::mutex mutex_;  // guards texts_
    std::map<std::string, std::string> texts_;
};

// The hold of one answering turn on its chat's live text: letting go of it ends the live text.
class LiveGuard {
public:
    LiveGuard(std::shared_ptr<LiveTexts> texts, std::string chat_id)
        : texts_(std::move(texts)), chat_id_(std::move(chat_id)) {}
    LiveGuard(LiveGuard&& other) noexcept = default;
    LiveGuard& operator=(LiveGuard&&) = delete;
    LiveGuard(const LiveGuard&) = delete;
    ~LiveGuard();

private:
    std::shared_ptr<LiveTexts> texts_;
    std::string chat_id_;
};

// Sets the chat's live text to the empty text (an earlier one is replaced) and gives the guard.
LiveGuard live_start(std::shared_ptr<LiveTexts> texts, std::string chat_id);
// Appends to the chat's live text; nothing when the chat has none.
void live_append(LiveTexts& texts, const std::string& chat_id, std::string_view piece);
// Empties the chat's live text when there is one.
void live_reset(LiveTexts& texts, const std::string& chat_id);
// Removes the chat's live text and raises the change stamp, so that other windows notice the end
// of the reply.
void live_end(LiveTexts& texts, const std::string& chat_id);

}  // namespace corvane
