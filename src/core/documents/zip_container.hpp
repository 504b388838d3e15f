// The ZIP containers of Word and OpenDocument files: reading one entry, writing a new container,
// and writing a container again with one entry replaced and every other entry copied raw (its
// compressed bytes, method, checksum, time and name unchanged, in the old order).
//
// Writes go to a fresh "<name>.<random>.cvn-tmp" beside the target and are renamed over it, so the
// old file stays whole until the new one is complete. Blocking file work; errors are corvane::Error.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

// Entries larger than this (unpacked, as the archive states) are not read. The main part of a real
// document is a few kilobytes per page, so this is thousands of pages; a few hundred kilobytes of
// compressed data can state as much, and an edit holds the part several times over.
inline constexpr uint64_t kMaxZipEntryBytes = 64ull << 20;

// The entry `part` of the container at `path` as UTF-8 text. Throws the operating system's text when
// the file cannot be opened, "<path> does not open as a document (<reason>)" when it is no ZIP
// archive, "<path> has no <part>; it may be damaged" when the entry is missing or cannot be opened,
// "<path> is over 64 MiB unpacked, too large to read" when it is larger than kMaxZipEntryBytes, and
// the reader's text when reading fails or the text is not UTF-8.
std::string read_zip_text_entry(const fs::path& path, std::string_view part);

struct NewZipEntry {
    std::string name;
    std::string data;
    bool stored = false;  // uncompressed; otherwise Deflate at the default level
};

// Writes a new container with these entries in order, each dated 1980-01-01 00:00:00 with Unix
// permissions 0644.
void write_new_zip(const fs::path& path, const std::vector<NewZipEntry>& entries);

// Writes the container at `path` again with the entry `part` replaced by `data` (Deflate, dated
// 1980-01-01 00:00:00, 0644); every other entry is copied raw.
void rewrite_zip_entry(const fs::path& path, std::string_view part, std::string_view data);

}  // namespace corvane
