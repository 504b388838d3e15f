// The media model catalogue: the picture, video and music models the media engine can fetch and run
// (fourteen built-in rows, then the models the person added), the speech-to-text sizes and the
// speaking voices of the engine, and how a model fits this computer.
//
// The list is built anew at every use from the media settings; nothing of it is stored. Pure rules:
// nothing here touches the disk or fails.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/records.hpp"

namespace corvane {

// One catalogue row. Sizes are decimal gigabytes (10^9 bytes) held as 32-bit floats.
struct MediaModel {
    std::string id;    // kept in image_model / video_model / music_model when chosen
    std::string kind;  // "image", "video" or "music"
    std::string label;
    std::string blurb;
    std::string repo;  // a hub repository "owner/name", or "local/<slug>" for a model added from here
    std::string license;
    std::vector<std::string> files;  // the file patterns the engine downloads (its "allow")
    float size_gb = 0;   // download size
    float total_gb = 0;  // memory the whole model takes when loaded
    float part_gb = 0;   // the biggest piece that sits on the card at one time
    bool cpu_ok = false;
    bool commercial = false;
    bool fp16_variant = false;
    bool legacy = false;  // no longer offered: listed only while chosen
    bool operator==(const MediaModel&) const = default;
};

// The fourteen built-in rows in catalogue order.
const std::vector<MediaModel>& builtin_media_catalog();

// The built-in rows, then one row per added model in list order ("hf:<repo>"), skipping a repo
// already listed. Cannot fail.
std::vector<MediaModel> media_catalog_entries(const std::vector<CustomMedia>& custom);

// The files of a hub repository that make up a pipeline, in this order: every model the person adds
// downloads them, and they are what counts towards a hub model's size.
const std::vector<std::string>& standard_pipeline_patterns();

// A pattern ending in "/*" matches every path below that folder, at any depth; any other pattern
// only the identical path.
bool file_pattern_matches(std::string_view pattern, std::string_view path);

// The row's mark for the page: for pictures "edits" (a repo of FLUX.2 klein, FLUX 3 or Qwen-Image)
// or "redraws"; "" for the other kinds.
std::string media_pictures(const MediaModel& model);
// A row whose maker asks people to accept terms first (its blurb says "accept its terms").
bool media_gated(const MediaModel& model);

// How the model fits this computer: "gpu", "offload", "split", "ram" or "tight". `card_gb` is the
// usable graphics card's memory (none without one), `ram_gb` the system memory.
const char* media_fit(const MediaModel& model, std::optional<float> card_gb, float ram_gb);

// One speech-to-text size of the engine.
struct HearingSize {
    const char* id;
    const char* label;
    float gigabytes;
};
// "tiny", "base", "small", "medium", "large-v3", in this order.
std::span<const HearingSize> hearing_sizes();
// The row of an id, compared exactly; none for another text.
const HearingSize* find_hearing_size(std::string_view id);

// One speaking voice of the engine: its id and the label shown.
struct Voice {
    const char* id;
    const char* label;
};
// The twenty-seven voices in their fixed order, "af_heart" first.
std::span<const Voice> kokoro_voices();

}  // namespace corvane
