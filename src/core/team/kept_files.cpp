#include "core/team/kept_files.hpp"

namespace corvane {

std::optional<std::string> KeptFiles::read(const fs::path& path) {
    // The identity is taken before the read: a change during the read moves it, so the next call
    // reads again.
    const std::optional<FileIdentity> now = file_identity(path);
    auto current = [&now](const KeptText& kept) { return still_current(kept.identity, now); };
    if (auto kept = texts_.find(path.native(), current)) return std::move(kept->text);
    std::optional<std::string> text = now && !now->exists ? std::nullopt : read_file_if_exists(path);
    // A file system that tells no identity, or a file changed a moment ago, is read every time.
    if (now && now->settled) texts_.put(path.native(), KeptText{now, text});
    return text;
}

std::vector<fs::path> KeptFiles::list(const fs::path& folder) {
    const std::optional<FileIdentity> now = file_identity(folder);
    auto current = [&now](const KeptListing& kept) { return still_current(kept.identity, now); };
    if (auto kept = listings_.find(folder.native(), current)) return std::move(kept->entries);
    // A folder that is not there has no entries (every send asks for the skills folders, which many
    // accounts and agents do not have).
    if (now && !now->exists) return {};
    std::vector<fs::path> entries = list_dir_sorted(folder);
    if (now && now->settled) listings_.put(folder.native(), KeptListing{now, entries});
    return entries;
}

std::optional<std::string> read_kept(KeptFiles* kept, const fs::path& path) {
    return kept ? kept->read(path) : read_file_if_exists(path);
}

std::vector<fs::path> list_kept(KeptFiles* kept, const fs::path& folder) {
    return kept ? kept->list(folder) : list_dir_sorted(folder);
}

}  // namespace corvane
