// What the local models read from outside: a GGUF file's header, the sidecar records of a model and a
// variant, the model hub's search hits and model answers, the hardware texts (/proc/meminfo, the
// runner's device list, nvidia-smi, a kernel graphics device), the renderings of a chat template,
// the runner's output lines and the names of model files. The first byte picks the reader; the rest
// is what it reads.
//
// Properties: a header reads as a record or fails with Error, and its record writes as JSON and reads
// back unchanged, as do the sidecar records; a search hit's card lands in the card cache and nowhere
// else; hardware figures come only from what the text says; a built-in prompt holds no markup and no
// empty or padded lines; the runner's failure text keeps at most four lines; a split model's piece
// names give back the piece they came from.
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/chat_template.hpp"
#include "core/local/gguf.hpp"
#include "core/local/hardware.hpp"
#include "core/local/hub_search.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runner.hpp"
#include "core/local/variants.hpp"
#include "fuzz/fuzz_support.hpp"

namespace corvane::fuzz {
namespace {

// ---- the GGUF header -----------------------------------------------------------------------------------

// The file as given, or after the magic and a version of 2 or 3 (so that the fuzzer starts inside).
void header(std::string_view bytes, int prefix) {
    std::string file_bytes;
    if (prefix) file_bytes = std::string("GGUF", 4) + std::string(1, static_cast<char>(prefix + 1)) + std::string(3, '\0');
    file_bytes += bytes;
    const fs::path file = scratch_path() / "model.gguf";
    write_file(file, file_bytes);
    GgufMeta meta;
    try {
        meta = read_gguf_header(file);
    } catch (const Error& e) {
        if (std::string_view(e.what()).empty()) broken("a header refusal without a text");
        return;
    }
    ModelMeta record;
    record.header = meta;
    std::string text;
    try {
        text = model_meta_to_json(record).dump();
    } catch (const nlohmann::json::exception& e) {
        broken("a header record that does not write as JSON", e.what());
    }
    if (model_meta_from_json_text(text) != record) broken("a header record reads back changed", text);
}

// ---- sidecar records --------------------------------------------------------------------------------------

template <class R>
void sidecar(std::string_view text, R (*read)(std::string_view), nlohmann::ordered_json (*write)(const R&)) {
    R first;
    try {
        first = read(text);
    } catch (const Error&) {
        return;
    }
    const std::string again = write(first).dump();
    R second;
    try {
        second = read(again);
    } catch (const Error& e) {
        broken("a sidecar record does not read back from its own JSON", again + "\n" + e.what());
    }
    if (!(second == first)) broken("a sidecar record reads back changed", again);
}

// ---- the model hub ----------------------------------------------------------------------------------------

const Hardware& hardware(uint8_t choice) {
    static const Hardware none{16384, 8, std::nullopt};
    static const Hardware card{32768, 16, Gpu{"Card", "nvidia", 12288, false}};
    return (choice & 0x80) ? card : none;
}

// The search text is the input up to its first line feed, the hit (or a list of hits) after it.
void hub_hit(uint8_t choice, std::string_view input) {
    const size_t nl = input.find('\n');
    const std::string_view q = input.substr(0, nl);
    const auto value = nlohmann::json::parse(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1),
                                             nullptr, false);
    if (value.is_discarded()) return;
    const fs::path data = scratch_path() / "hub";
    remove_all_quietly(data);
    create_dirs(data);
    const AppPaths paths{data, data};
    const auto hits = value.is_array() ? value : nlohmann::json::array({value});
    for (const auto& hit : hits) {
        const HubHit out = hub_search_hit(hit, q, hardware(choice), paths);
        out.object.dump();
        if (hit.is_object()) hub_model_card_summary("some/model", hit, hardware(choice)).dump();
    }
    hub_search_filter(q, q, 0);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(data);
        // The models folder makes its own sub-folders; the only files are cards.
        const bool ok = it->is_directory() && !it->is_symlink()
                            ? rel == "models" || rel.parent_path() == "models"
                            : rel.parent_path() == fs::path("models") / "cards" && rel.filename().string().ends_with(".json") &&
                                  it->is_regular_file() && !it->is_symlink();
        if (!ok) broken("a hub answer wrote outside the card cache", rel.string());
    }
}

// ---- hardware texts ---------------------------------------------------------------------------------------

