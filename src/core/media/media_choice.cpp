/*
 * Answers from the media settings which road a kind takes; the other functions build on
 * media_kind_model, media_kind_node or both, and nothing is changed here.
 */
#include "core/media/media_choice.hpp"

namespace corvane {

const OptText& media_kind_model(const MediaConfig& media, std::string_view kind) {
    // The branches are all fields of `media`, so the reference points into it and must not outlive
    // it.
    return kind == "image" ? media.image_model : kind == "video" ? media.video_model : media.music_model;
}

OptText& media_kind_model(MediaConfig& media, std::string_view kind) {
    return kind == "image" ? media.image_model : kind == "video" ? media.video_model : media.music_model;
}

bool media_uses_cloud(const MediaConfig& media, std::string_view kind) {
    // An unset model never equals "cloud", and the comparison is case-sensitive.
    return media_kind_model(media, kind) == std::optional<std::string>("cloud") && media.cloud.contains(std::string(kind));
}

std::optional<std::string> media_kind_node(const MediaConfig& media, std::string_view kind) {
    auto it = media.on.find(std::string(kind));
    if (it == media.on.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool media_kind_chosen(const MediaConfig& media, std::string_view kind) {
    return media_kind_node(media, kind).has_value() || media_kind_model(media, kind).has_value();
}

}  // namespace corvane
