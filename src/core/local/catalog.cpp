/*
 * Holds the model table as compile-time rows and turns them into CatalogModel values on request.
 * Every public function that returns models goes through make_row, which joins the hub address to
 * the row's relative paths. The address is worked out again for each call, so a changed MG_HUB_URL
 * shows in later results but not in models already handed out. Nothing is cached or modified here,
 * and callers get their own copies.
 */
#include "core/local/catalog.hpp"

#include <cstdlib>

#include "core/common/env_settings.hpp"

namespace corvane {

namespace {

// The rows below fill these fields by position, so a field added or moved here must be added or
// moved in every row too. The texts are plain pointers to literals, which lets the table be
// constexpr.
struct Row {
    const char* id;
    const char* name;
    // Not always the last part of url_path: gemma3-12b is fetched as
    // "google_gemma-3-12b-it-Q4_K_M.gguf" but listed here without "google_". Code that needs the
    // local name has to take it from this field, not from the address.
    const char* file;
    // Relative to the hub and without a leading "/", because make_row puts the slash in.
    const char* url_path;
    const char* repo;
    const char* license;
    // Must not be null, since make_row reads its first character. The first seven rows all end in
    // the same "mmproj-F16.gguf", so that last part alone does not tell which model a picture part
    // belongs to.
    const char* picture_path;  // "" when the model has no picture part
    // Needs 64 bits, as several rows are above 4 GiB. The last nine rows hold whole millions, for
    // example 531000000, so do not count on them matching a download to the byte.
    uint64_t size_bytes;
    float params_b;
    // The first seven rows hold 0 here, so code that divides by the count or sizes something from
    // it has to handle zero.
    uint32_t layers;
    // Set in two rows only: gemma4-26b-a4b has 4 of its 26 and qwen3.6-35b-a3b has 3 of its 35.
    // Elsewhere 0 means that params_b applies in full.
    float active_b;
    bool hidden;
    const char* blurb;
};

// Table order is the order callers see. Ids and file names must each stay unique, because the
// lookups return the first match and a later duplicate could not be reached. To withdraw a model,
// set its hidden flag instead of deleting the row, or its id and file name stop resolving.
constexpr Row kRows[] = {
    {"qwen3.5-4b", "Qwen 3.5 4B", "Qwen3.5-4B-Q4_K_M.gguf", "unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf",
     "Qwen/Qwen3.5-4B", "Apache-2.0", "unsloth/Qwen3.5-4B-GGUF/resolve/main/mmproj-F16.gguf", 2740937888, 4, 0, 0, false,
     "It is small and quick, runs on any laptop and sees pictures."},
    {"gemma4-e4b", "Gemma 4 E4B", "gemma-4-E4B-it-Q4_K_M.gguf",
     "unsloth/gemma-4-E4B-it-GGUF/resolve/main/gemma-4-E4B-it-Q4_K_M.gguf", "google/gemma-4-E4B-it", "Apache-2.0",
     "unsloth/gemma-4-E4B-it-GGUF/resolve/main/mmproj-F16.gguf", 4977171584, 4, 0, 0, false,
     "Google's small model is made for laptops and sees pictures."},
    {"qwen3.5-9b", "Qwen 3.5 9B", "Qwen3.5-9B-Q4_K_M.gguf", "unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q4_K_M.gguf",
     "Qwen/Qwen3.5-9B", "Apache-2.0", "unsloth/Qwen3.5-9B-GGUF/resolve/main/mmproj-F16.gguf", 5680522464, 9, 0, 0, false,
     "The all-rounder for one graphics card is good at writing, reasoning, code and tools, and sees pictures."},
    {"gemma4-12b", "Gemma 4 12B", "gemma-4-12b-it-Q4_K_M.gguf",
     "unsloth/gemma-4-12b-it-GGUF/resolve/main/gemma-4-12b-it-Q4_K_M.gguf", "google/gemma-4-12b-it", "Apache-2.0",
     "unsloth/gemma-4-12b-it-GGUF/resolve/main/mmproj-F16.gguf", 7121861440, 12, 0, 0, false,
     "Google's mid-size model writes carefully and is good with pictures."},
    {"gemma4-26b-a4b", "Gemma 4 26B-A4B", "gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf",
     "unsloth/gemma-4-26B-A4B-it-GGUF/resolve/main/gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf", "google/gemma-4-26B-A4B-it",
     "Apache-2.0", "unsloth/gemma-4-26B-A4B-it-GGUF/resolve/main/mmproj-F16.gguf", 17010980576, 26, 0, 4, false,
     "This mixture model holds 26B of knowledge but puts only 4B to work on each word, so it stays quick on a "
     "graphics card plus memory. It sees pictures."},
    {"qwen3.6-35b-a3b", "Qwen 3.6 35B-A3B", "Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf",
     "unsloth/Qwen3.6-35B-A3B-GGUF/resolve/main/Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf", "Qwen/Qwen3.6-35B-A3B", "Apache-2.0",
     "unsloth/Qwen3.6-35B-A3B-GGUF/resolve/main/mmproj-F16.gguf", 22360456160, 35, 0, 3, false,
     "This mixture model holds 35B of knowledge and puts 3B to work on each word. It is strong at code, tools and "
     "long tasks, quick on a graphics card plus memory, and sees pictures."},
    {"qwen3.8-27b", "Qwen 3.8 27B", "Qwen3.8-27B-UD-Q4_K_M.gguf",
     "unsloth/Qwen3.8-27B-GGUF/resolve/main/Qwen3.8-27B-UD-Q4_K_M.gguf", "Qwen/Qwen3.8-27B", "Apache-2.0",
     "unsloth/Qwen3.8-27B-GGUF/resolve/main/mmproj-F16.gguf", 16564259744, 27, 0, 0, false,
     "The newest Qwen is the sharpest here. Every part works on every word, so it needs a big graphics card to be "
     "quick. It sees pictures."},
    {"qwen2.5-0.5b", "Qwen 2.5 0.5B", "qwen2.5-0.5b-instruct-q8_0.gguf",
     "Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q8_0.gguf", "Qwen/Qwen2.5-0.5B-Instruct",
     "Apache-2.0", "", 531000000, 0.5f, 24, 0, false,
     "The smallest model is a sandbox for training experiments and runs anywhere."},
    {"qwen2.5-1.5b", "Qwen 2.5 1.5B", "qwen2.5-1.5b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-1.5B-Instruct",
     "Apache-2.0", "", 1120000000, 1.5f, 28, 0, true, "It is tiny and quick, and fine for short answers on any laptop."},
    {"llama3.2-3b", "Llama 3.2 3B", "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
     "bartowski/Llama-3.2-3B-Instruct-GGUF/resolve/main/Llama-3.2-3B-Instruct-Q4_K_M.gguf",
     "meta-llama/Llama-3.2-3B-Instruct", "Llama 3.2", "", 2020000000, 3, 28, 0, true,
     "It is small, well-rounded and good with tools."},
    {"qwen2.5-7b", "Qwen 2.5 7B", "qwen2.5-7b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/qwen2.5-7b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-7B-Instruct",
     "Apache-2.0", "", 4680000000, 7, 28, 0, true,
     "The all-rounder is good at writing, reasoning, code and tools. It needs about 6 GB free."},
    {"llama3.1-8b", "Llama 3.1 8B", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
     "bartowski/Meta-Llama-3.1-8B-Instruct-GGUF/resolve/main/Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
     "meta-llama/Llama-3.1-8B-Instruct", "Llama 3.1", "", 4920000000, 8, 32, 0, true,
     "A strong general model with a long memory for the conversation."},
    {"mistral-7b", "Mistral 7B v0.3", "Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
     "bartowski/Mistral-7B-Instruct-v0.3-GGUF/resolve/main/Mistral-7B-Instruct-v0.3-Q4_K_M.gguf",
     "mistralai/Mistral-7B-Instruct-v0.3", "Apache-2.0", "", 4370000000, 7, 32, 0, true,
     "It is fast and plain-spoken, and popular for assistants."},
    {"gemma3-12b", "Gemma 3 12B", "gemma-3-12b-it-Q4_K_M.gguf",
     "bartowski/google_gemma-3-12b-it-GGUF/resolve/main/google_gemma-3-12b-it-Q4_K_M.gguf", "google/gemma-3-12b-it",
     "Gemma", "bartowski/google_gemma-3-12b-it-GGUF/resolve/main/mmproj-google_gemma-3-12b-it-f16.gguf", 7300000000, 12,
     48, 0, true, "It is bigger and sharper, and wants a graphics card or 16 GB of memory."},
    {"qwen2.5-coder-7b", "Qwen 2.5 Coder 7B", "qwen2.5-coder-7b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-Coder-7B-Instruct-GGUF/resolve/main/qwen2.5-coder-7b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-Coder-7B-Instruct", "Apache-2.0", "", 4680000000, 7, 28, 0, true,
     "It is made for code: completions, fixes and explanations."},
    {"qwen2.5-14b", "Qwen 2.5 14B", "qwen2.5-14b-instruct-q4_k_m.gguf",
     "Qwen/Qwen2.5-14B-Instruct-GGUF/resolve/main/qwen2.5-14b-instruct-q4_k_m.gguf", "Qwen/Qwen2.5-14B-Instruct",
     "Apache-2.0", "", 8990000000, 14, 48, 0, true,
     "It is noticeably smarter and needs a 12 GB graphics card or 20 GB of memory."},
};

// `hub` must come without a trailing slash, as model_hub_address gives it; otherwise the joined
// addresses would hold "//".
CatalogModel make_row(const Row& r, const std::string& hub) {
    CatalogModel m;
    m.id = r.id;
    m.name = r.name;
    m.blurb = r.blurb;
    m.file = r.file;
    m.url = hub + "/" + r.url_path;
    m.repo = r.repo;
    m.license = r.license;
    // Without this test a model with no picture part would get the bare hub address plus "/", and
    // picture_url would no longer be empty to show that there is none.
    if (*r.picture_path) m.picture_url = hub + "/" + r.picture_path;
    m.size_bytes = r.size_bytes;
    m.params_b = r.params_b;
    m.layers = r.layers;
    // The same for every model; the table has no column for it.
    m.ctx = 8192;
    m.active_b = r.active_b;
    m.hidden = r.hidden;
    return m;
}

}  // namespace

std::string model_hub_address() {
    std::string address = "https://huggingface.co";
    // An empty variable counts as unset and keeps the default. The value is copied into the string
    // at once, so the pointer is not held.
    if (const char* env = env_text("MG_HUB_URL"); env && *env) address = env;
    while (!address.empty() && address.back() == '/') address.pop_back();
    // All trailing slashes are gone by now, not just one: a value ending in "/hub//" comes back
    // ending in "/hub".
    return address;
}

std::vector<CatalogModel> model_catalog() {
    // Read once before the loop, so all rows of one result share the same hub.
    const std::string hub = model_hub_address();
    std::vector<CatalogModel> out;
    out.reserve(std::size(kRows));
    for (const Row& r : kRows) out.push_back(make_row(r, hub));
    return out;
}

std::vector<CatalogModel> visible_catalog() {
    std::vector<CatalogModel> out;
    // The loop keeps the temporary vector alive until it ends, and the non-const reference lets
    // visible rows be moved out instead of copied. All sixteen are built and eight are kept.
    for (auto& row : model_catalog())
        if (!row.hidden) out.push_back(std::move(row));
    return out;
}

// Walks the table rather than visible_catalog, which is how hidden ids still resolve. Only the
// matching row is built, and the hub address is read only then; an unknown or empty id gives
// nullopt.
std::optional<CatalogModel> catalog_row_by_id(std::string_view id) {
    for (const Row& r : kRows)
        if (id == r.id) return make_row(r, model_hub_address());
    return std::nullopt;
}

// Expects the bare file name: "Qwen3.5-4B-Q4_K_M.gguf" matches, but the same name with a folder in
// front or in other letter case gives nullopt.
std::optional<CatalogModel> catalog_row_by_file(std::string_view file) {
    for (const Row& r : kRows)
        if (file == r.file) return make_row(r, model_hub_address());
    return std::nullopt;
}

}  // namespace corvane
