/*
 * Turns the start of a GGUF file into a GgufMeta in one forward pass. read_header checks the magic
 * and version through a Reader, walks the key-value pairs, puts the wanted values in a Table and
 * reads past the others, and fills the record only after the last pair, because the keys it looks
 * up depend on the architecture name. The public functions differ in what they do with the chat
 * template afterwards: ignore it, probe it, or gather the templates of many files for one probe
 * call.
 */
#include "core/local/gguf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/local/chat_template.hpp"

namespace corvane {

namespace {

constexpr size_t kBufferSize = 1 << 20;
// Checked before a string is allocated, so a corrupt length cannot ask for gigabytes of memory.
constexpr uint64_t kMaxString = 64ull << 20;
constexpr int kMaxArrayDepth = 8;

// A forward-only buffered reader. The unread bytes are those from pos_ up to len_, and pos_ never
// passes len_; both start at 0, so the first read fills the buffer.
class Reader {
public:
    explicit Reader(const fs::path& path) : buffer_(new char[kBufferSize]) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) throw_os_error(errno);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void read(void* out, size_t n) {
        char* dst = static_cast<char*>(out);
        while (n > 0) {
            if (pos_ == len_) fill();
            // A value may straddle two fills, so each round copies what the buffer still holds and
            // then refills.
            const size_t take = std::min(n, len_ - pos_);
            std::memcpy(dst, buffer_.get() + pos_, take);
            pos_ += take;
            dst += take;
            n -= take;
        }
    }

    // Skips by reading rather than seeking, so a length that runs past the end of the file fails
    // here like any other read instead of going unnoticed.
    void skip(uint64_t n) {
        while (n > 0) {
            if (pos_ == len_) fill();
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
            pos_ += take;
            n -= take;
        }
    }

    template <class T>
    T number() {
        T value;
        read(&value, sizeof(T));  // the format is little-endian, and so is every machine this runs on
        return value;
    }

private:
    // Replaces the whole buffer, so it may be called only once everything in it is used up. The
    // end of the file throws; returning with no bytes would leave the loops in read and skip
    // spinning.
    void fill() {
        ssize_t got;
        do {
            got = ::read(fd_.get(), buffer_.get(), kBufferSize);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw_os_error(errno);
        if (got == 0) throw Error("unexpected end of file");
        pos_ = 0;
        len_ = static_cast<size_t>(got);
    }

    unique_fd fd_;
    std::unique_ptr<char[]> buffer_;
    size_t pos_ = 0;
    size_t len_ = 0;
};

// A value the record is built from: an integer of either sign, a text, or anything else (which
// counts like an absent value for integers and texts).
struct Other {};
using Kept = std::variant<Other, uint64_t, int64_t, std::string>;

// Type codes and the width of the fixed-size ones.
size_t fixed_width(uint32_t code) {
    switch (code) {
        case 0: case 1: case 7: return 1;
        case 2: case 3: return 2;
        case 4: case 5: case 6: return 4;
        case 10: case 11: case 12: return 8;
        // Zero means "no fixed width": strings (8) and arrays (9), but unknown codes too, so
        // callers run check_code first.
        default: return 0;
    }
}

uint64_t string_length(Reader& r) {
    const uint64_t n = r.number<uint64_t>();
    if (n > kMaxString) throw Error("string too long in header");
    return n;
}

std::string read_string(Reader& r) {
    std::string bytes(static_cast<size_t>(string_length(r)), '\0');
    r.read(bytes.data(), bytes.size());
    return bytes;
}

void skip_string(Reader& r) { r.skip(string_length(r)); }

void check_code(uint32_t code) {
    if (code > 12) throw Error(fmt::format("unknown value type {} in header", code));
}

// Reads one value of the code and drops it.
void skip_value(Reader& r, uint32_t code, int depth) {
    check_code(code);
    if (const size_t width = fixed_width(code)) {
        r.skip(width);
    } else if (code == 8) {
        skip_string(r);
    } else {  // 9: an array
        // The outermost array has depth 0, so eight nested levels pass and a ninth throws. This
        // bounds the recursion below whatever the file says.
        if (depth >= kMaxArrayDepth) throw Error("arrays nested too deeply in header");
        const uint32_t element = r.number<uint32_t>();
        const uint64_t count = r.number<uint64_t>();
        // An empty array ends here, before its element code is checked, so an unknown code on an
        // empty array is accepted.
        if (count == 0) return;
        check_code(element);
        if (const size_t width = fixed_width(element)) {
            // Read through in pieces: a count that overflows a byte total still ends at the file's end.
            for (uint64_t left = count; left > 0;) {
                // With width 8 and a count of 2^62 the product would wrap around to 0 and skip
                // nothing; a step of at most UINT64_MAX / 8 elements keeps each product in range.
                const uint64_t step = std::min<uint64_t>(left, UINT64_MAX / width);
                r.skip(step * width);
                left -= step;
            }
        } else {
            // Strings and arrays carry their own lengths, so each element has to be walked singly.
            for (uint64_t i = 0; i < count; ++i) skip_value(r, element, depth + 1);
        }
    }
}

// Reads one value of the code, keeping integers, and texts when they are wanted.
Kept read_kept(Reader& r, uint32_t code, bool text_wanted) {
    // Whichever branch runs, exactly one value is consumed; otherwise the next key would be read
    // from the wrong place. Smaller integers are widened to 64 bits with their sign kept.
    check_code(code);
    switch (code) {
        case 0: return uint64_t{r.number<uint8_t>()};
        case 1: return int64_t{r.number<int8_t>()};
        case 2: return uint64_t{r.number<uint16_t>()};
        case 3: return int64_t{r.number<int16_t>()};
        case 4: return uint64_t{r.number<uint32_t>()};
        case 5: return int64_t{r.number<int32_t>()};
        case 8:
            if (text_wanted) return utf8_lossy(read_string(r));
            skip_string(r);
            return Other{};
        case 10: return r.number<uint64_t>();
        case 11: return r.number<int64_t>();
        // Floats, booleans and arrays land here: they are read past and recorded as Other.
        default: skip_value(r, code, 0); return Other{};
    }
}

bool is_text_key(std::string_view key) {
    return key == "general.architecture" || key == "general.name" || key == "general.license" ||
           key == "general.size_label" || key == "tokenizer.chat_template";
}

// The shape keys are named "<architecture><suffix>". The architecture may be named after them, so
// shape keys met before it are kept too, but only short ones and only so many: a header can carry
// any number of names with these endings, each up to the longest text.
constexpr size_t kMaxShapeKeyLength = 256;
constexpr size_t kMaxEarlyShapeKeys = 64;

// The shape suffix the key ends with; empty for a key that is not a shape key.
std::string_view shape_suffix(std::string_view key) {
    // No suffix here is the ending of another, so their order does not matter. The returned view
    // points at a literal and outlives the key.
    for (std::string_view suffix : {".block_count", ".context_length", ".expert_count", ".attention.head_count_kv",
                                    ".attention.key_length", ".embedding_length", ".attention.head_count"})
        if (key.ends_with(suffix)) return suffix;
    return {};
}

// The kept values by full key. std::less<> lets a string_view be looked up without building a
// string. Both getters treat a missing key and a value of the wrong type alike, as empty text or
// 0.
struct Table {
    std::map<std::string, Kept, std::less<>> values;

