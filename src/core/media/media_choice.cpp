#include "core/media/media_choice.hpp"

namespace corvane {

bool media_uses_cloud(const MediaConfig& media, std::string_view kind) {
    const OptText& model = kind == "image" ? media.image_model : kind == "video" ? media.video_model : media.music_model;
    return model == std::optional<std::string>("cloud") && media.cloud.contains(std::string(kind));
}

}  // namespace corvane
