// The text-model kinds of a load from a copy: "model-file" (any one GGUF file), "text-model" (a
// catalogue model, picked as its file or a folder holding it, with its picture part),
// "library-model" (one file or every piece of a split model found in the model-hub library) and
// "picture-part" (the picture part of a model already installed). Each puts the files into the
// models folder and records where the model came from in its sidecar.
//
// What holds: every check on the person's files runs before anything is copied (except the
// picture part of a text model, looked for once the model is installed); a model file already in
// the models folder is never overwritten; a failure to write a sidecar never fails a load.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/local/model_meta.hpp"
#include "core/local/load_file.hpp"

namespace corvane {

// Installs one GGUF file into the models folder (unless something of its name is there already)
// and records `origin` (none: {"import", now}). Answers the installed file name. Throws "That is
// not a model file (.gguf).", "That file does not open as a model; it may be damaged or cut
// short." or the copy's failure.
boost::asio::awaitable<std::string> load_model_file(const LoadFileHost& host, std::optional<Origin> origin,
                                                    fs::path path, const ProgressSender& progress);

// True for the four kinds above.
bool is_model_load_kind(std::string_view what);

// Runs one of the four kinds and answers its closing sentence.
boost::asio::awaitable<std::string> load_model_kind(const LoadFileHost& host, const LoadReq& request,
                                                    const fs::path& path, const ProgressSender& progress);

}  // namespace corvane
