// Looking for GGUF model files already on the disk, below a folder the person names, so that they can
// be offered for use. Plain blocking file work (run it on the blocking pool); it never fails and never
// follows a symbolic link: unreadable places are skipped and the walk goes on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// One GGUF file the walk met.
struct FoundGguf {
    std::string path;   // as the walk reached it; bytes that are not UTF-8 replaced by U+FFFD
    uint64_t size = 0;  // its length in bytes; 0 when that could not be read
    bool operator==(const FoundGguf&) const = default;
};

// The regular files below `folder` whose extension (the text after the last "." of a name that does
// not begin with that ".") is "gguf" in any letter case, in the order of a depth-first walk that takes
// each folder's entries as the system lists them; at most `limit` of them. "~" and a leading "~/"
// stand for the home folder; a folder that does not exist gives an empty list.
std::vector<FoundGguf> find_gguf_files(std::string_view folder, size_t limit);

}  // namespace corvane
