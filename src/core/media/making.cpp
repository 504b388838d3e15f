/*
 * Chooses where a picture, clip or track is made and carries the work there. make_media and
 * try_media both copy the media settings and hand them to make_with, which picks the cloud,
 * another computer or the local engine. For another computer, make_media_on_node builds the
 * request with other_computer_body on the blocking pool, sends it, and reads the reply with
 * other_computer_file. try_media adds a temporary folder for an input picture around the same
 * path, and media_file_answer_text turns a finished file into answer text.
 */
#include "core/media/making.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/account/reach/account_nodes.hpp"
#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/cloud_images.hpp"
#include "core/media/engine_client.hpp"
#include "core/media/media_choice.hpp"
#include "core/record/members.hpp"
#include "core/record/record_codec.hpp"
#include "core/chat_files/chat_files.hpp"

namespace corvane {

namespace {

// A made file as the media routes answer it.
struct FileAnswer {
    std::string b64;
    std::string mime;
    std::string name;
};

// One input picture in the body sent to another computer.
struct PictureSent {
    std::string name;
    std::string b64;
};

}  // namespace

}  // namespace corvane

namespace corvane::rec {

// These member names are the wire format: other_computer_file looks for the same "b64", "mime" and
// "name" in a reply, so a rename has to be made in both places.
CVN_RECORD(FileAnswer, required("b64", &FileAnswer::b64), required("mime", &FileAnswer::mime),
           required("name", &FileAnswer::name))
CVN_RECORD(PictureSent, required("name", &PictureSent::name), required("b64", &PictureSent::b64))

}  // namespace corvane::rec

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kNotAFile = "The other computer answered, but not with a finished file.";
constexpr const char* kDamaged = "The file from the other computer arrived damaged. Try again.";

// The road of make_media with the settings already copied.
asio::awaitable<std::vector<MediaFile>> make_with(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                  MediaConfig media, std::string kind, json params) {
    // The order decides: a usable cloud setting wins over a named computer, and that wins over the
    // local engine. With the model set to "cloud" but no cloud entry for the kind, the work falls
    // through to the next two. The stored secrets are read for the cloud road alone.
    if (media_uses_cloud(media, kind)) {
        Secrets secrets = co_await read_stored_secrets(state, blocking);
        co_return co_await make_media_in_cloud(state->http_client, std::move(media), std::move(secrets), std::move(kind),
                                                std::move(params));
    }
    if (auto node = media_kind_node(media, kind))
        co_return co_await make_media_on_node(state, blocking, std::move(*node), std::move(kind), std::move(params));
    co_return co_await make_media_locally(state, blocking, std::move(params), std::move(kind));
}

}  // namespace

asio::awaitable<std::vector<MediaFile>> make_media(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                   std::string kind, json params) {
    MediaConfig media = co_await media_settings(*state);
    co_return co_await make_with(std::move(state), blocking, std::move(media), std::move(kind), std::move(params));
}

std::string other_computer_body(const json& params, std::string_view kind) {
    // Works on a copy, and anything but an object counts as no arguments. A "pictures_b64" already
    // present is removed because the array is appended as text below and would otherwise appear
    // twice.
    json rest = params.is_object() ? params : json::object();
    const json images = rest.contains("images") ? rest["images"] : json();
    rest.erase("images");
    rest.erase("pictures_b64");
    rest["kind"] = kind;
    // Invalid UTF-8 is replaced here; the default handler would throw on it.
    std::string body = rest.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!images.is_array()) return body;
    // The pictures are written into the text one at a time, so that only one file and the body are
    // held at once (Base64 needs no escaping).
    body.pop_back();  // the object's closing brace; it holds "kind", so a member comes before
    // For example, {"kind":"image","prompt":"x"} loses its brace and becomes
    // {"kind":"image","prompt":"x","pictures_b64":[...]}. An empty "images" array still gives an
    // empty list.
    body += ",\"pictures_b64\":[";
    bool first = true;
    for (const json& image : images) {
        if (!image.is_string()) continue;
        const std::string& path = image.get_ref<const std::string&>();
        const std::string bytes = read_file(path);
        // Tracked by a flag, not the loop position, since skipped non-text elements must not leave
        // a stray comma.
        if (!first) body += ',';
        first = false;
        PictureSent picture{utf8_lossy(fs::path(path).filename().string()), base64_encode(bytes)};
        // A path ending in ".." has that as its last component, which names a folder and not a
        // file, so the name is sent empty.
        if (picture.name == "." || picture.name == "..") picture.name.clear();
        rec::write_value_json(body, picture);
    }
    body += "]}";
    return body;
}

