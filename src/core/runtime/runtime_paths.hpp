// The runtime folder: where the node keeps the helper programs it installs, inside the data folder.
//
//   runtime/             created with its parents whenever one of the path functions is used (a
//                        failure is ignored: it shows later as a failure of whatever writes there)
//   runtime/llama        the model runner build (llama-server, llama-quantize, VERSION) and the converter
//   runtime/node         Node.js (bin/node, bin/npx, bin/npm, VERSION)
//   runtime/uv           uv and uvx, VERSION
//   runtime/engine       the engine's Python environment (bin/python, PARTS, RECIPE, VERSION)
//   runtime/python       a standalone CPython taken from a folder the person picks
//   runtime/<id>.part    a download of that component in progress; runtime/engine.installing while
//                        the engine is set up
//
// Every function takes the data folder first. None of them throws: a missing or unreadable file
// gives its documented default. They touch the file system (existence checks, small reads), so
// callers on the async runtime run them on the blocking pool. "Exists" follows links; a dangling
// link does not count.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// ---- folders and programs -------------------------------------------------------------------------

std::filesystem::path runtime_dir(const std::filesystem::path& data_dir);
// The component folders themselves are not created.
std::filesystem::path llama_runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path node_runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path uv_runtime_dir(const std::filesystem::path& data_dir);
std::filesystem::path engine_dir(const std::filesystem::path& data_dir);

std::filesystem::path llama_server_path(const std::filesystem::path& data_dir);      // runtime/llama/llama-server
std::filesystem::path llama_quantize_path(const std::filesystem::path& data_dir);    // runtime/llama/llama-quantize
std::filesystem::path converter_script_path(const std::filesystem::path& data_dir);  // runtime/llama/convert_hf_to_gguf.py
std::filesystem::path engine_python(const std::filesystem::path& data_dir);          // runtime/engine/bin/python
std::filesystem::path uv_program_path(const std::filesystem::path& data_dir, std::string_view name);  // runtime/uv/<name>
std::filesystem::path node_bin_path(const std::filesystem::path& data_dir, std::string_view name);    // runtime/node/bin/<name>

bool llama_server_installed(const std::filesystem::path& data_dir);

// ---- what is installed ----------------------------------------------------------------------------

// "<folder>/VERSION" with white space removed at both ends; empty when missing or unreadable.
std::string read_runtime_version(const std::filesystem::path& folder);
std::string llama_runtime_version(const std::filesystem::path& data_dir);

// The lines of runtime/engine/PARTS, each trimmed, empty ones dropped; empty when missing.
std::vector<std::string> engine_parts(const std::filesystem::path& data_dir);

// The person-facing label of an engine part ("base" is "core", ...); any other name is itself.
std::string engine_part_labels(std::string_view part);

// One row of the runtime overview.
struct RuntimeComponent {
    std::string id;      // "llama", "node", "uv" or "engine"
    std::string label;   // the person-facing name
    bool installed = false;
    std::string version;  // read_runtime_version of its folder
    std::string path;     // its folder, as text
    bool downloading = false;  // runtime/<id>.part exists (the engine: runtime/engine.installing)
};

// The four rows, always in the order llama, node, uv, engine.
std::vector<RuntimeComponent> runtime_components(const std::filesystem::path& data_dir);

// ---- commands of tool servers ---------------------------------------------------------------------

// The first regular file (links followed) named `name` in the folders of PATH, in order, empty
// entries skipped; the execute permission is not checked. Nothing when PATH is unset or not UTF-8.
std::optional<std::filesystem::path> which_on_path(std::string_view name);

// The managed runtime a tool-server command needs and lacks: "uv" for uv or uvx, "node" for node,
// npx or npm (the command's last path component), when neither the managed program (runtime/uv/uv,
// runtime/node/bin/node) nor the command's own name on PATH exists. Nothing otherwise.
std::optional<std::string> missing_runtime_for_command(const std::filesystem::path& data_dir, std::string_view command);

// The command to run: a bare uv, uvx, node, npx, npm, python or python3 becomes the managed program's
// path when that exists (runtime/uv/<name>, runtime/node/bin/<name>, runtime/engine/bin/python); any
// other command, or one with a folder part ("/usr/bin/node", "./node"), is answered unchanged.
std::string resolve_managed_command(const std::filesystem::path& data_dir, std::string_view command);

}  // namespace corvane
