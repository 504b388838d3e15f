// Operations on one installed model of the models folder: importing a GGUF file from a path,
// deleting a model with everything built on it, throwing away a stopped download, the download
// address of a model's picture part and the display name of a model file. Blocking file work.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/paths.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/state.hpp"

namespace corvane {

// Refuses (Error, status 409) an import of a file whose name has a download registered in
// `downloads` (running, or failed and kept for a retry: "<file>.part" is that download's). Nothing without a
// registry. Touches no file.
void refuse_import_while_downloading(const DownloadRegistry* downloads, std::string_view path_text);

// Copies a readable GGUF file into the models folder (through a work file of its own,
// "<file>.import-<random>.part", renamed when whole) unless a file of that name is there, records
// its origin as "import", and answers its file name. Throws Error: "that is not a .gguf file" (a
// path with a NUL byte too), "that file does not read as a model: <reason>", the refusal of
// refuse_import_while_downloading, or the system's text of a failed copy (nothing of the copy is
// left then; a download's "<file>.part" is never touched).
std::string import_local_model(const AppPaths& paths, const DownloadRegistry* downloads, std::string_view path_text);

// Deletes the model's variants, clears the runner's record when it names the model, and removes
// the file (every piece of a split model), its sidecar and its template override; the picture part
// stays. Throws Error: "not an installed model file", a variant's failure, or the system's text.
void delete_local_model(LocalModelState& state, std::string_view file);

// Removes the stopped partial downloads of a model and of its picture part with their entries in
// the state's download registry. Throws Error: "not a model file name", or the registry's refusal
// ("it is still downloading: pause it first").
void discard_partial_download(LocalModelState& state, std::string_view file);

// Puts a finished download in place: reads `partial` as GGUF, deleting it when it does not read
// (Error "<what>: <the reader's text>"), then renames it to `target` (Error with the system's text,
// the partial file kept).
void put_checked_download_in_place(const fs::path& partial, const fs::path& target, std::string_view what);

// The catalogue's picture-part address for the file, else the one its sidecar recorded.
std::optional<std::string> picture_part_url(const AppPaths& paths, std::string_view file);
// The same with the sidecar already read.
std::optional<std::string> picture_part_url(std::string_view file, const ModelMeta& meta);

// The catalogue name, else the stored display name, else the name made from the file name.
std::string catalog_name_for_file(const AppPaths& paths, std::string_view file);
// The same with the sidecar already read.
std::string catalog_name_for_file(std::string_view file, const ModelMeta& meta);

}  // namespace corvane
