// The ZIP containers of Word and OpenDocument files: reading one entry, making a new container, and
// making a container again with one entry replaced and every other entry copied raw (its
// compressed bytes, method, checksum, time and name unchanged, in the old order).
//
// A new or changed container is made whole in memory and given as bytes, for the caller to put in
// place of the old file at once. Blocking file work; errors are corvane::Error.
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
// The same for the container in the open file `fd` (read through a descriptor of its own; `fd` stays
// the caller's), `path` naming it in the texts.
std::string read_zip_text_entry(int fd, const fs::path& path, std::string_view part);

struct NewZipEntry {
    std::string name;
    std::string data;
    bool stored = false;  // uncompressed; otherwise Deflate at the default level
};

// A new container with these entries in order, each dated 1980-01-01 00:00:00 with Unix permissions
// 0644.
std::string new_zip(const std::vector<NewZipEntry>& entries);
// new_zip written over `path` by replace_file_contents.
void write_new_zip(const fs::path& path, const std::vector<NewZipEntry>& entries);

// The container in the open file `fd` (see read_zip_text_entry) again, with the entry `part`
// replaced by `data` (Deflate, dated 1980-01-01 00:00:00, 0644); every other entry is copied raw.
std::string zip_with_entry_replaced(int fd, const fs::path& path, std::string_view part, std::string_view data);

}  // namespace corvane
