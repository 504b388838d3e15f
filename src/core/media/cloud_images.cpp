/*
 * Chooses the cloud service for a kind of media and turns an image API's answer into files held in
 * memory. make_media_in_cloud finds the kind's entry and builds the prompt, then either hands the
 * work to the fal.ai queue or writes the entry's address, model and key into its own copy of the
 * settings, where make_image_via_api reads them. That function sends one request, lists the
 * answer's items, and decodes or downloads them one after another. A single MediaKeep counts over
 * the whole job and can end it early with the pictures gathered so far.
 */
#include "core/media/cloud_images.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/url.hpp"
#include "core/media/cloud_answers.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kImageRequestLimit{180};
constexpr std::chrono::seconds kPictureDownloadLimit{60};
constexpr const char* kDefaultImageModel = "gpt-image-1";

}  // namespace

std::string openai_api_base() { return address_from_env("MG_OPENAI_URL", "https://api.openai.com"); }

json image_api_body(const MediaConfig& media, const std::string& prompt, const std::string& size) {
    return json{{"model", media.images_model.value_or(kDefaultImageModel)},
                {"prompt", prompt},
                {"n", 1},
                {"size", size},
                {"response_format", "b64_json"}};
}

std::optional<std::string> image_api_key(const MediaConfig& media, const Secrets& secrets) {
    if (!media.images_secret) return std::nullopt;
    // The prefix "secret:" is seven characters long, so "secret:painter" looks up the entry
    // "painter".
    if (media.images_secret->starts_with("secret:")) return get_secret(secrets, media.images_secret->substr(7));
    return media.images_secret;
}

std::vector<ImageItem> image_api_items(const json& answer) {
    std::vector<ImageItem> out;
    const json* data = json_member(answer, "data");
    if (!data || !data->is_array()) return out;
    for (size_t i = 0; i < data->size(); ++i) {
        // The index goes into the item as its position, so a skipped element leaves a gap: when
        // element 0 has neither text and element 1 has one, the single item has position 1.
        const json& item = (*data)[i];
        if (const std::string* b64 = json_text(item, "b64_json")) {
            out.push_back(ImageItem{i, false, *b64, ""});
        } else if (const std::string* url = json_text(item, "url")) {
            out.push_back(ImageItem{i, true, "", *url});
        }
    }
    return out;
}

asio::awaitable<std::vector<MediaFile>> make_image_via_api(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                           Secrets secrets, std::string prompt, std::string size) {
    if (!media.images_url || media.images_url->empty()) throw Error("no image API URL set");
    HttpRequest request;
    request.method = "POST";
    request.timeout = kImageRequestLimit;
    request.url = std::string(without_trailing_slashes(*media.images_url)) + "/v1/images/generations";
    request.headers.push_back(HttpHeader{"content-type", "application/json"});
    if (auto key = image_api_key(media, secrets)) request.headers.push_back(HttpHeader{"Authorization", "Bearer " + *key, true});
    request.body = image_api_body(media, prompt, size).dump();
    HttpResponse answer = co_await client->send(std::move(request));
    if (answer.status < 200 || answer.status > 299) {
        // The body may hold arbitrary bytes, so it is made valid UTF-8 before it is cut to 300
        // characters.
        const std::string text = co_await read_all_or_empty(*answer.body);
        throw Error(fmt::format("image API answered {}: {}", http_status_text(answer.status),
                                utf8_prefix(utf8_lossy(text), 300)));
    }
    const std::vector<ImageItem> items = image_api_items(service_answer_json(co_await read_all(*answer.body)));

    std::vector<MediaFile> files;
    MediaKeep keep("the image API");
    const size_t fetched = keep.files_to_fetch(items.size());
    // The loop indexes items directly, so it relies on the number above not exceeding
    // items.size().
    for (size_t i = 0; i < fetched; ++i) {
        const ImageItem& item = items[i];
        std::string bytes;
        if (item.from_url) {
            // This request carries no Authorization header: the key goes to the image API's own
            // address and not to an address named in the answer.
            HttpRequest get;
            get.url = item.url;
            get.timeout = kPictureDownloadLimit;
            HttpResponse picture = co_await client->send(std::move(get));
            if (picture.status < 200 || picture.status > 299)
                throw Error(fmt::format("image API answered {} for a picture address", http_status_text(picture.status)));
            std::optional<std::string> fetched_bytes = co_await keep.read(*picture.body);
            // No bytes from keep ends the loop: the pictures already in files are returned, or the
            // error below is thrown when there are none.
            if (!fetched_bytes) break;
            bytes = std::move(*fetched_bytes);
        } else {
            bytes = base64_decode_checked(item.b64);
            // Pictures that came inside the answer are counted too, by their decoded size and not
            // by the longer base64 text.
            if (!keep.take(bytes.size())) break;
        }
        files.push_back(MediaFile{fmt::format("image-{}-{}.png", utc_time_text(now(), "%H%M%S"), item.position),
                                  std::move(bytes), "image/png"});
    }
    if (files.empty()) throw Error("image API returned no images");
    co_return files;
}

std::string cloud_prompt(const json& params) {
    // A "prompt" that is a text wins even when it is empty; the tags are then not looked at, and
    // the caller's blank check refuses the request.
    if (const std::string* prompt = json_text(params, "prompt")) return *prompt;
    const std::string* tags = json_text(params, "tags");
    if (!tags) return "";
    std::string out = *tags;
    if (const std::string* lyrics = json_text(params, "lyrics"); lyrics && !lyrics->empty()) out += ". " + *lyrics;
    return out;
}

asio::awaitable<std::vector<MediaFile>> make_media_in_cloud(std::shared_ptr<HttpClient> client, MediaConfig media,
                                                            Secrets secrets, std::string kind, json params,
                                                            FalRhythm rhythm) {
    auto entry_at = media.cloud.find(kind);
    if (entry_at == media.cloud.end()) throw Error(fmt::format("No cloud service is set up for {}.", kind));
    // A copy, so nothing below depends on the iterator into media.cloud once media is changed and
    // moved on.
    const CloudMedia entry = entry_at->second;
    std::string prompt = cloud_prompt(params);
    if (trim_whitespace(prompt).empty()) throw Error("Say what to make.");
    if (entry.service == "fal")
        co_return co_await make_media_via_fal(std::move(client), entry, std::move(secrets), std::move(kind), std::move(prompt),
                                              std::move(params), rhythm);
    if (entry.service != "openai" && entry.service != "compatible")
        throw Error(fmt::format("Unknown cloud service {}.", entry.service));
    if (kind != "image")
        throw Error(fmt::format("The {} service makes pictures only; video and music need fal.ai or the engine on this "
                                "computer.",
                                cloud_service_label(entry.service)));
    // media is this coroutine's own copy, so these three changes do not reach the caller's
    // settings.
    media.images_url = entry.service == "openai" ? openai_api_base() : entry.url;
    media.images_model = entry.model.empty() ? std::string(kDefaultImageModel) : entry.model;
    media.images_secret = entry.secret;
    co_return co_await make_image_via_api(std::move(client), std::move(media), std::move(secrets), std::move(prompt),
                                          media_size_text(params));
}

}  // namespace corvane
