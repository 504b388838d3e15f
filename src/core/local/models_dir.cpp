/*
 * Decides which names in the models folder count as models, lists the installed ones and turns
 * file names into paths and display names. The name tests are pure text work and build on one
 * another: the plain-name test adds path checks to the extension test, and the piece parser feeds
 * both the piece list and the listing. The listing reads the folder once into a set of names, then
 * drops what is unfinished or incomplete. Nothing here keeps state between calls, so an answer
 * holds only for the moment the folder was read.
 */
#include "core/local/models_dir.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace {

// Empty text is refused, so a caller may hand accepted text straight to a number parser.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string capitalise(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// "7b", "1.5b", "a3b", "e4b": a parameter count.
bool is_size_word(std::string_view lower) {
    // The text must already be in lower case: "7B" is refused here. At least one digit is needed,
    // so "eb" and ".b" are no sizes, while "e4b" loses its "e" and passes on "4".
    if (lower.size() < 2 || lower.back() != 'b') return false;
    std::string_view body = lower.substr(0, lower.size() - 1);
    while (!body.empty() && (body.front() == 'a' || body.front() == 'e')) body.remove_prefix(1);
    bool digit = false;
    for (char c : body) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '.') return false;
    }
    return digit;
}

// Empty pieces are kept: "a--b" split at "-" gives "a", "" and "b". The pieces are views into
// `text`, which must outlive them.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // The index runs one past the last character so that the piece after the final separator is
    // added too.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The size of the folder entry itself (a link is not followed); 0 when unknown.
uint64_t entry_size(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_size);
}

uint64_t size_following_links(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // On failure file_size answers the largest possible number, which would wreck a sum of pieces;
    // 0 leaves the sum as it was.
    return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

fs::path models_dir(const AppPaths& paths) {
    fs::path dir = paths.data_dir / "models";
    std::error_code ec;
    // Making this subfolder also makes the data folder and `models` when they are missing.
    fs::create_directories(dir / "variants", ec);
    fs::create_directories(dir / "templates", ec);
    return dir;
}

fs::path image_part_path(const AppPaths& paths, std::string_view file) {
    return paths.data_dir / "models" / "image-parts" / std::string(file);
}

fs::path image_part_partial_path(const AppPaths& paths, std::string_view file) {
    // The suffix is joined to the name before the path is built: "m.gguf" gives
    // "m.gguf.mmproj.part".
    return image_part_path(paths, std::string(file) + ".mmproj.part");
}

fs::path partial_path_for(const fs::path& path) {
    const std::string name = path.filename().string();
    const size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension, so ".gguf" becomes
    // ".gguf.part".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return path.parent_path() / (stem + ".part");
}

bool is_model_file_name(std::string_view name) {
    if (name.empty() || name == "..") return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "gguf";
}

bool is_plain_model_file_name(std::string_view name) {
    // An absolute name would replace the folder it is joined to, and a NUL byte would end the name
    // early in a system call.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           is_model_file_name(name);
}

// Parses from the right, so the base may hold dashes of its own. For "m-00002-of-00003.gguf" the
// stem has "-of-" at 7 and the dash before the index at 1, which gives base "m", index 2 and count
// 3.
std::optional<SplitPart> split_part_name(std::string_view name) {
    if (name.size() < 5 || !name.ends_with(".gguf")) return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - 5);
    const size_t of = stem.rfind("-of-");
    if (of == std::string_view::npos) return std::nullopt;
    std::string_view count = stem.substr(of + 4);
    if (count.size() != 5 || !all_digits(count)) return std::nullopt;
    // With "-of-" at the very start, `of - 1` would wrap round to the largest size_t, so that case
    // is settled first.
    const size_t dash = of == 0 ? std::string_view::npos : stem.rfind('-', of - 1);
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view index = stem.substr(dash + 1, of - dash - 1);
    if (index.size() != 5 || !all_digits(index)) return std::nullopt;
    SplitPart part;
    part.base = std::string(stem.substr(0, dash));
    // Five checked digits cannot make stoul throw, nor overflow 32 bits.
    part.index = static_cast<uint32_t>(std::stoul(std::string(index)));
    part.count = static_cast<uint32_t>(std::stoul(std::string(count)));
    if (part.index == 0 || part.index > part.count) return std::nullopt;
    return part;
}

std::vector<std::string> split_part_files(std::string_view name) {
    auto part = split_part_name(name);
    if (!part) return {std::string(name)};
    std::vector<std::string> out;
    out.reserve(part->count);
    // Padding to five digits gives back the very names the parser accepts, so each result is
    // itself a valid piece name.
    for (uint32_t i = 1; i <= part->count; ++i) out.push_back(fmt::format("{}-{:05}-of-{:05}.gguf", part->base, i, part->count));
    return out;
}

