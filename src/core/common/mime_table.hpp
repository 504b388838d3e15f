// The extension table behind mime_for_name: built at build time from the system's media-types
// table (/etc/mime.types), sorted by extension in byte order, one entry per extension, extensions in
// lower case. Only file_kinds.cpp reads it.
#pragma once
#include <span>
#include <string_view>

namespace corvane {

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

extern const std::span<const MimeEntry> kMimeTable;

}  // namespace corvane
