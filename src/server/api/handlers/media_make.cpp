/*
 * Makes one media file on behalf of another computer and returns it as Base64 in the answer. The
 * request is first checked against the sharing settings and cleared of fields that have no meaning
 * here, then its pictures are written to a scratch folder whose paths go to the local engine. The
 * folder is removed whether the making worked or not, and only then is a failure passed on or the
 * first file answered.
 */
#include "server/api/handlers/media_make.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/media/engine_client.hpp"
#include "core/record/json_body.hpp"
#include "core/chat_files/chat_files.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"

namespace corvane {

namespace {

constexpr size_t kMostPictures = 4;

// Writes the first four pictures of "pictures_b64" into `folder` as "<i>-<cleaned name>" (a text
// that is not Base64 gives an empty file) and answers their paths. Throws the file system's text.
std::vector<std::string> write_pictures(const fs::path& folder, const nlohmann::json& pictures) {
    create_dirs(folder);
    std::vector<std::string> paths;
    for (const auto& picture : pictures) {
        // Further pictures are ignored, not refused: of six sent, the first four are written and
        // the request goes on.
        if (paths.size() == kMostPictures) break;
        // An entry without a usable "name" keeps this default, and one that is not an object still
        // takes a place, as an empty file.
        std::string name = "picture.png";
        std::string b64;
        if (picture.is_object()) {
            if (auto it = picture.find("name"); it != picture.end() && it->is_string()) name = *it;
            if (auto it = picture.find("b64"); it != picture.end() && it->is_string()) b64 = *it;
        }
        // The index keeps equal names apart: two pictures both called "a.png" become "0-a.png" and
        // "1-a.png", so the second does not overwrite the first.
        const fs::path file = folder / fmt::format("{}-{}", paths.size(), safe_file_name(name));
        write_file(file, base64_decode(b64).value_or(""));
        paths.push_back(utf8_lossy(file.string()));
    }
    return paths;
}

}  // namespace

http::Answer make_media_for_other_computer(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                           http::Request& request) {
    nlohmann::json body = read_json_object_body(request.headers.get("content-type"), request.body);
    MediaConfig media = co_await media_settings(*state);
    if (!media.share)
        throw Error("That computer does not share its engine with your other devices. Switch it on there in Settings › "
                    "Picture, video, music.");
    std::string kind = "image";
    if (auto it = body.find("kind"); it != body.end() && it->is_string()) kind = *it;
    // The kind travels as its own argument to the making call, so it is taken out of the body that
    // goes to the engine.
    body.erase("kind");
    if (kind != "image" && kind != "video" && kind != "music") throw Error(fmt::format("unknown kind {}", kind));
    // A non-empty entry means this computer hands that kind to another one; refusing here keeps a
    // request from being passed along a chain of computers.
    if (auto it = media.on.find(kind); it != media.on.end() && !it->second.empty())
        throw Error("That computer sends this kind of work on to yet another computer, so it cannot take it.");

    // Input pictures come only as files sent along: paths of the other computer mean nothing here.
    nlohmann::json pictures = body.value("pictures_b64", nlohmann::json());
    for (const char* dropped : {"pictures_b64", "images", "model", "fp16_variant"}) body.erase(dropped);
    // A fresh UUID gives each request its own folder, so removing it cannot touch the pictures of
    // a request running at the same time.
    const fs::path scratch = state->app_paths.data_dir / "tmp" / ("from-device-" + new_uuid_v4());
    auto remove_scratch = [scratch] { remove_all_quietly(scratch); };

    std::vector<MediaFile> files;
    std::exception_ptr failed;
    try {
        auto write = [scratch, pictures = std::move(pictures)]() -> std::optional<std::vector<std::string>> {
            create_dirs(scratch);
            // Without an array no "images" field is set at all, whereas an empty array gives an
            // empty "images" list.
            if (!pictures.is_array()) return std::nullopt;
            return write_pictures(scratch, pictures);
        };
        std::optional<std::vector<std::string>> paths = co_await run_blocking(*node->blocking, std::move(write));
        if (paths) body["images"] = std::move(*paths);
        files = co_await make_media_locally(state, *node->blocking, std::move(body), kind);
    } catch (const std::exception&) {
        // C++ does not allow co_await inside a catch block, so the exception is kept here and
        // rethrown after the awaited removal.
        failed = std::current_exception();
    }
    co_await run_blocking(*node->blocking, remove_scratch);
    if (failed) std::rethrow_exception(failed);
    if (files.empty()) throw Error("the engine made nothing");
    co_return http::json_response(
        nlohmann::json{{"b64", base64_encode(files[0].bytes)}, {"mime", files[0].mime}, {"name", files[0].name}});
}

// The routes of this area.
void add_media_make_routes(NodeRoutes& routes) {
    routes.post("/api/media/make", make_media_for_other_computer, fails_400.body_up_to(kMediaMakeBodyLimit));
}

}  // namespace corvane
