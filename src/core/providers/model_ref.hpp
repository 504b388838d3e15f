// Model references ("<provider>/<model>", optionally pinned to a computer as
// "@<node id>/<provider>/<model>").
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/providers/provider.hpp"

namespace corvane {

// Cuts at the first "/": the provider before it, the model after it (which may hold more slashes).
// Nothing when there is no "/". Nothing is trimmed; either part may be empty.
std::optional<ModelRef> split_model_ref(std::string_view ref);

// A reference pinned to one computer, "@<node id>/<rest>": the node id (between the "@" and the
// first "/" after it) and the rest. Nothing when the text does not begin with "@" or has no "/"
// after it. Nothing is trimmed.
struct PinnedModelRef {
    std::string node_id;
    std::string rest;
};
std::optional<PinnedModelRef> split_pinned_model_ref(std::string_view ref);

// Reads a reference that may be pinned to a computer of the account. A reference pinned to this
// computer (`node_id`) is read as an ordinary one; one pinned to another computer gives that
// computer's provider id and the whole "<provider>/<model>" as the model name.
std::optional<ModelRef> parse_remote_model_ref(std::string_view ref, std::string_view node_id);

// "pc-" and the first 10 ASCII letters and digits of the node id, in lower case.
std::string computer_provider_id(std::string_view node_id);

}  // namespace corvane
