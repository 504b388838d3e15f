// The account's kept team files: the contents of the agents' (and the team's) files and the listings
// of the skills folders, each kept with the identity (device, inode, size, change time) it had when
// read. Every call takes the identity again and reads afresh whenever it moved, so an edit made by
// hand, by peer sync or by another request is seen at the next call; only a read whose identity is
// unchanged since it settled is answered from memory.
//
// One KeptFiles belongs to one engine state (AppPaths::kept_files); an account switch or a test
// starts with an empty one. Without one (paths made outside an engine) every call reads the disk.
// All calls are plain blocking file work, safe from several threads at once.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/files.hpp"
#include "core/common/small_cache.hpp"

namespace corvane {

namespace fs = std::filesystem;

class KeptFiles {
public:
    // The file's content, nothing when it is missing; read_file_if_exists's errors otherwise.
    std::optional<std::string> read(const fs::path& path);

    // The folder's entries as list_dir_sorted gives them (and its errors), none for a folder that is
    // missing; listed again whenever the folder's identity moved (an entry added, removed or renamed
    // moves it).
    std::vector<fs::path> list(const fs::path& folder);

private:
    static constexpr size_t kMaxEntries = 1024;
    struct KeptText {
        std::optional<FileIdentity> identity;
        std::optional<std::string> text;
    };
    struct KeptListing {
        std::optional<FileIdentity> identity;
        std::vector<fs::path> entries;
    };
    SmallCache<std::string, KeptText> texts_{kMaxEntries};
    SmallCache<std::string, KeptListing> listings_{kMaxEntries};
};

// Through `kept` when there is one, else straight from the disk.
std::optional<std::string> read_kept(KeptFiles* kept, const fs::path& path);
std::vector<fs::path> list_kept(KeptFiles* kept, const fs::path& folder);

}  // namespace corvane
