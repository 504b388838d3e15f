/*
 * Builds the paths of the runtime folder and answers from them what is installed, in which
 * version, and which program a tool-server command should run. Each path made from the data folder
 * goes through runtime_dir, so even a plain query tries to create that folder. Nothing is cached:
 * every query looks at the disk again, and an install or removal shows at the next call.
 * missing_runtime_for_command and resolve_managed_command both recognise a command by its last
 * path component, but only the second treats a command with a folder part differently.
 */
#include "core/runtime/runtime_paths.hpp"

#include <cstdlib>
#include <system_error>

#include "core/common/files.hpp"
#include "core/common/text.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The file's whole text, or nothing when it is missing or cannot be read.
std::optional<std::string> read_text(const fs::path& path) {
    try {
        return read_file_if_exists(path);
    } catch (const std::exception&) {
        // Unreadable counts as missing here: every reader of these files has a default for it.
        return std::nullopt;
    }
}

// The command's last path component; empty when there is none ("", "tools/").
std::string last_name(std::string_view command) { return fs::path(command).filename().string(); }

}  // namespace

fs::path runtime_dir(const fs::path& data_dir) {
    fs::path dir = data_dir / "runtime";
    std::error_code ignored;  // a folder that cannot be made shows up as a failure of what writes there
    // This overload reports a file system error through its argument instead of throwing, and a
    // folder that already exists is no error, so repeated calls do no harm.
    fs::create_directories(dir, ignored);
    return dir;
}

fs::path llama_runtime_dir(const fs::path& data_dir) { return runtime_dir(data_dir) / "llama"; }
fs::path node_runtime_dir(const fs::path& data_dir) { return runtime_dir(data_dir) / "node"; }
fs::path uv_runtime_dir(const fs::path& data_dir) { return runtime_dir(data_dir) / "uv"; }
fs::path engine_dir(const fs::path& data_dir) { return runtime_dir(data_dir) / "engine"; }

fs::path llama_server_path(const fs::path& data_dir) { return llama_runtime_dir(data_dir) / "llama-server"; }
fs::path llama_quantize_path(const fs::path& data_dir) { return llama_runtime_dir(data_dir) / "llama-quantize"; }
fs::path converter_script_path(const fs::path& data_dir) {
    return llama_runtime_dir(data_dir) / "convert_hf_to_gguf.py";
}
fs::path engine_python(const fs::path& data_dir) { return engine_dir(data_dir) / "bin" / "python"; }
// The name must be relative, such as "uvx": joining an absolute path with "/" would discard the
// runtime folder. The same holds for node_bin_path.
fs::path uv_program_path(const fs::path& data_dir, std::string_view name) { return uv_runtime_dir(data_dir) / name; }
fs::path node_bin_path(const fs::path& data_dir, std::string_view name) {
    return node_runtime_dir(data_dir) / "bin" / name;
}

bool llama_server_installed(const fs::path& data_dir) { return exists_following_links(llama_server_path(data_dir)); }

std::string read_runtime_version(const fs::path& folder) {
    auto text = read_text(folder / "VERSION");
    // The copy into std::string belongs in this same expression, because the trimmed view may
    // point into the temporary text that utf8_lossy returns.
    return text ? std::string(trim_whitespace(utf8_lossy(*text))) : std::string();
}

std::string llama_runtime_version(const fs::path& data_dir) { return read_runtime_version(llama_runtime_dir(data_dir)); }

