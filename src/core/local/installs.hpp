// Model installs: a text model from the built-in catalogue, or a GGUF file (or the pieces of a split
// model) from the model hub by address, downloaded into the models folder through the download
// registry, checked as GGUF, recorded in the model's sidecar, and followed by its picture part.
//
// What holds: a file name is checked before anything is downloaded; a download that is not GGUF is
// deleted; a failed or paused download keeps its "<file>.part" (and a split install its finished
// pieces), so starting the same install again carries on where it stopped; a job that fails ends
// its stream with one {"error"} event; a closed stream never stops a job.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/local/model_meta.hpp"
#include "core/local/state.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

// One piece of a split model.
struct GetPart {
    std::string url;
    std::string file;
    uint64_t size_bytes = 0;
    bool operator==(const GetPart&) const = default;
};

// An install by address: the model file (the first piece of a split model), its repository, the
// picture part's address, and the pieces of a split model (two or more).
struct GetUrl {
    std::string url;
    std::string file;
    uint64_t size_bytes = 0;
    std::string repo;
    std::optional<std::string> mmproj_url;
    std::vector<GetPart> parts;
    bool operator==(const GetUrl&) const = default;
};

// An install from the catalogue.
struct LocalGet {
    std::string id;
    bool operator==(const LocalGet&) const = default;
};

// False when the request's address, or one of its pieces' addresses, lies outside the model hub's
// repository it names: such a request is refused with "only downloads from the model library are
// allowed here" before any job starts.
bool get_url_allowed(const GetUrl& request);

// Downloads `url` as models/<file> unless it is there ("Already installed"), checks it, writes its
// sidecar with `origin` and `display_name` and sends "<name> is ready". Throws Error ("not a model
// file name", the download's text, "the download is not a readable model file: <reason>", the
// system's text of a failed rename).
boost::asio::awaitable<void> install_catalog_model_file(Origin origin, std::optional<std::string> display_name,
                                                        std::shared_ptr<LocalModelState> state, std::string url,
                                                        std::string file, ProgressSender progress,
                                                        uint64_t size_bytes);

// The background job of POST /api/local/models/get.
boost::asio::awaitable<void> get_catalog_model_job(std::string id, std::shared_ptr<LocalModelState> state,
                                                   ProgressSender progress);

// Reloads the engine's settings; its failure is ignored by the job.
using SettingsReload = std::function<boost::asio::awaitable<void>()>;

// The background job of POST /api/local/models/get-url; the caller has checked get_url_allowed.
boost::asio::awaitable<void> get_model_by_url_job(GetUrl request, std::shared_ptr<LocalModelState> state,
                                                  ProgressSender progress, SettingsReload reload);

// Carries one piece's download events into the job's stream: `completed` counted over all pieces
// (plus `done_before`) and `total` the whole; ends when the piece's channel ends.
boost::asio::awaitable<void> relay_piece_progress(ProgressReceiver piece, ProgressSender job, uint64_t done_before,
                                                  uint64_t total);

}  // namespace corvane
