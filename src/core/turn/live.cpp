#include "core/turn/live.hpp"

#include "core/common/change_stamp.hpp"

namespace corvane {

std::optional<std::string> LiveTexts::read(const std::string& chat_id) const {
    std::lock_guard lock(mutex_);
    auto it = texts_.find(chat_id);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

LiveGuard::~LiveGuard() {
    if (texts_) live_end(*texts_, chat_id_);
}

LiveGuard live_start(std::shared_ptr<LiveTexts> texts, std::string chat_id) {
    {
        std::lock_guard lock(texts->mutex_);
        texts->texts_[chat_id].clear();
    }
    return LiveGuard(std::move(texts), std::move(chat_id));
}

void live_append(LiveTexts& texts, const std::string& chat_id, std::string_view piece) {
    std::lock_guard lock(texts.mutex_);
    if (auto it = texts.texts_.find(chat_id); it != texts.texts_.end()) it->second.append(piece);
}

void live_reset(LiveTexts& texts, const std::string& chat_id) {
    std::lock_guard lock(texts.mutex_);
    if (auto it = texts.texts_.find(chat_id); it != texts.texts_.end()) it->second.clear();
}

void live_end(LiveTexts& texts, const std::string& chat_id) {
    {
        std::lock_guard lock(texts.mutex_);
        texts.texts_.erase(chat_id);
    }
    changes::raise_change_stamp();
}

}  // namespace corvane
