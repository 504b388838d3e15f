/*
 * Keeps the remembered model lists and the refused model names, each method taking its own
 * object's mutex before it touches the container.
 */
#include "core/providers/caches.hpp"

namespace corvane {

void ModelListCache::remember(const std::string& provider_id, const std::vector<ProviderModel>& models) {
    std::lock_guard lock(mutex_);
    lists_[provider_id] = models;
}

std::optional<std::vector<ProviderModel>> ModelListCache::last(const std::string& provider_id) const {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(provider_id);
    if (it == lists_.end()) return std::nullopt;
    // The copy is made while the lock is still held, so a later remember cannot change the
    // caller's list.
    return it->second;
}

void PictureRefusals::remember(const std::string& model) {
    std::lock_guard lock(mutex_);
    names_.insert(model);
}

bool PictureRefusals::refused(const std::string& model) const {
    std::lock_guard lock(mutex_);
    return names_.count(model) > 0;
}

}  // namespace corvane
