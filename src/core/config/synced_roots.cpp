/*
 * Both functions read one name list, so joined folders and matched paths agree.
 */
#include "core/config/synced_roots.hpp"

namespace corvane {

std::vector<std::filesystem::path> synced_roots(const std::filesystem::path& account_dir) {
    std::vector<std::filesystem::path> roots;
    for (std::string_view name : kSyncedRootNames) roots.push_back(account_dir / name);
    return roots;
}

bool is_synced_path(std::string_view relative_path) {
    for (std::string_view root : kSyncedRootNames) {
        // The '/' test keeps "agents-old" from passing as "agents"; the size test first keeps the
        // index in range.
        if (relative_path.starts_with(root) &&
            (relative_path.size() == root.size() || relative_path[root.size()] == '/'))
            return true;
    }
    return false;
}

}  // namespace corvane
