/*
 * Turns media settings requests into edits of the shared configuration and into calls to media
 * services. The saving handlers build the new values first, then pass a change function, with
 * typed keys gathered in a SecretPlan, to change_engine_config and await it before they answer.
 * The testing handlers work on copies from media_settings and store nothing themselves. Saving,
 * testing and removing a cloud service all derive the key's name from cloud_key_name, and saving
 * and testing also share cloud_entry, so what one stores the other can find and compare.
 */
#include "server/api/handlers/media_settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/cloud_images.hpp"
#include "core/media/comfy.hpp"
#include "core/media/fal_queue.hpp"
#include "core/media/making.hpp"
#include "core/media/media_choice.hpp"
#include "core/media/workflows.hpp"
#include "core/record/json_body.hpp"
#include "core/record/record_io.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/media_records.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kTestPrompt = "A small test picture of a paper plane on a desk.";

// The match is exact, so "Image" or an empty kind throws. Handlers call this before anything else
// because the kind becomes a map key in the settings and part of a stored key's name.
void check_kind(const std::string& kind) {
    if (kind != "image" && kind != "video" && kind != "music") throw Error("kind must be image, video or music");
}

// For "image" this gives "media_cloud_image_key". Changing the pattern would leave keys already
// stored under the old name out of reach of testing and removal.
std::string cloud_key_name(std::string_view kind) { return fmt::format("media_cloud_{}_key", kind); }

// The cloud entry a body describes, with `secret` as given.
CloudMedia cloud_entry(const CloudBody& body, std::string secret) {
    // Whitespace goes before the slashes: in "host/v1/ " the trailing space would otherwise shield
    // the slash. The result is "host/v1", the form test_media_cloud relies on when it compares
    // addresses.
    return CloudMedia{body.service, std::string(without_trailing_slashes(trim_whitespace(body.url))),
                      std::string(trim_whitespace(body.model)), std::move(secret)};
}

}  // namespace

http::Answer get_media_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    MediaConfig media = co_await media_settings(*state);
    // Listing the workflows runs on the blocking pool, so this coroutine does not hold up its io
    // thread meanwhile.
    auto list = [paths = state->app_paths] { return list_comfy_workflows(paths); };
    const std::vector<WorkflowInfo> workflows = co_await run_blocking(*node->blocking, std::move(list));
    json config = json(record_to_json(media));
    // Keys are shown only as their references; a plain value (a hand-edited file) is never shown.
    auto shown = [](const std::string& stored) {
        const std::optional<std::string> ref = shown_secret_ref(stored);
        return ref ? json(*ref) : json();
    };
    // These two assignments overwrite whatever the record conversion wrote for the secrets, so
    // they must stay after it and before the config is copied into the answer. An unset or plain
    // value becomes null.
    config["images_secret"] = media.images_secret ? shown(*media.images_secret) : json();
    for (const auto& [kind, entry] : media.cloud) config["cloud"][kind]["secret"] = shown(entry.secret);
    // Each workflow entry keeps its members' order (name, placeholders, description).
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (const WorkflowInfo& w : workflows) listed.push_back(workflow_info_to_json(w));
    nlohmann::ordered_json answer;
    answer["config"] = nlohmann::ordered_json(config);
    answer["workflows"] = std::move(listed);
    // A path may hold bytes that are not UTF-8, and the JSON library throws on those by default
    // when it writes the text.
    answer["workflows_dir"] = utf8_lossy(workflows_dir(state->app_paths).string());
    co_return http::json_response(answer);
}

http::Answer set_media_config(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, MediaBody body,
                              http::Request&) {
    // The body stands for the whole media section: the change below assigns it over the stored one
    // without merging, so a member left at its default replaces the saved value.
    MediaConfig media = std::move(body.config);
    // A typed key wins over the reference in the config. This comes before the plan is filled, so
    // that the plan sees the final value.
    if (auto key = typed_secret(body.images_key)) media.images_secret = std::move(key);
    // Each key field names only its own stored key: another would go to the address in the body.
    SecretPlan plan;
    plan.take_own(media.images_secret, "images_api_key", "images_secret");
    for (auto& [kind, entry] : media.cloud) plan.take_own(entry.secret, cloud_key_name(kind), "cloud." + kind + ".secret");
    // Settings saved from the page are settled ones: the correction of old files at load must not
    // undo them (sharing switched off stays off after a restart).
    media.defaults_fixed = true;
    auto change = [media](AppConfig& config) {
        config.media = media;
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(plan), std::move(change));
    co_await std::move(step);
    co_return http::ok_response();
}

http::Answer set_media_cloud(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, CloudBody body,
                             http::Request&) {
    check_kind(body.kind);
    if (body.service == "compatible") {
        // Only a compatible service needs an address from the person; for openai and fal an empty
        // one passes.
        if (trim_whitespace(body.url).empty()) throw Error("Give the service's address.");
    } else if (body.service != "fal" && body.service != "openai") {
        throw Error("service must be openai, fal or compatible");
    }
    const std::string name = cloud_key_name(body.kind);
    std::string secret(trim_whitespace(body.key));
    SecretPlan plan;
    plan.take(secret, name);
    // The entry carries a reference built from the name, not the typed text, so the key itself
    // travels in the plan alone.
    const CloudMedia entry = cloud_entry(body, secret_ref(name));
    auto change = [entry, kind = body.kind, choose = body.choose](AppConfig& config) {
        // Replaces this kind's entry whole and leaves the other kinds as they are.
        config.media.cloud[kind] = entry;
        if (choose) {
            // With `choose` set, the kind's model becomes the marker "cloud", the same value
            // delete_media_cloud looks for. Without it, the service is stored and the current
            // choice stays.
            media_kind_model(config.media, kind) = "cloud";
            config.media.on.erase(kind);
        }
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(plan), std::move(change));
    co_await std::move(step);
    co_return http::ok_response();
}

