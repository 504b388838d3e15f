/*
 * Runs one media job on the fal.ai queue, from the request to the file bytes in memory.
 * make_media_via_fal is the path through the rest: cloud_key gives the authorization header,
 * fal_model_id and fal_submit_body shape the submit request, and the two addresses answered must
 * pass inside_queue before the key is sent to them. A timer loop then asks the status address
 * until it says COMPLETED, and fal_result_files turns the result into the list of downloads.
 * check_fal_key stands apart and probes a key without submitting a job. No state is kept between
 * calls.
 */
#include "core/media/fal_queue.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/url.hpp"
#include "core/media/cloud_answers.hpp"
#include "core/record/members.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Bounds the submit and each status or result request on its own; the job as a whole is bounded by
// the poll loop's limit.
constexpr std::chrono::seconds kQueueLimit{60};
constexpr std::chrono::seconds kDownloadLimit{300};

// Whether `address` has the queue's own scheme, host and port.
bool inside_queue(std::string_view address, const Url& queue) {
    // The path is not compared, and text that does not parse or has no authority part is refused.
    // With the default base, an https address on that host can pass, while the same address with
    // http fails on the scheme.
    const std::optional<Url> url = try_parse_url(address);
    return url && url->has_authority && url->scheme == queue.scheme && url->host == queue.host &&
           url->port == queue.port;
}

