// What the model clients learn between calls and keep for the life of the process: the last
// non-empty model list of each Anthropic provider id, and the exact names of the models that
// refused a picture. One per process, handed from engine state to engine state like the HTTP
// client, so that a rebuilt registry finds what the previous one learnt; a test makes its own.
// Each part has its own mutex, held only to copy in or out, never across a network wait.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/providers/provider.hpp"

namespace corvane {

class ModelListCache {
public:
    void remember(const std::string& provider_id, const std::vector<ProviderModel>& models);
    std::optional<std::vector<ProviderModel>> last(const std::string& provider_id) const;

private:
    mutable std::mutex mutex_;  // guards lists_
    std::map<std::string, std::vector<ProviderModel>> lists_;
};

// Only ever gains names.
class PictureRefusals {
public:
    void remember(const std::string& model);
    bool refused(const std::string& model) const;

private:
    mutable std::mutex mutex_;  // guards names_
    std::set<std::string> names_;
};

struct ProviderCaches {
    ModelListCache model_lists;
    PictureRefusals picture_refusals;
};

}  // namespace corvane
