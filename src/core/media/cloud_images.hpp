// Pictures from an OpenAI-style image API, and the cloud road of a kind of media: the kind's cloud
// service entry sends the work to the image API (services "openai" and "compatible", pictures only)
// or to the fal.ai queue (core/media/fal_queue.hpp). Neither keeps state or touches the disk: the
// files go back to the caller, which stores them. Failures are texts for the person.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/config/records.hpp"
#include "core/config/secrets.hpp"
#include "core/media/fal_queue.hpp"
#include "core/media/media_file.hpp"

namespace corvane {

// The OpenAI API's base address, for the service "openai": MG_OPENAI_URL when set, else OpenAI's
// public API host. Read per call.
std::string openai_api_base();

// The request body: "model" (`images_model`, else "gpt-image-1"), "prompt", "n" 1, "size" and
// "response_format" "b64_json".
nlohmann::json image_api_body(const MediaConfig& media, const std::string& prompt, const std::string& size);

// The key sent as "Bearer <key>": none without `images_secret` or for a reference whose entry is
// not stored; any other value is the key itself.
std::optional<std::string> image_api_key(const MediaConfig& media, const Secrets& secrets);

// One picture item of an answer's "data", by its position.
struct ImageItem {
    size_t position = 0;
    bool from_url = false;  // no "b64_json" text: the picture is fetched from "url"
    std::string b64;
    std::string url;
};

// The items of "data" that yield a picture, in order; positions count every element.
std::vector<ImageItem> image_api_items(const nlohmann::json& answer);

// Asks `images_url` + "/v1/images/generations" (trailing "/" of the address removed) for one picture
// of `size` ("1024x1024") and answers its files, each "image-<HHMMSS>-<position>.png" of type
// "image/png". Throws "no image API URL set", "image API answered <status>: <first 300 characters>",
// the client's, decoder's or parser's text, "image API answered <status> for a picture address" or
// "image API returned no images". Keeps as many pictures as MediaKeep lets one job keep.
// Sends through `client` (the engine state's), each request with its own time limit.
boost::asio::awaitable<std::vector<MediaFile>> make_image_via_api(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                                  Secrets secrets, std::string prompt, std::string size);

// The cloud road of a kind: "No cloud service is set up for <kind>.", "Say what to make." for a
// blank prompt ("prompt", else "tags" and ". " and "lyrics" when those are given), then by the
// entry's service: "fal" to the queue, "openai" and "compatible" to the image API for pictures
// (model "gpt-image-1" when the entry names none), "The <label> service makes pictures only; ..."
// for other kinds, "Unknown cloud service <service>." for any other service.
boost::asio::awaitable<std::vector<MediaFile>> make_media_in_cloud(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                                   Secrets secrets, std::string kind, nlohmann::json params,
                                                                   FalRhythm rhythm = {});

// The prompt of a cloud request: "prompt" when it is a text; else "tags" with ". " and "lyrics"
// after it when "lyrics" is a non-empty text; else "".
std::string cloud_prompt(const nlohmann::json& params);

}  // namespace corvane
