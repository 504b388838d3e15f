// Model references ("<provider>/<model>", optionally pinned to a computer as
// "@<node id>/<provider>/<model>") and the small content helpers the clients share.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/providers/provider.hpp"

namespace corvane {

// What a picture becomes for a model that cannot see pictures.
inline constexpr std::string_view kPicturePlaceholder =
    "(A picture was here; this model cannot see pictures, so it was left out.)";

// Cuts at the first "/": the provider before it, the model after it (which may hold more slashes).
// Nothing when there is no "/". Nothing is trimmed; either part may be empty.
std::optional<ModelRef> split_model_ref(std::string_view ref);

// Reads a reference that may be pinned to a computer of the account. A reference pinned to this
// computer (`node_id`) is read as an ordinary one; one pinned to another computer gives that
// computer's provider id and the whole "<provider>/<model>" as the model name.
std::optional<ModelRef> parse_remote_model_ref(std::string_view ref, std::string_view node_id);

// "pc-" and the first 10 ASCII letters and digits of the node id, in lower case.
std::string computer_provider_id(std::string_view node_id);

// The texts of the message's text parts, joined with nothing between them.
std::string join_text_parts(const ModelMessage& message);

// One element of an OpenAI-style "content" array as text: the picture placeholder for an
// "image_url" element, the element's "text" otherwise, or the empty text.
std::string picture_placeholder_text(const nlohmann::json& element);

}  // namespace corvane