std::vector<InstalledModel> list_installed_models(const AppPaths& paths) {
    const fs::path dir = paths.data_dir / "models";
    std::vector<InstalledModel> out;
    // The names first, so that a partial download beside a model is looked up among them rather
    // than asked of the file system once per model; a name found there is still checked.
    std::set<std::string, std::less<>> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // The path is built without models_dir, so listing creates nothing; a missing folder simply
    // means no models.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.insert(it->path().filename().string());
    }
    // The set answers the usual "no" without a system call; the second test discards an entry that
    // has vanished since or is a broken link.
    const auto partial_beside = [&](const fs::path& partial) {
        return names.contains(partial.filename().string()) && exists_following_links(partial);
    };
    for (const std::string& raw : names) {
        if (!is_model_file_name(raw)) continue;
        const fs::path path = dir / raw;
        // Both spellings of a partial download hide the model: "x.part" and "x.gguf.part" for
        // "x.gguf".
        if (partial_beside(partial_path_for(path)) || partial_beside(fs::path(path.string() + ".part"))) continue;
        // Only the reported name is made valid UTF-8; paths go on using the raw bytes, or the file
        // would not be found.
        std::string name = utf8_lossy(raw);
        auto split = split_part_name(raw);
        if (!split) {
            out.push_back({std::move(name), entry_size(path)});
            continue;
        }
        // Later pieces are passed over so that the first one alone stands for the whole model.
        if (split->index != 1) continue;
        uint64_t total = 0;
        bool whole = true;
        for (const auto& piece : split_part_files(raw)) {
            const fs::path piece_path = dir / piece;
            if (!exists_following_links(piece_path)) {
                whole = false;
                break;
            }
            total += size_following_links(piece_path);
        }
        if (whole) out.push_back({std::move(name), total});
    }
    // The set was ordered by raw names, and the UTF-8 conversion can change that order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    return out;
}

bool is_quant_label(std::string_view word) {
    const std::string upper = ascii_upper(word);
    if (upper == "BF16" || upper == "GGUF" || upper == "F16" || upper == "F32" || upper == "UD") return true;
    size_t prefix = 0;
    if (upper.starts_with("IQ")) prefix = 2;
    else if (upper.starts_with("Q")) prefix = 1;
    else return false;
    // The digit keeps names such as "Qwen3" from passing as labels, and the length limit stops
    // longer words that merely begin alike.
    return upper.size() > prefix && upper[prefix] >= '0' && upper[prefix] <= '9' && upper.size() < 9;
}

std::string model_name_from_file(std::string_view file) {
    std::string_view stem = file;
    while (stem.ends_with(".gguf")) stem.remove_suffix(5);
    // Cuts off a split suffix such as "-00001-of-00003"; without one, find answers npos and the
    // whole stem stays.
    std::string_view base = stem.substr(0, stem.find("-000"));

    std::vector<std::string_view> words;
    for (std::string_view piece : split_any(base, "-")) {
        // A label at the head of a piece drops all of it, so "Q4_K_M" does not leave "K" and "M"
        // behind as words.
        if (piece.empty() || is_quant_label(piece.substr(0, piece.find('_')))) continue;
        for (std::string_view word : split_any(piece, "_ "))
            if (!word.empty() && !is_quant_label(word)) words.push_back(word);
    }

    std::vector<std::string> out;
    for (std::string_view word : words) {
        const std::string lower = ascii_lower(word);
        if (word.size() == 1) out.push_back(capitalise(word));
        else if (lower == "it") continue;
        else if (lower == "chat") {
            // "chat" is dropped only once two words stand before it: "llama-2-7b-chat" gives
            // "Llama 2 7B", but a leading "chat" stays in the name.
            if (out.size() >= 2) continue;
            out.push_back(capitalise(word));
        } else if (is_size_word(lower)) out.push_back(ascii_upper(word));
        else out.push_back(capitalise(word));
    }
    // A name made of labels alone, such as "Q4_K_M.gguf", falls back to its base text rather than
    // to nothing.
    if (out.empty()) return std::string(base);
    std::string name;
    for (const auto& w : out) {
        if (!name.empty()) name += ' ';
        name += w;
    }
    return name;
}

bool is_installed_model_file(const AppPaths& paths, std::string_view file) {
    // The name is checked before it is joined to the folder, so a refused name never reaches the
    // file system.
    return is_plain_model_file_name(file) && exists_following_links(models_dir(paths) / std::string(file));
}

std::string model_file_gone_text(std::string_view file) {
    return fmt::format("The model file {} is not on this computer any more.", file);
}

}  // namespace corvane
