#include "core/local/overview.hpp"

#include "core/common/text.hpp"

namespace corvane {

using ojson = nlohmann::ordered_json;

ojson hub_file_download_state(const DownloadLookup& lookup, const fs::path& partial) {
    std::error_code ec;
    const auto file_size = fs::file_size(partial, ec);
    const uint64_t size = ec ? 0 : static_cast<uint64_t>(file_size);
    const std::string key = utf8_lossy(partial.filename().string());
    if (auto entry = lookup ? lookup(key) : std::nullopt) {
        return ojson{{"completed", entry->state == "running" ? entry->completed : size},
                     {"error", entry->error ? ojson(*entry->error) : ojson(nullptr)},
                     {"key", entry->key},
                     {"speed", entry->speed},
                     {"state", entry->state},
                     {"total", entry->total}};
    }
    if (size > 0) return ojson{{"completed", size}, {"key", key}, {"speed", 0}, {"state", "paused"}, {"total", 0}};
    return nullptr;
}

}  // namespace corvane
