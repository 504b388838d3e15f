/*
 * Keeps the data folder from being shared with agents. Both list functions rely on
 * meets_data_folder, but one rejects the request at the first bad folder and the other drops bad
 * folders with a warning and keeps the rest in order.
 */
#include "core/config/shared_folders.hpp"

#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/config/paths.hpp"

namespace corvane {

bool meets_data_folder(const fs::path& data_dir, std::string_view folder) {
    if (data_dir.empty()) return false;
    const fs::path path = expand_home(folder);
    // Both directions count: with data in /home/u/data, sharing /home/u/data/x exposes part of it
    // and sharing /home/u exposes all of it.
    return path_is_within(data_dir, path) || path_is_within(path, data_dir);
}

void refuse_data_folder_shares(const fs::path& data_dir, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders)
        if (meets_data_folder(data_dir, folder)) throw Error(std::string(kDataFolderNotShared), 400);
}

std::vector<std::string> without_data_folder_shares(const fs::path& data_dir, const std::vector<std::string>& folders,
                                                    std::string_view where) {
    std::vector<std::string> kept;
    kept.reserve(folders.size());
    for (const std::string& folder : folders) {
        if (meets_data_folder(data_dir, folder)) {
            spdlog::warn("{} in {} is left out: the data folder cannot be shared with agents", folder, where);
            continue;
        }
        kept.push_back(folder);
    }
    return kept;
}

}  // namespace corvane
