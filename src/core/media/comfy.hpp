// Running the person's ComfyUI workflows: a workflow file of the data folder's workflows folder is
// filled in, queued on the ComfyUI server at `comfy_url`, followed through the server's history
// until it ends, and the files it saved are fetched.
//
// Failures are texts for the person (Error without a status). Nothing is left behind by a run; a
// job that fails or runs out of time is not cancelled on the server.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/media/media_file.hpp"

namespace corvane {

class HttpClient;

class BlockingPool;

// The placeholder values a workflow gets unless the inputs name them: seed (`now_ns` modulo
// 4,000,000,000), negative "", width 1024, height 1024, steps 25, cfg 6.0, ckpt (image_checkpoint,
// else "sd_xl_base_1.0.safetensors"), seconds 60, lyrics "", tags "", prompt "".
nlohmann::json comfy_placeholder_defaults(const MediaConfig& media, int64_t now_ns);

// The workflow text with every "{{name}}" and "{{ name }}" replaced by the value of the inputs (or
// else the defaults): a text as its JSON string content (without the quotes), anything else as
// compact JSON. The text is filled in one pass: a value put in is kept as it is, even when it holds
// placeholders itself. Other placeholders stay.
std::string fill_workflow_placeholders(std::string_view text, const nlohmann::json& inputs,
                                       const nlohmann::json& defaults);

// One file a finished job saved.
struct ComfyOutput {
    std::string filename;
    std::string subfolder;
    std::string type;
    bool operator==(const ComfyOutput&) const = default;
};

// The files of a history entry's "outputs": node ids in byte order, in each the lists "images",
// "audio", "gifs", "videos" and "files"; items with a non-empty "filename", previews ("temp") left
// out.
std::vector<ComfyOutput> comfy_output_files(const nlohmann::json& outputs);

// How a run polls: every 1.5 seconds until the job's time limit (from timeout_secs). Tests shorten
// both; the limit named in the texts is always the one of the settings.
struct ComfyRhythm {
    std::chrono::milliseconds poll{1500};
    std::optional<std::chrono::milliseconds> limit;
};

// Runs the workflow named `workflow` (the file <slug of the name>.json) with the inputs and returns
// the files it saved, in the order of comfy_output_files, as many as MediaKeep lets one job keep.
// Sends through `client` (the engine state's), each request with its own time limit.
boost::asio::awaitable<std::vector<MediaFile>> run_comfy_workflow(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                                  AppPaths paths, std::string workflow,
                                                                  nlohmann::json inputs, BlockingPool& blocking);
boost::asio::awaitable<std::vector<MediaFile>> run_comfy_workflow(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                                  AppPaths paths, std::string workflow,
                                                                  nlohmann::json inputs, BlockingPool& blocking,
                                                                  ComfyRhythm rhythm);

// The ComfyUI server's /system_stats at `url`, as the check of its address: its JSON, or null when it
// answers with something else. Throws "ComfyUI not reachable: <cause>" or "ComfyUI answered <status>".
// 8 s at most.
boost::asio::awaitable<nlohmann::json> comfy_system_stats(std::shared_ptr<HttpClient> client, std::string url);

}  // namespace corvane
