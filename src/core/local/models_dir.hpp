// The models folder `models/` of the data folder, shared by every account of the computer: which
// names are model files, pieces of a split model or partial downloads, the listing of installed
// models, the path of a model's picture part and the readable name made from a file name.
//
// Layout: models/<file> (a model, or one piece of a split model), models/<file>.part (its partial
// download), models/<file>.meta.json (its metadata), models/image-parts/<file> (its picture part)
// and image-parts/<file>.mmproj.part (its partial download), models/variants/<name>.json, models/templates/<file>.jinja,
// models/cards/ (cached model-hub answers).
//
// A model file counts as installed once it lies in the folder with no partial download beside it.
// The listing reads folder entries and sizes only; it never opens a model file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/paths.hpp"

namespace corvane {

// <data folder>/models, with models/variants and models/templates made (failures ignored).
fs::path models_dir(const AppPaths& paths);

// models/image-parts/<file>; nothing is created.
fs::path image_part_path(const AppPaths& paths, std::string_view file);

// models/image-parts/<file>.mmproj.part, the partial download of the model's picture part. Its file
// name is its download key, which no other download of the registry has (a runtime's "llama.part",
// a model's "<file>.part").
fs::path image_part_partial_path(const AppPaths& paths, std::string_view file);

// The path with the extension of its last component replaced by "part" ("x.gguf" -> "x.part"; a
// name without "." gets ".part" added).
fs::path partial_path_for(const fs::path& path);

// A plain name (not "..") whose extension is exactly "gguf" after a "." that is not its first
// character: "Q4.gguf" is one; ".gguf", "x.GGUF" and "x.gguf.part" are not.
bool is_model_file_name(std::string_view name);

// A model file name that names nothing outside the models folder: no "/", not "..", and a model
// file name. Every name that arrives from outside is checked with this before it becomes a path.
bool is_plain_model_file_name(std::string_view name);

// A plain model file name whose file lies in the models folder (links followed). Blocking.
bool is_installed_model_file(const AppPaths& paths, std::string_view file);

// "The model file <file> is not on this computer any more.": the answer to a name from outside that
// is not an installed model file.
std::string model_file_gone_text(std::string_view file);

struct SplitPart {
    std::string base;
    uint32_t index = 0;
    uint32_t count = 0;
    bool operator==(const SplitPart&) const = default;
};

// "<base>-<index>-of-<count>.gguf" with five digits each, 1 <= index <= count.
std::optional<SplitPart> split_part_name(std::string_view name);

// Every piece name of a split model, from the first, whatever the given piece; else the name.
std::vector<std::string> split_part_files(std::string_view name);

struct InstalledModel {
    std::string file;
    uint64_t size_bytes = 0;  // of all pieces for a split model
    bool operator==(const InstalledModel&) const = default;
};

// The installed models sorted by file name; a split model once, under its first piece, only when
// every piece is there; nothing that has a partial download beside it. Never fails.
std::vector<InstalledModel> list_installed_models(const AppPaths& paths);

// A word naming a quantisation or file format rather than the model ("Q4_K_M", "GGUF", "IQ4_XS").
bool is_quant_label(std::string_view word);

// A readable model name made from a file name ("Llama-3.2-3B-Instruct-Q4_K_M.gguf" gives
// "Llama 3.2 3B Instruct").
std::string model_name_from_file(std::string_view file);

}  // namespace corvane
