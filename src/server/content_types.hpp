// Content types of the web interface files, by the extension of the path's last segment.
#pragma once
#include <string_view>

#include "core/common/text.hpp"

namespace corvane {

namespace content_types_detail {

struct Entry {
    std::string_view extension;
    std::string_view type;
};

inline constexpr Entry TABLE[] = {
    {"avif", "image/avif"},        {"bmp", "image/bmp"},          {"css", "text/css"},
    {"csv", "text/csv"},           {"flac", "audio/flac"},        {"gif", "image/gif"},
    {"gz", "application/gzip"},    {"htm", "text/html"},          {"html", "text/html"},
    {"ico", "image/x-icon"},       {"jpeg", "image/jpeg"},        {"jpg", "image/jpeg"},
    {"js", "text/javascript"},     {"json", "application/json"},  {"map", "text/plain"},
    {"md", "text/markdown"},       {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},          {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},          {"otf", "font/otf"},           {"pdf", "application/pdf"},
    {"png", "image/png"},          {"svg", "image/svg+xml"},      {"tar", "application/x-tar"},
    {"ttf", "font/ttf"},           {"txt", "text/plain"},         {"wasm", "application/wasm"},
    {"wav", "audio/wav"},          {"webm", "video/webm"},        {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},       {"xml", "text/xml"},           {"zip", "application/zip"},
};

}  // namespace content_types_detail

// The type for a path: from the text after the last dot of its last segment (none when the segment
// has no dot or only a leading one), compared without regard to ASCII case;
// "application/octet-stream" when there is no extension or it is not known.
constexpr std::string_view content_type_for(std::string_view path) {
    constexpr std::string_view fallback = "application/octet-stream";
    auto slash = path.rfind('/');
    auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fallback;
    auto extension = last.substr(dot + 1);
    for (const auto& e : content_types_detail::TABLE)
        if (ascii_iequals(e.extension, extension)) return e.type;
    return fallback;
}

}  // namespace corvane
