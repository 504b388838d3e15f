/*
 * Judges whether a model file would run from graphics memory, main memory, both or barely, by
 * fixed fractions of the Hardware figures. best_catalog_id runs fit_label on each row and keeps
 * the largest row of the preferred labels, while moe_by_name is a separate test on the name alone.
 * Nothing is stored between calls.
 */
#include "core/local/fit.hpp"

#include <cstring>

#include "core/common/text.hpp"

namespace corvane {

namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const char* fit_label(uint64_t size_bytes, bool mixture, const Hardware& hardware) {
    const double need = static_cast<double>(size_bytes) * 1.15;
    double graphics = 0;
    if (hardware.gpu && !hardware.gpu->integrated) {
        // Only 85% of the card's memory counts, and less than 3 GiB of that counts as no card:
        // 3614 MiB gives 3071.9 MiB and is dropped, 3615 MiB stays.
        graphics = static_cast<double>(hardware.gpu->vram_mb) * 0.85 * 1'048'576.0;
        if (graphics < 3'221'225'472.0) graphics = 0;
    }
    const double memory = static_cast<double>(hardware.ram_mb) * 1'048'576.0 * 0.7;
    if (graphics > need) return "gpu";
    if (graphics > 0 && graphics + memory > need) return mixture ? "moe" : "split";
    if (memory > need) return "ram";
    return "tight";
}

bool moe_by_name(std::string_view name) {
    const std::string lower = utf8_lower(utf8_lossy(name));
    for (const char* word : {"moe", "mixtral", "gpt-oss", "qwen3-next", "flash-next"})
        if (lower.find(word) != std::string::npos) return true;
    // Looks for "a", then digits or dots, then "b", with no letter or digit before the "a":
    // "30b-a3b" matches, "llama3b" does not.
    for (size_t i = 0; i < lower.size(); ++i) {
        if (lower[i] != 'a') continue;
        if (i > 0 && ascii_alnum(static_cast<unsigned char>(lower[i - 1]))) continue;
        size_t j = i + 1;
        while (j < lower.size() && ((lower[j] >= '0' && lower[j] <= '9') || lower[j] == '.')) ++j;
        if (j > i + 1 && j < lower.size() && lower[j] == 'b') return true;
    }
    return false;
}

std::optional<std::string> best_catalog_id(const std::vector<CatalogModel>& rows, const Hardware& hardware) {
    const CatalogModel* best_fast = nullptr;  // among "gpu" and "moe": the last of the largest
    const CatalogModel* best_ram = nullptr;   // among "ram": the first of the largest
    for (const auto& row : rows) {
        const char* label = fit_label(row.size_bytes, row.active_b > 0, hardware);
        if (!std::strcmp(label, "gpu") || !std::strcmp(label, "moe")) {
            if (!best_fast || row.params_b >= best_fast->params_b) best_fast = &row;
        } else if (!std::strcmp(label, "ram")) {
            if (!best_ram || row.params_b > best_ram->params_b) best_ram = &row;
        }
    }
    // A row that uses the card wins even over a larger "ram" row; "split" and "tight" rows are
    // never returned.
    if (best_fast) return best_fast->id;
    if (best_ram) return best_ram->id;
    return std::nullopt;
}

}  // namespace corvane
