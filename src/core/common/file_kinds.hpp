// A file's kind: its MIME type from its first bytes or from its name, and whether bytes are text.
//
// mime_for_name uses the common extension table of web servers, Debian's media-types table
// (/etc/mime.types) compiled into the program at build time; the node's own web files keep their
// own smaller table (server/content_types.hpp). All functions are pure except sniff_file_head,
// which reads at most 16 bytes of a file (callers on the async runtime use the blocking pool).
// None of them ever throws.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The type the first bytes show: PNG, JPEG, GIF, WebP or PDF; nothing for anything else (and for
// fewer than 3 bytes).
std::optional<std::string_view> mime_from_magic(std::string_view bytes);

// The type of the text after the name's last "." (letters compared without regard to case);
// "application/octet-stream" when there is no "." or the table does not know the extension.
std::string_view mime_for_name(std::string_view name);

// The type of a file: mime_from_magic of its first 16 bytes (one read; a file that cannot be opened
// or read counts as no bytes), else mime_for_name of the path. Content wins over the name.
std::string sniff_file_head(const std::filesystem::path& path);

// Whether bytes are not text: of the first 8192 bytes, a NUL byte, or more than one character in
// twenty replaced (U+FFFD) when they are decoded as UTF-8. Empty bytes are text.
bool looks_binary(std::string_view bytes);

}  // namespace corvane
