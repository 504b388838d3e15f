// Loading from copies the person has: POST /api/load-file hands a picked file or folder to
// load_file_job, which checks that it is the expected thing, copies it into the data folder and
// installs it there, streaming its steps on a progress channel.
//
// What holds:
//  - The person's own file or folder is only read: never changed, moved or deleted.
//  - Every check on the picked path runs before anything is copied or installed; an installed
//    runtime is replaced only by one that passed the checks of its unpacking step.
//  - A job ends with exactly one closing event: {"done": true, "status": <sentence>} on success
//    (the unpacking steps may send their own "done" before it), {"error": <sentence>} on failure.
//  - A load runs to its end whether or not anybody still reads its events.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/records.hpp"
#include "core/runtime/components.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

// One file the model-hub library lists for a model.
struct LibFile {
    std::string file;         // the path in the repository; may hold "/"
    uint64_t size_bytes = 0;  // 0: unknown
    bool operator==(const LibFile&) const = default;
};

// The body of POST /api/load-file.
struct LoadReq {
    std::string what;  // required: the kind of item
    std::string path;  // required: the picked file or folder
    std::string id;    // the catalogue id (text-model), the model file (picture-part) or the size (hearing)
    std::string repo;  // the model-hub repository (library-model, media-model)
    std::vector<LibFile> files;
    std::vector<std::string> parts;  // the engine parts to install (engine)
    bool operator==(const LoadReq&) const = default;
};

// What a load uses of the node.
struct LoadFileHost {
    RuntimeJobs jobs;  // the data folder, the blocking pool, the model runner's host, the GPU probe
    // Reloads the engine's settings after a model runner was installed; its failure is ignored.
    std::function<boost::asio::awaitable<void>()> reload_settings;
    // A copy of the media settings, which the media models of the catalogue come from (none: the
    // built-in models only).
    std::function<boost::asio::awaitable<MediaConfig>()> media_settings;
};

// Runs the load the request names and answers its closing sentence, after sending it as the done
// event. Throws the sentence for the person when the load fails.
boost::asio::awaitable<std::string> load_file(LoadFileHost host, LoadReq request, ProgressSender progress);

// The background job of POST /api/load-file: load_file, then {"error": text} when it failed.
boost::asio::awaitable<void> load_file_job(LoadFileHost host, LoadReq request, ProgressSender progress);

// The model runner release archive a picked file name names: build "b<digits>" and flavour
// ("vulkan", "cpu" for a plain x64 build). Throws "That is not a model runner for this computer. ..."
// for any other name and "That runner is build <b>; this version of the app needs b11669 or newer."
// for an older build.
std::pair<std::string, std::string> runner_archive_build(std::string_view file_name);

// The version ("v22.21.1") of a Node.js release archive file name, or "That is not Node.js for this
// computer. ..." thrown.
std::string node_archive_version(std::string_view file_name);

// The names in order without those spelled exactly "none" (the engine parts a request names).
std::vector<std::string> drop_none_names(std::vector<std::string> names);

}  // namespace corvane