std::vector<std::string> engine_parts(const fs::path& data_dir) {
    std::vector<std::string> parts;
    auto text = read_text(engine_dir(data_dir) / "PARTS");
    if (!text) return parts;
    // Owns the characters that the views below point into, so it has to outlive the loop.
    std::string all = utf8_lossy(*text);
    std::string_view rest = all;
    while (!rest.empty()) {
        // With "base\n\n training" the passes see "base", an empty line that is dropped, and "
        // training", which is trimmed. The last one has no newline: find gives npos, substr takes
        // all that remains, and the loop breaks.
        size_t nl = rest.find('\n');
        std::string_view part = trim_whitespace(rest.substr(0, nl));
        if (!part.empty()) parts.emplace_back(part);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return parts;
}

std::string engine_part_labels(std::string_view part) {
    if (part == "base") return "core";
    if (part == "hearing") return "hearing (speech to text)";
    if (part == "media") return "images, video and music";
    if (part == "speaking") return "speaking (text to speech)";
    if (part == "training") return "training";
    return std::string(part);
}

std::vector<RuntimeComponent> runtime_components(const fs::path& data_dir) {
    const fs::path runtime = runtime_dir(data_dir);
    // The two files are tested independently, so a component can be reported as installed and
    // downloading at once, for instance when a .part file lies beside a working program.
    struct Row {
        const char* id;
        const char* label;
        fs::path test_file;
        fs::path busy_file;
    };
    // The id doubles as the folder name under runtime, so it must agree with the path functions;
    // otherwise version and path would describe another folder than the one holding test_file.
    const Row rows[] = {
        {"llama", "Text model runtime", llama_server_path(data_dir), runtime / "llama.part"},
        {"node", "Node.js (for tool servers)", node_bin_path(data_dir, "node"), runtime / "node.part"},
        {"uv", "Python runner (for tool servers and the engine)", uv_program_path(data_dir, "uv"), runtime / "uv.part"},
        {"engine", "Training, media and voice engine", engine_python(data_dir), runtime / "engine.installing"},
    };
    std::vector<RuntimeComponent> components;
    for (const auto& row : rows) {
        fs::path folder = runtime / row.id;
        // Values fill RuntimeComponent in the order its fields are declared. Both flags are bool,
        // so swapping them would still compile.
        components.push_back({row.id, row.label, exists_following_links(row.test_file), read_runtime_version(folder),
                              utf8_lossy(folder.string()), exists_following_links(row.busy_file)});
    }
    return components;
}

std::optional<fs::path> which_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view folders = path;
    if (utf8_lossy(folders) != folders) return std::nullopt;
    // For "/a::/b" this tries /a, skips the empty entry and tries /b. A shell would read the empty
    // entry as the current folder; here a program lying there is not found through it.
    while (true) {
        size_t colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        if (!folder.empty()) {
            fs::path candidate = fs::path(folder) / name;
            if (is_file_following_links(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        folders.remove_prefix(colon + 1);
    }
}

std::optional<std::string> missing_runtime_for_command(const fs::path& data_dir, std::string_view command) {
    // A full path counts by its name too: "/usr/bin/node" is judged as "node", and whether that
    // very file exists is not looked at.
    std::string name = last_name(command);
    if (name.empty()) return std::nullopt;
    if (name == "uv" || name == "uvx") {
        // The managed uv stands for the whole component, even when uvx is asked for. On PATH the
        // exact name counts, so a uv found there does not satisfy "uvx".
        if (exists_following_links(uv_program_path(data_dir, "uv")) || which_on_path(name)) return std::nullopt;
        return "uv";
    }
    if (name == "node" || name == "npx" || name == "npm") {
        if (exists_following_links(node_bin_path(data_dir, "node")) || which_on_path(name)) return std::nullopt;
        return "node";
    }
    return std::nullopt;
}

std::string resolve_managed_command(const fs::path& data_dir, std::string_view command) {
    std::string name = last_name(command);
    if (name.empty()) return std::string(command);
    fs::path candidate;
    if (name == "uv" || name == "uvx")
        candidate = uv_program_path(data_dir, name);
    else if (name == "node" || name == "npx" || name == "npm")
        candidate = node_bin_path(data_dir, name);
    else if (name == "python" || name == "python3")
        candidate = engine_python(data_dir);
    else
        return std::string(command);
    // Without the managed program the command stays bare, which leaves a copy on PATH usable.
    if (!exists_following_links(candidate)) return std::string(command);
    // "./node" gets this far because its last component is "node"; the slash shows that a
    // particular file was chosen, so it is kept. A bare "npx" goes on to become
    // runtime/node/bin/npx.
    if (command.find('/') != std::string_view::npos) return std::string(command);
    return candidate.string();
}

}  // namespace corvane
