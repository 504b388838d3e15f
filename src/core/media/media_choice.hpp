// Which road a kind of media takes, read from the media settings alone.
#pragma once
#include <string_view>

#include "core/config/records.hpp"

namespace corvane {

// True when the kind's model setting (`image_model` for "image", `video_model` for "video",
// `music_model` for any other kind) is exactly "cloud" and `cloud` holds an entry for the kind.
bool media_uses_cloud(const MediaConfig& media, std::string_view kind);

}  // namespace corvane
