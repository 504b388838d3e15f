#include "core/sync/bundle_files.hpp"

#include "core/common/error.hpp"

namespace corvane {

std::vector<FileData> read_bundle_files(const std::filesystem::path&, const std::vector<std::string>&) {
    throw Error("not built yet");
}
FilesApplied apply_bundle_files(const std::filesystem::path&, const std::vector<FileData>&) {
    throw Error("not built yet");
}

}  // namespace corvane
