// What the media routes read of the model hub: a repository's file list turned into a model the
// person adds (its size, its biggest part, its licence, whether it is gated), and the search for
// diffusers models of one kind. Pure readers of the hub's answers, which are outside input: they
// never throw on an odd answer but count what they cannot read as missing.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"

namespace corvane {

// A repository name of the hub a model may be added by: two pieces around one "/", each of ASCII
// letters, digits, ".", "_" and "-" and neither "." nor "..".
bool is_media_repo_name(std::string_view repo);

// The model the person adds from the hub's answer to GET /api/models/<repo>?blobs=true: the sizes
// of the files the standard pipeline patterns count (a file's "size", else its "lfs" "size"), the
// biggest group of them (files below one top folder, or one top file), "gated" (a text counts as
// true), the licence of "cardData" ("license_name", else "license") and the label (the name piece
// with "-" and "_" as spaces). A total of 0 bytes: nothing (the repository has no diffusers folders).
std::optional<CustomMedia> custom_media_from_hub(std::string_view repo, std::string_view kind,
                                                 const nlohmann::json& answer);

// The hub's pipeline tags searched for a kind: "video" text-to-video and image-to-video, "music"
// text-to-audio, anything else text-to-image and image-to-image.
std::vector<std::string> media_search_tags(std::string_view kind);

// The search text as it goes into the hub's query: trimmed, every byte but ASCII letters, digits,
// "-", "." and "_" as "%" and two upper-case hex digits.
std::string media_search_text(std::string_view q);

// The hits of a search, kept across its requests.
struct MediaSearch {
    std::vector<nlohmann::json> hits;  // {"created", "downloads", "gated", "license", "likes", "pipeline", "repo"}
};

// Adds the hits of one answer body (a JSON array; anything else adds none) found with `tag`,
// skipping elements without a non-empty "id" and repos already kept.
void add_media_search_answer(MediaSearch& search, std::string_view body, std::string_view tag);

// The kept hits by "downloads" (read as an unsigned 64-bit integer, anything else as 0), most first,
// equal counts in the order found; at most 24.
nlohmann::json media_search_result(const MediaSearch& search);

}  // namespace corvane
