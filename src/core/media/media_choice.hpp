// Which road a kind of media takes, read from the media settings alone.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/config/records.hpp"

namespace corvane {

// True when the kind's model setting (`image_model` for "image", `video_model` for "video",
// `music_model` for any other kind) is exactly "cloud" and `cloud` holds an entry for the kind.
bool media_uses_cloud(const MediaConfig& media, std::string_view kind);

// True when `on` holds a non-empty node id for the kind, or when the kind's model setting is set to
// any value ("cloud" included).
bool media_kind_chosen(const MediaConfig& media, std::string_view kind);

// The kind's model setting: `image_model` for "image", `video_model` for "video", `music_model` for
// any other kind.
const OptText& media_kind_model(const MediaConfig& media, std::string_view kind);
OptText& media_kind_model(MediaConfig& media, std::string_view kind);

// The node id `on` names for the kind when it is not empty.
std::optional<std::string> media_kind_node(const MediaConfig& media, std::string_view kind);

}  // namespace corvane
