#include "core/local/find_gguf.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path expand_folder(std::string_view folder) {
    if (folder == "~" || folder.starts_with("~/")) {
        if (std::optional<fs::path> home = home_dir()) {
            if (folder == "~") return *home;
            return *home / fs::path(folder.substr(2));
        }
    }
    return fs::path(folder);
}

bool has_gguf_extension(const fs::path& name_path) {
    const std::string name = name_path.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return ascii_iequals(std::string_view(name).substr(dot + 1), "gguf");
}

}  // namespace

std::vector<FoundGguf> find_gguf_files(std::string_view folder, size_t limit) {
    std::vector<FoundGguf> found;
    // One open listing per folder level on the way down; an explicit stack, so that no depth of
    // folders can exhaust the thread's own stack.
    std::vector<fs::directory_iterator> stack;
    std::error_code ec;
    stack.emplace_back(expand_folder(folder), ec);
    if (ec) return found;
    while (!stack.empty()) {
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        if (found.size() >= limit) break;
        const fs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) {
            // The rest of this folder cannot be read: go on with the folder above.
            it = fs::directory_iterator();
            ec.clear();
        }
        std::error_code entry_ec;
        const fs::file_status own = entry.symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_directory(own)) {
            fs::directory_iterator inner(entry.path(), entry_ec);
            if (!entry_ec) stack.push_back(std::move(inner));
            continue;
        }
        if (!fs::is_regular_file(own) || !has_gguf_extension(entry.path())) continue;
        const uintmax_t size = entry.file_size(entry_ec);
        found.push_back(FoundGguf{utf8_lossy(entry.path().string()), entry_ec ? 0 : static_cast<uint64_t>(size)});
    }
    return found;
}

}  // namespace corvane
