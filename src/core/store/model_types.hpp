// The two small values that the model providers and the chat store share: the model a chat uses
// and the role of a message. (Their text forms live with the store's records.)
#pragma once
#include <string>

namespace corvane {

// The model of a chat: a provider id and a model name within that provider.
struct ModelRef {
    std::string provider;
    std::string model;

    bool operator==(const ModelRef&) const = default;
};

enum class Role { system, user, assistant, tool };

}  // namespace corvane