MediaFile other_computer_file(std::string_view body) {
    json answer;
    try {
        answer = parse_json_strict(body);
    } catch (const Error&) {
        throw Error(kNotAFile);
    }
    // Looked at before "b64", so a reply holding both counts as a failure.
    if (const std::string* error = json_text(answer, "error")) throw Error(*error);
    // Without a finished file there is nothing to store: an empty "result" would pass for one.
    const std::string* b64 = json_text(answer, "b64");
    if (!b64) throw Error(kNotAFile);
    std::optional<std::string> bytes = base64_decode(*b64);
    if (!bytes) throw Error(kDamaged);
    const std::string* name = json_text(answer, "name");
    const std::string* mime = json_text(answer, "mime");
    return MediaFile{name ? *name : "result", std::move(*bytes), mime ? *mime : "application/octet-stream"};
}

asio::awaitable<std::vector<MediaFile>> make_media_on_node(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                           std::string node_id, std::string kind, json params) {
    // The lambda owns the arguments because it runs on the blocking pool, where the input pictures
    // are read from disk without holding up the async runtime.
    auto build = [params = std::move(params), kind] { return other_computer_body(params, kind); };
    NodeCall call;
    call.node_id = std::move(node_id);
    call.method = "POST";
    call.path = "/api/media/make";
    call.headers = {{"content-type", "application/json"}};
    call.body = co_await run_blocking(blocking, std::move(build));
    auto reaching = state->account_nodes->reach_node(std::move(call));
    HttpResponse reply = co_await std::move(reaching);
    const std::string body = co_await read_all(*reply.body);
    std::vector<MediaFile> files;
    files.push_back(other_computer_file(body));
    co_return files;
}

asio::awaitable<MediaFile> try_media(std::shared_ptr<EngineState> state, BlockingPool& blocking, json body) {
    // Erasing by key throws on a JSON value such as an array, so anything but an object is
    // replaced first.
    if (!body.is_object()) body = json::object();
    // Input pictures come only from the picture sent along, and the engine's own choices stay its own.
    std::string picture_b64 = member_text(body, "picture_b64");
    std::string picture_name = json_str_field(body, "picture_name").value_or("picture.png");
    // The picture and its name were copied out above, so they must be read before this loop.
    // Dropping "images" keeps a caller from naming paths on this computer.
    for (const char* dropped : {"picture_b64", "picture_name", "images", "pictures_b64", "model", "fp16_variant"})
        body.erase(dropped);
    const std::string kind = json_str_field(body, "kind").value_or("image");
    body.erase("kind");

    // The fresh UUID gives each try its own folder, so removing one cannot take away another's
    // picture.
    const fs::path folder = state->app_paths.data_dir / "tmp" / ("try-" + new_uuid_v4());
    std::vector<MediaFile> files;
    std::exception_ptr failed;
    bool wrote = false;  // the folder is made only for a picture
    try {
        if (!picture_b64.empty()) {
            // Set before the write starts, so that a folder left by a failed write is removed too.
            wrote = true;
            auto write = [folder, b64 = std::move(picture_b64), name = safe_file_name(picture_name)] {
                std::error_code ec;
                fs::create_directories(folder, ec);  // a failure shows when the picture is written
                const fs::path file = folder / name;
                write_file(file, base64_decode(b64).value_or(""));
                return utf8_lossy(file.string());
            };
            std::string path = co_await run_blocking(blocking, std::move(write));
            body["images"] = json::array({std::move(path)});
        }
        MediaConfig media = co_await media_settings(*state);
        files = co_await make_with(state, blocking, std::move(media), kind, std::move(body));
    } catch (const std::exception&) {
        // A coroutine cannot co_await inside a catch block, and the removal below needs to, so the
        // failure is kept and thrown again after the cleanup.
        failed = std::current_exception();
    }
    if (wrote) {
        auto remove = [folder] { remove_all_quietly(folder); };
        // Runs after make_with has finished, because the making may read the picture until then.
        co_await run_blocking(blocking, std::move(remove));
    }
    if (failed) std::rethrow_exception(failed);
    if (files.empty()) throw Error("the engine made nothing");
    co_return std::move(files[0]);
}

std::string media_file_answer_text(const MediaFile& file) {
    // Texts that are not UTF-8 repaired, so that the answer stays JSON; Base64 is ASCII.
    const FileAnswer answer{base64_encode(file.bytes), utf8_lossy(file.mime), utf8_lossy(file.name)};
    std::string out;
    // The 64 covers the braces, quotes and member names, about 30 characters; escapes in the texts
    // may still make the string grow.
    out.reserve(answer.b64.size() + answer.mime.size() + answer.name.size() + 64);
    rec::write_value_json(out, answer);
    return out;
}

}  // namespace corvane
