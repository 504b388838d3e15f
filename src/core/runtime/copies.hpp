// Copies the person already has ("Use a copy I have"): the small checks applied to a picked path
// before its content is looked at, the texts used in their messages, and the two copies with
// progress that put a picked file or folder into the data folder.
//
// A copied file is written beside its destination under "<name>.cvn-tmp" (a folder under
// "<name>.copying") and takes the destination's name only once every byte arrived and is on disk; a
// failed copy removes its work file, so that nothing half-copied is ever left under either name. The person's own files are only read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

namespace fs = std::filesystem;

// The path when it is a folder (links followed), else Error "Pick the folder that holds its files.".
fs::path need_folder(const fs::path& path);
// The path when it is a regular file (links followed), else Error "Pick the file itself, not a folder.".
fs::path need_file(const fs::path& path);
// One read of at most `n` bytes from the start of the file. Throws the system's error.
std::string read_file_head(const fs::path& path, std::size_t n);
// Throws the read error, or "<file name> in that folder is damaged (it does not read as JSON)."
// unless the whole file is one JSON value.
void check_json_file(const fs::path& path);
// The last component as text (invalid UTF-8 replaced); trailing "/" and "/." are ignored; empty for
// "/", "", "." and a path ending in "..".
std::string path_file_name(const fs::path& path);
// "<n> bytes" below 1,000,000; "<m> MB" (rounded) below 1,000,000,000; "<g> GB" with two decimals.
std::string load_size_text(uint64_t bytes);

// True when the path's last component (read as text) ends with ".gguf" and does not begin with
// "mmproj", letter case counting.
bool is_main_gguf_name(const std::filesystem::path& path);

// The first entry of the folder, in listing order, whose name passes is_main_gguf_name; entries
// are not tested for their kind. Throws the system's error when the folder cannot be opened.
std::optional<fs::path> find_main_model_file(const fs::path& folder);
// The first entry whose name (as text) begins with "mmproj" and ends with ".gguf", letter case
// counting. Throws as find_main_model_file.
std::optional<fs::path> find_picture_part_file(const fs::path& folder);
// The text after the last "/" of each requested file path, in order.
std::vector<std::string> requested_file_names(const std::vector<std::string>& paths);

// Copies one file to `destination` (its parent made) through "<destination>.cvn-tmp", offering
// {"completed", "speed", "status": label, "total"} at most every 400 ms. Answers the byte count.
// Fails with "the copy stopped part-way (<n> of <m> bytes)" when the source changed size meanwhile,
// or with the system's error; the destination is then untouched and no work file is left.
boost::asio::awaitable<uint64_t> copy_with_progress(fs::path source, fs::path destination, std::string label,
                                                    ProgressSender progress, BlockingPool& blocking);

// Which files of a folder a copy takes, by their relative name ("a/b.json").
using CopyFilter = std::function<bool(const std::string& relative_name)>;

// The regular files below `folder` (links and other kinds passed over) as (relative path, full
// path): the relative path as text, invalid bytes replaced and every "\" turned into "/". A file is
// left out when any component of its relative path begins with "." (hidden files and everything in
// hidden folders), and when `accept` refuses the relative path; entries that cannot be read are
// passed over. Blocking.
std::vector<std::pair<std::string, fs::path>> folder_files(const fs::path& folder, const CopyFilter& accept);

// Copies the folder_files of a folder tree that the filter keeps into "<destination>.copying",
// labelled "<label> (<i> of <n>)", then replaces
// `destination` whole. Fails with "That folder has none of the files this needs." when the filter
// keeps nothing; any failure leaves the destination as it was. Answers the total bytes.
boost::asio::awaitable<uint64_t> copy_folder_with_progress(fs::path source, fs::path destination, std::string label,
                                                           CopyFilter filter, ProgressSender progress,
                                                           BlockingPool& blocking);

}  // namespace corvane