void hardware_texts(uint8_t choice, std::string_view text) {
    if (auto kb = meminfo_total_kb(text))
        if (text.find("MemTotal") == std::string_view::npos) broken("a memory total without a MemTotal line", text);
    for (const auto& gpu : {gpu_from_device_list(text, 16384), gpu_from_nvidia_smi(text)}) {
        if (!gpu) continue;
        if (gpu->kind != "nvidia" && gpu->kind != "amd" && gpu->kind != "other") broken("a card of another kind", gpu->kind);
        if (!utf8_valid(gpu->name) && utf8_valid(text)) broken("a card name that is not UTF-8", text);
        if (text.find(gpu->name) == std::string_view::npos) broken("a card name that the text does not hold", text);
    }
    if (auto gpu = gpu_from_nvidia_smi(text); gpu && gpu->vram_mb == 0) broken("an nvidia-smi card without memory", text);
    if (choice & 0x80) {
        const fs::path sys = scratch_path() / "sys";
        const fs::path device = sys / "class" / "drm" / "card0" / "device";
        create_dirs(device);
        write_file(device / "mem_info_vram_total", text);
        if (auto gpu = gpu_from_drm(sys))
            if (gpu->vram_mb * 1'048'576 + 1'048'576 <= 1'000'000'000) broken("a kernel card at or under 1 GB", text);
    }
}

// ---- template renderings ----------------------------------------------------------------------------------

// The first rendering up to the first NUL byte, the second after it.
void renderings(std::string_view input) {
    const size_t cut = input.find('\0');
    const std::string_view first = input.substr(0, cut);
    const std::string_view second = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    const BuiltinPrompt p = builtin_prompt_from_renderings(first, second);
    if (p.prompt.find_first_of("<[") != std::string::npos) broken("markup left in a built-in prompt", p.prompt);
    if (p.prompt.size() > first.size()) broken("a built-in prompt longer than its rendering", p.prompt);
    for_each_line(p.prompt, [&](std::string_view line) {
        if (line.empty() || trim_whitespace(line) != line) broken("an empty or padded built-in prompt line", p.prompt);
        return true;
    });
    if (p.has_system_role != (second.find(kSystemMarker) != std::string_view::npos))
        broken("the system role read otherwise", second);
}

// ---- runner output ----------------------------------------------------------------------------------------

void failure_lines(std::string_view output) {
    std::vector<std::string> lines;
    for_each_line(output, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    const std::string text = runner_failure_lines(lines);
    if (text.size() > output.size() + 9) broken("a failure text longer than the lines it keeps", text);
    if (utf8_valid(output) && !utf8_valid(text)) broken("a failure text that is not UTF-8", text);
}

// ---- file names -------------------------------------------------------------------------------------------

void file_names(std::string_view name) {
    if (is_plain_model_file_name(name) &&
        (name.find('/') != std::string_view::npos || name == ".." || !name.ends_with(".gguf") || name.size() < 6 ||
         name.find('\0') != std::string_view::npos))
        broken("a plain model file name that may leave the folder", name);
    const auto part = split_part_name(name);
    const auto pieces = split_part_files(name);
    if (!part) {
        if (pieces.size() != 1 || pieces.front() != name) broken("a whole model's pieces", name);
        return;
    }
    if (part->index < 1 || part->index > part->count || pieces.size() != part->count)
        broken("a split part out of its count", name);
    if (std::find(pieces.begin(), pieces.end(), name) == pieces.end()) broken("a split part not among its pieces", name);
    for (uint32_t i = 0; i < pieces.size(); ++i) {
        const auto again = split_part_name(pieces[i]);
        if (!again || again->base != part->base || again->count != part->count || again->index != i + 1)
            broken("a piece name that does not read back", pieces[i]);
    }
}

}  // namespace
}  // namespace corvane::fuzz

void corvane::fuzz::one_input(uint8_t choice, std::string_view rest) {
    switch (choice & 0xF) {
        case 0: header(rest, 0); break;
        case 1: header(rest, 1); break;
        case 2: header(rest, 2); break;
        case 3: sidecar<ModelMeta>(rest, model_meta_from_json_text, model_meta_to_json); break;
        case 4: sidecar<Origin>(rest, origin_from_json_text, origin_to_json); break;
        case 5: sidecar<Variant>(rest, variant_from_json_text, variant_to_json); break;
        case 6: hub_hit(choice, rest); break;
        case 7: hardware_texts(choice, rest); break;
        case 8: renderings(rest); break;
        case 9: failure_lines(rest); break;
        default: file_names(rest); break;
    }
}