http::Answer delete_media_cloud(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, CloudKind body,
                                http::Request&) {
    check_kind(body.kind);
    auto change = [kind = body.kind](AppConfig& config) {
        config.media.cloud.erase(kind);
        OptText& model = media_kind_model(config.media, kind);
        // Only a choice that pointed at the removed service is cleared; another model chosen for
        // the kind stays.
        if (model == std::optional<std::string>("cloud")) model.reset();
        return true;
    };
    auto step = change_engine_config(state, *node->blocking, std::move(change));
    co_await std::move(step);
    // Its key goes once the service is gone from config.toml (never while it still refers to it).
    auto forget = [state, name = cloud_key_name(body.kind)] { forget_secrets(state->app_paths, state->secrets, {name}); };
    co_await run_blocking(*node->blocking, std::move(forget));
    co_return http::ok_response();
}

http::Answer test_media_cloud(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, CloudBody body,
                              http::Request&) {
    check_kind(body.kind);
    MediaConfig media = co_await media_settings(*state);
    Secrets secrets = co_await read_stored_secrets(state, *node->blocking);
    const std::string name = cloud_key_name(body.kind);
    std::string secret(trim_whitespace(body.key));
    if (secret.empty()) {
        // The stored key goes only to the service it was saved for.
        auto saved = media.cloud.find(body.kind);
        // Built with an empty secret just to bring the typed address into the stored form:
        // "host/v1/" then matches a saved "host/v1". The model is not compared, so another model
        // can be tried with the stored key.
        const CloudMedia typed = cloud_entry(body, "");
        if (saved == media.cloud.end() || saved->second.service != typed.service || saved->second.url != typed.url)
            throw Error("Paste the key first.");
        secret = secret_ref(name);
    }
    const CloudMedia entry = cloud_entry(body, secret);
    // Changes the local copy only, so a test leaves the saved service as it was.
    media.cloud[body.kind] = entry;
    if (body.kind == "image") {
        json params{{"prompt", kTestPrompt}, {"width", 1024}, {"height", 1024}};
        auto making = make_media_in_cloud(state->http_client, std::move(media), std::move(secrets), "image", std::move(params));
        const std::vector<MediaFile> files = co_await std::move(making);
        const size_t bytes = files.empty() ? 0 : files[0].bytes.size();
        co_return http::json_response(json{{"note", fmt::format("The service made a picture ({} bytes).", bytes)}, {"ok", true}});
    }
    // A reference found among the secrets gives its key, and a key typed in the body is used as it
    // is. A reference with nothing stored behind it becomes empty and is refused below, rather
    // than being sent as if it were a key.
    const std::string key = find_secret_ref(secrets, entry.secret).value_or(is_secret_ref(entry.secret) ? "" : entry.secret);
    if (key.empty()) throw Error("Paste the key first.");
    std::string note = co_await check_fal_key(state->http_client, key);
    co_return http::json_response(json{{"note", std::move(note)}, {"ok", true}});
}

http::Answer test_comfy_server(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state, http::Request&) {
    const MediaConfig media = co_await media_settings(*state);
    // The address comes from the saved settings, not from the request, so a new one has to be
    // saved before it can be tested.
    if (!media.comfy_url || media.comfy_url->empty()) throw Error("no ComfyUI URL set");
    json stats = co_await comfy_system_stats(state->http_client, *media.comfy_url);
    co_return http::json_response(json{{"ok", true}, {"stats", std::move(stats)}});
}

http::Answer try_media_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                             http::Request& request) {
    json body = read_json_object_body(request.headers.get("content-type"), request.body);
    auto trying = try_media(state, *node->blocking, std::move(body));
    const MediaFile made = co_await std::move(trying);
    co_return http::json_text_response(media_file_answer_text(made));
}

// The routes of this area.
void add_media_settings_routes(NodeRoutes& routes) {
    routes.get("/api/media/config", get_media_config, fails_400);
    routes.post<MediaBody>("/api/media/config", set_media_config, fails_400);
    routes.post<CloudBody>("/api/media/cloud", set_media_cloud, fails_400);
    routes.del<CloudKind>("/api/media/cloud", delete_media_cloud, fails_400);
    routes.post<CloudBody>("/api/media/cloud/test", test_media_cloud, fails_400);
    routes.post("/api/media/test", test_comfy_server, fails_400);
    // The larger limit applies to this route alone. Base64 spends 4 characters on 3 bytes, so 64
    // MiB of body leaves room for a picture of just under 48 MiB.
    routes.post("/api/media/try", try_media_route, fails_400.body_up_to(kMediaTryBodyLimit));
}

}  // namespace corvane
