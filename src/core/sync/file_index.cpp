#include "core/sync/file_index.hpp"

#include "core/common/error.hpp"

namespace corvane {

std::vector<std::filesystem::path> synced_roots(const std::filesystem::path&) { throw Error("not built yet"); }
bool is_memory_file(std::string_view) { throw Error("not built yet"); }
std::string content_hash(std::string_view, std::string_view) { throw Error("not built yet"); }
std::vector<FileEntry> file_index(const std::filesystem::path&) { throw Error("not built yet"); }
std::pair<PullRequest, PullRequest> plan_pull_push(const Manifest&, const Manifest&) { throw Error("not built yet"); }
std::string merge_memory_lines(std::string_view, std::string_view) { throw Error("not built yet"); }

}  // namespace corvane
