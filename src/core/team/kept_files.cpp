#include "core/team/kept_files.hpp"

namespace corvane {

std::optional<std::string> KeptFiles::read(const fs::path& path) {
    // The identity is taken before the read: a change during the read moves it, so the next call
    // reads again.
    const std::optional<FileIdentity> now = file_identity(path);
    {
        std::lock_guard lock(mutex_);
        auto it = texts_.find(path.native());
        if (it != texts_.end() && still_current(it->second.identity, now)) return it->second.text;
    }
    std::optional<std::string> text = now && !now->exists ? std::nullopt : read_file_if_exists(path);
    // A file system that tells no identity, or a file changed a moment ago, is read every time.
    if (now && now->settled) {
        std::lock_guard lock(mutex_);
        if (texts_.size() >= kMaxEntries) texts_.clear();
        texts_[path.native()] = KeptText{now, text};
    }
    return text;
}

std::vector<fs::path> KeptFiles::list(const fs::path& folder) {
    const std::optional<FileIdentity> now = file_identity(folder);
    {
        std::lock_guard lock(mutex_);
        auto it = listings_.find(folder.native());
        if (it != listings_.end() && still_current(it->second.identity, now)) return it->second.entries;
    }
    std::vector<fs::path> entries = list_dir_sorted(folder);
    if (now && now->settled) {
        std::lock_guard lock(mutex_);
        if (listings_.size() >= kMaxEntries) listings_.clear();
        listings_[folder.native()] = KeptListing{now, entries};
    }
    return entries;
}

std::optional<std::string> read_kept(KeptFiles* kept, const fs::path& path) {
    return kept ? kept->read(path) : read_file_if_exists(path);
}

std::vector<fs::path> list_kept(KeptFiles* kept, const fs::path& folder) {
    return kept ? kept->list(folder) : list_dir_sorted(folder);
}

}  // namespace corvane
