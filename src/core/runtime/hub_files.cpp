/*
 * Builds model-hub addresses and picks sizes and GGUF file names out of the hub's JSON listings.
 * Entries of an unexpected shape yield nothing or 0 instead of throwing, so one odd entry does not
 * spoil a listing.
 */
#include "core/runtime/hub_files.hpp"

#include <nlohmann/json.hpp>

#include "core/common/text.hpp"

namespace corvane {

namespace {

std::optional<uint64_t> whole_size(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("size");
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values are read first because one above the int64_t maximum would not fit the
    // signed read below.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    int64_t value = it->get<int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<uint64_t>(value);
}

}  // namespace

bool is_hub_repo_name(std::string_view repo) {
    // "owner/name" passes; "name" has no slash, and "a/../b" could climb out of the address path
    // it is put into.
    return repo.find('/') != std::string_view::npos && repo.find("..") == std::string_view::npos;
}

std::string hub_tree_address(std::string_view hub, std::string_view repo) {
    return std::string(hub) + "/api/models/" + std::string(repo) + "/tree/main?recursive=true";
}

std::string hub_file_address(std::string_view hub, std::string_view repo, std::string_view path) {
    return std::string(hub) + "/" + std::string(repo) + "/resolve/main/" + std::string(path);
}

uint64_t hub_entry_size(const nlohmann::json& entry) {
    // The entry's own size wins over the one under "lfs"; 0 means that neither is usable.
    if (auto size = whole_size(entry)) return *size;
    if (entry.is_object())
        if (auto lfs = entry.find("lfs"); lfs != entry.end())
            if (auto size = whole_size(*lfs)) return *size;
    return 0;
}

std::optional<std::string> root_gguf_name(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("path");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    const auto& path = it->get_ref<const std::string&>();
    // Only files at the top of the repository count: "model.gguf" passes, "sub/model.gguf" does
    // not.
    if (!path.ends_with(".gguf") || path.find('/') != std::string::npos) return std::nullopt;
    return path;
}

std::vector<std::string> picture_part_candidates(const nlohmann::json& tree) {
    std::vector<std::string> out;
    if (!tree.is_array()) return out;
    for (const auto& entry : tree)
        if (auto name = root_gguf_name(entry); name && ascii_lower(*name).starts_with("mmproj"))
            out.push_back(std::move(*name));
    return out;
}

std::optional<std::string> choose_picture_part(const std::vector<std::string>& candidates) {
    auto first = [&candidates](auto&& test) -> std::optional<std::string> {
        for (const auto& name : candidates)
            if (test(ascii_lower(name))) return name;
        return std::nullopt;
    };
    // "bf16" contains "f16", so it must be ruled out here. From "mmproj-BF16.gguf" and
    // "mmproj-F16.gguf" the second is chosen, whatever their order.
    if (auto f16 = first([](const std::string& n) { return n.find("f16") != n.npos && n.find("bf16") == n.npos; }))
        return f16;
    if (auto bf16 = first([](const std::string& n) { return n.find("bf16") != n.npos; })) return bf16;
    if (auto q8 = first([](const std::string& n) { return n.find("q8_0") != n.npos; })) return q8;
    // With no preferred format in the names, the first candidate listed is taken.
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

bool is_main_gguf_name(const std::filesystem::path& path) {
    std::string name = utf8_lossy(path.filename().string());
    return name.ends_with(".gguf") && !name.starts_with("mmproj");
}

bool is_offered_gguf_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    // The extension is not tested here, so a caller that needs a GGUF file must check that itself.
    return !lower.starts_with("mmproj") && !lower.starts_with("mtp-") && lower.find("imatrix") == std::string::npos;
}

}  // namespace corvane
