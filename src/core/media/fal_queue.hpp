// Making a picture, clip or track with the fal.ai queue: one job is submitted, its status address is
// asked every few seconds until the job is done, failed or too slow, and every file its result names
// is downloaded. Nothing is written to disk and nothing outlives a call; a job that fails or runs out
// of time stays with fal.ai (it is not cancelled there).
//
// What holds:
//  - The key goes only to the queue's own host: the status and result addresses the queue answers
//    must have the queue's scheme, host and port, and the file downloads carry no key.
//  - Waits between polls are timers of the async runtime, never a sleeping thread.
//  - Failures are texts for the person (Error without a status).
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/media/media_file.hpp"

namespace corvane {

class HttpClient;

// The queue's base address: MG_FAL_URL when set, else fal.ai's queue host. Read per call.
std::string fal_queue_base();

// "fal.ai" for "fal", "OpenAI" for "openai", "Another service" for any other service.
std::string_view cloud_service_label(std::string_view service);

// The key of a cloud media service: a `secret` beginning "secret:" names a stored entry, which must
// exist and not be empty; any other non-empty `secret` is the key itself. Throws "No key is saved for
// the <label> service. Paste it on the Picture, video, music page." otherwise.
std::string cloud_key(const CloudMedia& entry, const Secrets& secrets);

// The entry's model without leading and trailing "/", or the kind's usual model when it is empty.
std::string fal_model_id(const CloudMedia& entry, std::string_view kind);

// The submit body: "prompt"; "negative_prompt" from a non-empty text "negative"; for pictures
// "image_size" when "width" and "height" are both whole numbers; for music "seconds_total" from a
// whole number "seconds".
nlohmann::json fal_submit_body(std::string_view kind, const std::string& prompt, const nlohmann::json& params);

// One file a finished job names.
struct FalFileRef {
    std::string url;
    std::string content_type;  // empty when the result gives none
    bool operator==(const FalFileRef&) const = default;
};

// The files of a result, in order: the elements of "images", then the objects "image", "video",
// "audio", "audio_file" and "output"; only objects with a text "url" count.
std::vector<FalFileRef> fal_result_files(const nlohmann::json& result);

// The extension of a downloaded file from its MIME type: the subtype (up to a further "/", cut at
// ";" and trimmed), "jpeg" as "jpg", "mpeg" as "mp3", and "bin" when it is empty or "octet-stream".
std::string fal_file_extension(std::string_view mime);

// How a job is followed: a status request every 3 seconds until the kind's limit (5 minutes for
// pictures, 25 for the rest). Tests shorten both; the texts always name the kind's own limit.
struct FalRhythm {
    std::chrono::milliseconds poll{3000};
    std::optional<std::chrono::milliseconds> limit;
};

// The kind's time limit in seconds: 300 for "image", 1500 for any other kind.
int fal_limit_seconds(std::string_view kind);

// Keeps as many of the files the result names as MediaKeep lets one job keep. Sends through
// `client` (the engine state's), each request with its own time limit.
boost::asio::awaitable<std::vector<MediaFile>> make_media_via_fal(std::shared_ptr<HttpClient> client, CloudMedia entry,
                                                                  Secrets secrets, std::string kind, std::string prompt,
                                                                  nlohmann::json params, FalRhythm rhythm = {});

// fal.ai's answer to a status question for the all-zero request, which tells whether it takes the
// key: "fal.ai accepted the key.", else throws "fal.ai refused the key.", "fal.ai could not check the
// key (it answered <status>)." or "fal.ai could not be reached: <cause>". 20 s at most.
boost::asio::awaitable<std::string> check_fal_key(std::shared_ptr<HttpClient> client, std::string key);

}  // namespace corvane
