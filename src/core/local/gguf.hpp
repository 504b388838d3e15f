// The header of a GGUF model file condensed into one record: names, layer count, trained context,
// attention shape, chat template with its built-in prompt, and quantisation label. The reader
// reads the metadata key-value section only (never tensor descriptions or data), through a 1 MiB
// buffer, keeps only the values the record is built from (the vocabulary and every other array is
// read and dropped), and fails with a readable text on anything it cannot take.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

struct GgufMeta {
    std::string architecture;
    std::string name;
    std::string license;
    std::string size_label;
    uint32_t block_count = 0;
    uint32_t context_length = 0;
    std::string chat_template;
    std::string builtin_prompt;  // the system prompt the template inserts by itself
    bool has_system_role = false;
    std::string file_type;  // the quantisation label, e.g. "Q4_K_M"
    uint32_t expert_count = 0;
    uint32_t head_count_kv = 0;
    uint32_t head_dim = 0;
    uint32_t v = 0;  // the version of these rules that made the record
    bool operator==(const GgufMeta&) const = default;
};

// The version of the rules read_gguf_meta follows.
inline constexpr uint32_t kGgufMetaVersion = 3;

// Reads the file's header and probes its chat template (which never fails). Throws Error: the
// system's text when the file cannot be opened, "unexpected end of file", "not a GGUF model file",
// "GGUF version <n> is not supported", "string too long in header", "unknown value type <code> in
// header", "arrays nested too deeply in header". Blocking.
GgufMeta read_gguf_meta(const fs::path& path);

// read_gguf_meta for many files, their templates probed by one renderer process: an entry per path,
// none for a file that cannot be read as a model.
std::vector<std::optional<GgufMeta>> read_gguf_metas(const std::vector<fs::path>& paths);

// The same reading without the chat-template probe (builtin_prompt empty, has_system_role false):
// the check that a file is a readable model. Throws as read_gguf_meta.
GgufMeta read_gguf_header(const fs::path& path);

// The label of a `general.file_type` number ("Q4_K_M" for 15), empty for numbers not in the table.
std::string file_type_label(uint32_t number);

}  // namespace corvane