// A header value of visible ASCII and tabs only.
bool plain_header_value(std::string_view value) {
    // Where char is signed, bytes from 0x80 up are negative and fall below 0x20; where it is
    // unsigned, they exceed 0x7e. Non-ASCII text is refused either way.
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

std::string fal_queue_base() { return address_from_env("MG_FAL_URL", "https://queue.fal.run"); }

std::string_view cloud_service_label(std::string_view service) {
    if (service == "fal") return "fal.ai";
    if (service == "openai") return "OpenAI";
    return "Another service";
}

std::string cloud_key(const CloudMedia& entry, const Secrets& secrets) {
    std::string key;
    if (entry.secret.starts_with("secret:")) {
        // The prefix is 7 characters long, so "secret:abc" looks up "abc". A missing entry becomes
        // an empty key and ends in the same error as an empty setting.
        key = get_secret(secrets, entry.secret.substr(7)).value_or("");
    } else {
        key = entry.secret;
    }
    if (key.empty())
        throw Error(fmt::format("No key is saved for the {} service. Paste it on the Picture, video, music page.",
                                cloud_service_label(entry.service)));
    return key;
}

std::string fal_model_id(const CloudMedia& entry, std::string_view kind) {
    std::string_view model = entry.model;
    while (!model.empty() && model.front() == '/') model.remove_prefix(1);
    while (!model.empty() && model.back() == '/') model.remove_suffix(1);
    if (!entry.model.empty()) return std::string(model);
    if (kind == "image") return "fal-ai/flux/schnell";
    if (kind == "video") return "fal-ai/ltx-video";
    return "fal-ai/stable-audio";
}

int fal_limit_seconds(std::string_view kind) { return kind == "image" ? 300 : 1500; }

json fal_submit_body(std::string_view kind, const std::string& prompt, const json& params) {
    json body{{"prompt", prompt}};
    if (const json* negative = json_member(params, "negative"); negative && negative->is_string() &&
                                                               !negative->get_ref<const std::string&>().empty())
        body["negative_prompt"] = *negative;
    if (kind == "image") {
        const auto width = member_integer(params, "width"), height = member_integer(params, "height");
        // One side alone is dropped: a width of 1024 without a height sends no image_size at all.
        if (width && height) body["image_size"] = {{"width", *width}, {"height", *height}};
    }
    if (kind == "music")
        if (const auto seconds = member_integer(params, "seconds")) body["seconds_total"] = *seconds;
    return body;
}

std::vector<FalFileRef> fal_result_files(const json& result) {
    std::vector<FalFileRef> out;
    if (!result.is_object()) return out;
    // Skips a malformed item instead of throwing, so one bad element does not cost the others. An
    // "images" of [{"url":"a"},{"url":5}] with a "video" of {"url":"b"} gives a, then b.
    // Duplicates are kept.
    auto take = [&out](const json& item) {
        if (!item.is_object()) return;
        const json* url = json_member(item, "url");
        if (!url || !url->is_string()) return;
        const json* type = json_member(item, "content_type");
        out.push_back(FalFileRef{*url, type && type->is_string() ? type->get<std::string>() : ""});
    };
    if (const json* images = json_member(result, "images"); images && images->is_array())
        for (const json& item : *images) take(item);
    for (const char* name : {"image", "video", "audio", "audio_file", "output"})
        if (const json* item = json_member(result, name)) take(*item);
    return out;
}

std::string fal_file_extension(std::string_view mime) {
    const size_t slash = mime.find('/');
    if (slash == std::string_view::npos) return "bin";
    std::string_view sub = mime.substr(slash + 1);
    sub = sub.substr(0, sub.find('/'));
    // Trimming comes after the cut because a blank can stand before the ";": "image/jpeg ; q=1"
    // leaves "jpeg ", then "jpeg", and ends as "jpg". The comparisons below are case-sensitive.
    sub = trim_whitespace(sub.substr(0, sub.find(';')));
    if (sub.empty() || sub == "octet-stream") return "bin";
    if (sub == "jpeg") return "jpg";
    if (sub == "mpeg") return "mp3";
    return std::string(sub);
}

// The arguments are taken by value because the coroutine suspends repeatedly and its frame must
// own what it still needs afterwards.
asio::awaitable<std::vector<MediaFile>> make_media_via_fal(std::shared_ptr<HttpClient> client, CloudMedia entry,
                                                           Secrets secrets, std::string kind, std::string prompt,
                                                           json params, FalRhythm rhythm) {
    // Resolved first, so that a missing key throws before anything is sent.
    const std::string key = cloud_key(entry, secrets);
    const std::string base = fal_queue_base();
    const Url queue = parse_url(base);
    const HttpHeader authorization{"Authorization", "Key " + key, true};

    HttpRequest submit;
    submit.method = "POST";
    submit.timeout = kQueueLimit;
    submit.url = base + "/" + fal_model_id(entry, kind);
    submit.headers = {authorization, HttpHeader{"content-type", "application/json"}};
    submit.body = fal_submit_body(kind, prompt, params).dump();
    HttpResponse submitted = co_await client->send(std::move(submit));
    if (submitted.status < 200 || submitted.status > 299) {
        const std::string text = co_await read_all_or_empty(*submitted.body);
        // The text is repaired to valid UTF-8 before it is shortened, so the error quotes a
        // readable start of the answer, not a whole page.
        throw Error(fmt::format("fal.ai answered {}: {}", http_status_text(submitted.status), utf8_prefix(utf8_lossy(text), 300)));
    }
    const json job = service_answer_json(co_await read_all(*submitted.body));
    const json* status_url = json_member(job, "status_url");
    if (!status_url || !status_url->is_string()) throw Error("fal.ai gave no status address");
    const json* response_url = json_member(job, "response_url");
    if (!response_url || !response_url->is_string()) throw Error("fal.ai gave no result address");
    const std::string status_address = *status_url, result_address = *response_url;
    // Must stay ahead of the first call of ask, which attaches the key to whatever address it is
    // given.
    if (!inside_queue(status_address, queue) || !inside_queue(result_address, queue))
        throw Error("fal.ai gave an address outside its queue");

    // The answer of a status or result request, read as JSON whatever its status.
    auto ask = [&client, &authorization](std::string address) -> asio::awaitable<json> {
        // The lambda refers to locals of the enclosing coroutine, which holds because both callers
        // await its result at once. The address is a value, so it lives in the lambda's own
        // coroutine frame.
        HttpRequest request;
        request.url = std::move(address);
        request.headers = {authorization};
        request.timeout = kQueueLimit;
        HttpResponse answer = co_await client->send(std::move(request));
        co_return service_answer_json(co_await read_all(*answer.body));
    };

    const int limit_secs = fal_limit_seconds(kind);
    const auto limit = rhythm.limit.value_or(std::chrono::seconds(limit_secs));
    // The count starts after the submit was answered, on a clock that does not jump when the
    // system time is set.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // The wait comes before the question, so even a job that finishes at once takes one poll
        // interval, 3 seconds by default.
        asio::steady_timer timer(co_await asio::this_coro::executor, rhythm.poll);
        co_await timer.async_wait(asio::use_awaitable);
        const json state = co_await ask(status_address);
        const json* status = json_member(state, "status");
        // A missing, non-text or unknown status matches neither case below, so polling simply goes
        // on until the limit.
        const std::string said = status && status->is_string() ? status->get<std::string>() : "";
        if (said == "COMPLETED") break;
        if (said == "FAILED") {
            const json* error = json_member(state, "error");
            throw Error(fmt::format("fal.ai could not make it: {}",
                                    error && error->is_string() ? error->get<std::string>() : "no reason given"));
        }
        // Tested after the answer, so a job found COMPLETED at a late poll still counts, and the
        // error can come somewhat later than the limit itself. For the text, 300 / 60 gives 5
        // minutes and 1500 / 60 gives 25.
        if (std::chrono::steady_clock::now() - started > limit)
            throw Error(fmt::format("fal.ai took longer than {} minutes.", limit_secs / 60));
    }

    const std::vector<FalFileRef> refs = fal_result_files(co_await ask(result_address));
    if (refs.empty()) throw Error("fal.ai finished but named no file in its answer.");
    std::vector<MediaFile> files;
    MediaKeep keep("fal.ai");
    const size_t fetched = keep.files_to_fetch(refs.size());
    for (size_t i = 0; i < fetched; ++i) {
        HttpRequest get;
        get.url = refs[i].url;
        get.timeout = kDownloadLimit;
        HttpResponse answer = co_await client->send(std::move(get));
        if (answer.status < 200 || answer.status > 299)
            throw Error(fmt::format("fal.ai answered {} for a file", http_status_text(answer.status)));
        std::optional<std::string> bytes = co_await keep.read(*answer.body);
        // Having no value ends the downloads but keeps the files already read, whereas a bad
        // status above throws and gives up all of them.
        if (!bytes) break;
        std::string mime = refs[i].content_type;
        if (mime.empty()) {
            const std::optional<std::string> header = answer.header("content-type");
            // The header is used only when the result named no type, and only when it is plain
            // text, because the value travels on in the MediaFile.
            mime = header && !header->empty() && plain_header_value(*header) ? *header : "application/octet-stream";
        }
        // The index keeps the names of one job apart within the same second, as in
        // image-142501-0.png and image-142501-1.png. The extension must be taken here, before mime
        // is moved away below.
        std::string name = fmt::format("{}-{}-{}.{}", kind, utc_time_text(now(), "%H%M%S"), i, fal_file_extension(mime));
        files.push_back(MediaFile{std::move(name), std::move(*bytes), std::move(mime)});
    }
    co_return files;
}

asio::awaitable<std::string> check_fal_key(std::shared_ptr<HttpClient> client, std::string key) {
    constexpr std::chrono::seconds kKeyCheckLimit{20};
    HttpRequest ask;
    ask.url = fal_queue_base() + "/fal-ai/flux/schnell/requests/00000000-0000-0000-0000-000000000000/status";
    ask.timeout = kKeyCheckLimit;
    ask.headers.push_back(HttpHeader{"Authorization", "Key " + key, true});
    int status = 0;
    try {
        HttpResponse answer = co_await client->send(std::move(ask));
        status = answer.status;
    } catch (const Error& e) {
        throw Error(fmt::format("fal.ai could not be reached: {}", e.what()));
    }
    // What remains after these two tests counts as accepted, a 404 for the request asked about
    // included: only the refusal of the key matters, not whether the request exists.
    if (status == 401 || status == 403) throw Error("fal.ai refused the key.");
    if (status >= 500) throw Error(fmt::format("fal.ai could not check the key (it answered {}).", http_status_text(status)));
    co_return "fal.ai accepted the key.";
}

}  // namespace corvane