    std::string text(std::string_view key) const {
        auto it = values.find(key);
        if (it == values.end()) return {};
        if (auto s = std::get_if<std::string>(&it->second)) return *s;
        return {};
    }
    uint32_t integer(std::string_view key) const {
        auto it = values.find(key);
        if (it == values.end()) return 0;
        // Keeps the low 32 bits: 2^32 + 5 comes back as 5.
        if (auto u = std::get_if<uint64_t>(&it->second)) return static_cast<uint32_t>(*u);
        if (auto i = std::get_if<int64_t>(&it->second)) return static_cast<uint32_t>(static_cast<uint64_t>(*i));
        return 0;
    }
};

GgufMeta read_header(const fs::path& path) {
    Reader r(path);
    char magic[4];
    r.read(magic, 4);
    if (std::memcmp(magic, "GGUF", 4) != 0) throw Error("not a GGUF model file");
    const uint32_t version = r.number<uint32_t>();
    if (version != 2 && version != 3) throw Error(fmt::format("GGUF version {} is not supported", version));
    (void)r.number<uint64_t>();  // the tensor count
    const uint64_t count = r.number<uint64_t>();

    Table table;
    size_t early_shape_keys = 0;
    // Whether the key is a shape key the record may be built from, as far as the header has told so far.
    auto wanted_shape_key = [&](std::string_view key) {
        // Once the architecture is known as a text, only its exact name plus a suffix will do: for
        // "llama", "llama.block_count" is kept and "clip.block_count" is not. Until then any short
        // shape key is kept, up to the early limit.
        const std::string_view suffix = shape_suffix(key);
        if (suffix.empty() || key.size() > kMaxShapeKeyLength) return false;
        auto arch = table.values.find(std::string_view("general.architecture"));
        if (arch != table.values.end())
            if (auto name = std::get_if<std::string>(&arch->second))
                return key.size() == name->size() + suffix.size() && key.starts_with(*name);
        // A repeat of a key already held takes no further early slot.
        if (table.values.contains(key)) return true;
        if (early_shape_keys == kMaxEarlyShapeKeys) return false;
        ++early_shape_keys;
        return true;
    };
    // The count comes from the file and is not checked up front; each pair consumes bytes, so one
    // that is too large ends in the end-of-file error.
    for (uint64_t i = 0; i < count; ++i) {
        std::string key = utf8_lossy(read_string(r));
        const uint32_t code = r.number<uint32_t>();
        const bool text = is_text_key(key);
        if (text || key == "general.file_type" || wanted_shape_key(key)) {
            Kept value = read_kept(r, code, text);
            // For a repeated key the last value wins, even when it is of a type that counts as
            // absent.
            table.values.insert_or_assign(std::move(key), std::move(value));
        } else {
            skip_value(r, code, 0);
        }
    }

    GgufMeta meta;
    meta.architecture = table.text("general.architecture");
    meta.name = table.text("general.name");
    meta.license = table.text("general.license");
    meta.size_label = table.text("general.size_label");
    const std::string& arch = meta.architecture;
    meta.block_count = table.integer(arch + ".block_count");
    meta.context_length = table.integer(arch + ".context_length");
    meta.chat_template = table.text("tokenizer.chat_template");
    // Only an unsigned value gives a label; a signed one leaves file_type empty.
    if (auto it = table.values.find("general.file_type"); it != table.values.end())
        if (auto u = std::get_if<uint64_t>(&it->second)) meta.file_type = file_type_label(static_cast<uint32_t>(*u));
    meta.expert_count = table.integer(arch + ".expert_count");
    const uint32_t heads = table.integer(arch + ".attention.head_count");
    meta.head_count_kv = table.integer(arch + ".attention.head_count_kv");
    // Without its own count, the key-value heads are taken to equal the attention heads.
    if (meta.head_count_kv == 0) meta.head_count_kv = heads;
    meta.head_dim = table.integer(arch + ".attention.key_length");
    // Without a key length, the embedding is divided among the heads: 4096 / 32 gives 128. The
    // zero test guards the division when the head count is absent or stored as an array.
    if (meta.head_dim == 0) meta.head_dim = heads == 0 ? 0 : table.integer(arch + ".embedding_length") / heads;
    meta.has_system_role = true;  // until a template says otherwise
    meta.v = kGgufMetaVersion;
    return meta;
}

}  // namespace

std::string file_type_label(uint32_t number) {
    switch (number) {
        case 0: return "F32";
        case 1: return "F16";
        case 2: return "Q4_0";
        case 3: return "Q4_1";
        case 7: return "Q8_0";
        case 8: return "Q5_0";
        case 9: return "Q5_1";
        case 10: return "Q2_K";
        case 11: return "Q3_K_S";
        case 12: return "Q3_K_M";
        case 13: return "Q3_K_L";
        case 14: return "Q4_K_S";
        case 15: return "Q4_K_M";
        case 16: return "Q5_K_S";
        case 17: return "Q5_K_M";
        case 18: return "Q6_K";
        case 30: return "BF16";
        // An unlisted number gives an empty label rather than an error, so the file still reads.
        default: return "";
    }
}

GgufMeta read_gguf_header(const fs::path& path) {
    GgufMeta meta = read_header(path);
    // read_header presets this to true, which must be undone here because no template is looked
    // at.
    meta.has_system_role = false;
    return meta;
}

GgufMeta read_gguf_meta(const fs::path& path) {
    GgufMeta meta = read_header(path);
    // A file without a template keeps the preset: an empty built-in prompt and has_system_role
    // true.
    if (!meta.chat_template.empty()) {
        BuiltinPrompt probe = probe_builtin_prompt(meta.chat_template);
        meta.builtin_prompt = std::move(probe.prompt);
        meta.has_system_role = probe.has_system_role;
    }
    return meta;
}

// Entries of metas line up with paths, so a failed file still takes a slot. with_template[i] is
// the slot that templates[i] came from: if only the third of three files has a template,
// with_template is {2}.
std::vector<std::optional<GgufMeta>> read_gguf_metas(const std::vector<fs::path>& paths) {
    std::vector<std::optional<GgufMeta>> metas;
    std::vector<std::string> templates;
    std::vector<size_t> with_template;
    for (const auto& path : paths) {
        try {
            metas.push_back(read_header(path));
        } catch (const std::exception&) {
            metas.emplace_back();  // not a readable model: the caller keeps what it had
            continue;
        }
        if (!metas.back()->chat_template.empty()) {
            with_template.push_back(metas.size() - 1);
            templates.push_back(metas.back()->chat_template);
        }
    }
    // With no templates there is nothing to probe, so the probe call is spared.
    if (templates.empty()) return metas;
    std::vector<BuiltinPrompt> probes = probe_builtin_prompts(templates);
    for (size_t i = 0; i < with_template.size(); ++i) {
        // The optional holds a value here, since only slots that were read successfully are
        // recorded in with_template.
        GgufMeta& meta = *metas[with_template[i]];
        meta.builtin_prompt = std::move(probes[i].prompt);
        meta.has_system_role = probes[i].has_system_role;
    }
    return metas;
}

}  // namespace corvane
