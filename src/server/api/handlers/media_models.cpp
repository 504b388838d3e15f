/*
 * Lists, searches, adds and removes the picture, video and music models that the media engine can
 * use. The catalogue answer joins the settings with facts about the machine and its disk, which
 * are gathered in parallel on the blocking pool. Custom models live in the settings as entries
 * named by their repo, and a chosen model refers to one as "hf:" plus that repo. Adding or
 * deleting an entry goes through one shared settings change, while removing files leaves the
 * settings alone. Models from the user's own disk have repos starting with "local/" and a recorded
 * path besides.
 */
#include "server/api/handlers/media_models.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/gather.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/text.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/local/catalog.hpp"
#include "core/local/hardware.hpp"
#include "core/local/runtime_host.hpp"
#include "core/local/state.hpp"
#include "core/runtime/catalog.hpp"
#include "core/media/engine_client.hpp"
#include "core/media/media_hub.hpp"
#include "core/runtime/model_files.hpp"
#include "core/record/json_body.hpp"
#include "core/record/query.hpp"
#include "core/record/record_io.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "server/api/answers.hpp"
#include "server/api/handlers/route_tables.hpp"
#include "server/api/node_context.hpp"
#include "server/api/node_routes.hpp"
#include "server/api/records/media_records.hpp"
#include "server/api/records/query_records.hpp"
#include "server/api/records/settings_lists.hpp"

namespace corvane {

namespace {

constexpr std::chrono::seconds kHubLookupLimit{30};
constexpr std::chrono::seconds kHubSearchLimit{20};

using nlohmann::json;

json text_or_null(const OptText& text) { return text ? json(*text) : json(); }

// The catalogue rows the answer lists: legacy rows only while they are a chosen model.
std::vector<MediaModel> listed_models(const MediaConfig& media) {
    std::vector<MediaModel> out;
    for (MediaModel& m : media_catalog_entries(media.custom)) {
        // A setting that is unset equals no id, so a legacy row is kept only when one of the three
        // choices names it exactly.
        const bool chosen = media.image_model == m.id || media.video_model == m.id || media.music_model == m.id;
        if (!m.legacy || chosen) out.push_back(std::move(m));
    }
    return out;
}

// What the answer tells of this computer: its hardware (blocking: it may ask the NVIDIA driver), the
// engine's files, the hub key and the free disk.
json machine_facts(const EngineState& state) {
    const AppPaths& paths = state.app_paths;
    const LocalModelState& local = *state.local_runtime;
    const Hardware hardware = local.hardware.probe();
    std::optional<bool> nvidia;
    // Asks about the NVIDIA card at most once and only when needed, since both the card size and
    // the build check below may want the answer.
    auto driver = [&] {
        if (!nvidia) nvidia = has_nvidia_gpu(local.hardware.sources());
        return *nvidia;
    };
    json card = nullptr;
    // The size stays null without a GPU or without an NVIDIA one. Otherwise megabytes become
    // gigabytes: 12288 gives 12.0.
    if (hardware.gpu && driver()) card = static_cast<float>(hardware.gpu->vram_mb) / 1024.0f;
    bool hf_key = false;
    try {
        hf_key = load_secrets(paths).contains("huggingface_token");
    } catch (const std::exception&) {
        hf_key = false;  // unreadable secrets: no key to tell of
    }
    const bool build_ok = engine_build_matches_gpu(paths.data_dir, driver);
    // The error code overload keeps an unreadable path from throwing; the engine then simply
    // counts as not installed.
    std::error_code ec;
    return json{{"engine_build_ok", build_ok},
                {"engine_current", engine_recipe(paths.data_dir) >= 2 && build_ok},
                {"engine_installed", fs::exists(fs::status(engine_python(paths.data_dir), ec))},
                {"engine_parts", engine_parts(paths.data_dir)},
                {"free_disk_bytes", free_disk_bytes(paths.data_dir)},
                {"hf_key", hf_key},
                {"hw", json{{"gpu_gb", card}, {"ram_gb", static_cast<float>(hardware.ram_mb) / 1024.0f}}}};
}

// The files on disk of every `step`-th model from `first` on: [bytes, unfinished] each.
json disk_states(const AppPaths& paths, const std::vector<std::string>& repos, size_t first, size_t step,
                 BlobsMeasures& measures) {
    json out = json::array();
    // Position k of the result belongs to repos[first + k * step], which the caller relies on to
    // find a model again. With eight repos, first 1 and step 6, this visits 1 and 7.
    for (size_t i = first; i < repos.size(); i += step)
        out.push_back(json::array({media_model_bytes(paths, repos[i], measures), media_hub_partial(paths, repos[i])}));
    return out;
}

// Here `disk` is one [bytes, unfinished] pair from disk_states, and `added` holds the repos of the
// custom entries, which is how "custom" is told from the built-in rows.
json model_entry(const MediaModel& m, const std::set<std::string>& added, const std::string& hub,
                 std::optional<float> card_gb, float ram_gb, const json& disk) {
    return json{{"blurb", m.blurb},
                {"commercial", m.commercial},
                {"cpu_ok", m.cpu_ok},
                {"custom", added.contains(m.repo)},
                {"fit", media_fit(m, card_gb, ram_gb)},
                {"gated", media_gated(m)},
                {"id", m.id},
                {"kept_bytes", disk[0]},
                {"kind", m.kind},
                {"label", m.label},
                {"legacy", m.legacy},
                {"license", m.license},
                {"page", hub + "/" + m.repo},
                {"part_gb", m.part_gb},
                {"partial", disk[1]},
                {"pictures", media_pictures(m)},
                {"repo", m.repo},
                {"size_gb", m.size_gb},
                {"total_gb", m.total_gb}};
}

// One GET to the model hub; throws the HTTP client's text when no answer comes.
http::asio::awaitable<std::pair<int, std::string>> hub_get(const EngineState& state, std::string url,
                                                           std::chrono::milliseconds limit) {
    // The state is held by reference across the awaits below, so a caller must keep it alive until
    // the result arrives. The status is returned unjudged beside the text.
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = limit;
    HttpResponse answer = co_await state.http_client->send(std::move(request));
    std::string body = co_await read_all_or_empty(*answer.body);
    co_return std::pair<int, std::string>(answer.status, std::move(body));
}

}  // namespace

http::Answer get_media_catalog(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state, http::Request&) {
    // Both parts are copied inside the block so that the read access to the settings ends before
    // the slow disk work starts.
    MediaConfig media;
    SpeechConfig speech;
    {
        auto config = co_await state->config.read();
        media = config->media;
        speech = config->speech;
    }
    const std::vector<MediaModel> models = listed_models(media);
    std::vector<std::string> repos;
    for (const MediaModel& m : models) repos.push_back(m.repo);

    // The machine and the models' folders are looked at side by side, on several workers: the folders
    // of big downloads hold thousands of files.
    constexpr size_t kWorkers = 6;
    std::vector<http::asio::awaitable<json>> steps;
    auto machine = [state] { return machine_facts(*state); };
    // The machine job must go in first: its result is read back as outcome 0 and the folder jobs
    // follow from 1.
    steps.push_back(run_blocking(*node->blocking, std::move(machine)));
    // With fewer than six models there are only as many folder jobs as models, so no job starts
    // without work.
    for (size_t first = 0; first < kWorkers && first < repos.size(); ++first) {
        // The job owns copies of the paths and repos and a share of the measures, because it runs
        // on another thread while this loop moves on.
        auto disks = [paths = state->app_paths, repos, first, measures = state->blobs_measures] {
            return disk_states(paths, repos, first, kWorkers, *measures);
        };
        steps.push_back(run_blocking(*node->blocking, std::move(disks)));
    }
    auto outcomes = co_await gather_all(std::move(steps));
    // Every outcome is checked before a value is read, since the lookups below dereference them
    // without a test. The first failure in job order becomes the route's.
    for (const auto& outcome : outcomes)
        if (outcome.failure) std::rethrow_exception(outcome.failure);
    json answer = std::move(*outcomes[0].value);

    std::optional<float> card_gb;
    // A null card size leaves `card_gb` empty, which is how model_entry is told that there is no
    // usable card.
    if (answer["hw"]["gpu_gb"].is_number()) card_gb = answer["hw"]["gpu_gb"].get<float>();
    const float ram_gb = answer["hw"]["ram_gb"].get<float>();
    std::set<std::string> added;
    for (const CustomMedia& m : media.custom) added.insert(m.repo);
    const std::string hub = model_hub_address();
    json listed = json::array();
    // Undoes the split among the folder jobs. With eight models, model 7 has 7 % 6 = 1 and 7 / 6 =
    // 1, so its pair is entry 1 of outcome 2. The divisor has to stay the step given to
    // disk_states.
    for (size_t i = 0; i < models.size(); ++i)
        listed.push_back(model_entry(models[i], added, hub, card_gb, ram_gb,
                                     (*outcomes[1 + i % kWorkers].value)[i / kWorkers]));

    json cloud = json::object();
    for (const auto& [kind, entry] : media.cloud) cloud[kind] = cloud_media_item(kind, entry, media);
    json hearing = json::array();
    for (const HearingSize& size : hearing_sizes())
        hearing.push_back(json{{"id", size.id}, {"label", size.label}, {"size_gb", size.gigabytes}});
    json voices = json::array();
    for (const Voice& voice : kokoro_voices()) voices.push_back(json{{"id", voice.id}, {"label", voice.label}});
    // Choices that are not set appear as null, so the five keys are present in every answer.
    answer["chosen"] = json{{"hearing", text_or_null(media.hearing_model)}, {"image", text_or_null(media.image_model)},
                            {"music", text_or_null(media.music_model)}, {"video", text_or_null(media.video_model)},
                            {"voice", text_or_null(media.speaking_voice)}};
    answer["cloud"] = std::move(cloud);
    answer["hearing"] = std::move(hearing);
    answer["models"] = std::move(listed);
    answer["speech"] = json(record_to_json(speech));
    answer["voices"] = std::move(voices);
    co_return http::json_response(answer);
}

http::Answer search_media_models(std::shared_ptr<NodeContext>, std::shared_ptr<EngineState> state,
                                 http::Request& request) {
    const auto query = read_query<MediaSearchQuery>(request.query);
    const std::string text = media_search_text(query.q);
    MediaSearch search;
    // A kind may map to several hub tags. They are asked one after another and collected in one
    // search, and a request that names no kind looks for pictures.
    for (const std::string& tag : media_search_tags(query.kind.value_or("image"))) {
        const std::string url =
            fmt::format("{}/api/models?search={}&pipeline_tag={}&library=diffusers&sort=downloads&limit=20&full=true",
                        model_hub_address(), text, tag);
        std::pair<int, std::string> answer;
        try {
            answer = co_await hub_get(*state, url, kHubSearchLimit);
        } catch (const Error& e) {
            // The hub's own status is not this route's: the failure takes the route's, the hub named.
            throw Error(fmt::format("The Hugging Face library did not answer: {}", e.what()));
        }
        add_media_search_answer(search, answer.second, tag);
    }
    co_return http::json_response(media_search_result(search));
}

http::Answer add_custom_media_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                    CustomAdd body, http::Request&) {
    const std::string repo(trim_whitespace(body.repo));
    // The name becomes part of the address below, so it has to pass this check before any request
    // is made.
    if (!is_media_repo_name(repo)) throw Error("That is not a model's name on Hugging Face (it looks like maker/model).");
    const std::string url = fmt::format("{}/api/models/{}?blobs=true", model_hub_address(), repo);
    const auto [status, text] = co_await hub_get(*state, url, kHubLookupLimit);
    // hub_get throws only when no answer comes, so an error status such as 404 has to be turned
    // into a failure here, before the text is parsed as a model record.
    if (status < 200 || status > 299)
        throw Error(fmt::format("Hugging Face did not list {}: {}", repo, http_status_error_text(status, url)));
    const std::optional<CustomMedia> added = custom_media_from_hub(repo, body.kind, parse_json_strict(text));
    if (!added)
        throw Error(fmt::format("{} is not laid out the way the engine reads models (it has no diffusers folders). Pick "
                                "one whose page lists diffusers.",
                                repo));
    // The entry is copied, not moved, since `added` is read again for the answer.
    auto change = [entry = *added](AppConfig& config) {
        // Erasing before appending keeps one entry per repo: adding the same model again replaces
        // its old entry and moves it to the end.
        std::erase_if(config.media.custom, [&](const CustomMedia& m) { return m.repo == entry.repo; });
        config.media.custom.push_back(entry);
        return true;
    };
    co_await change_engine_config(state, *node->blocking, std::move(change));
    co_return http::json_response(json{{"id", "hf:" + repo}, {"ok", true}, {"size_gb", added->size_gb}});
}

http::Answer delete_custom_media_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                       CustomDel body, http::Request&) {
    auto change = [repo = body.repo, paths = state->app_paths](AppConfig& config) {
        // A model from the user's own disk has a recorded path beside its settings entry, so that
        // record is dropped as well.
        if (repo.starts_with("local/")) forget_local_path(paths, repo);
        std::erase_if(config.media.custom, [&](const CustomMedia& m) { return m.repo == repo; });
        const std::string id = "hf:" + repo;
        // A choice that names the deleted model is cleared too, or the settings would go on
        // pointing at an entry that is gone. Other choices stay as they are.
        for (OptText* chosen : {&config.media.image_model, &config.media.video_model, &config.media.music_model})
            if (*chosen == id) chosen->reset();
        return true;
    };
    co_await change_engine_config(state, *node->blocking, std::move(change));
    co_return http::ok_response();
}

http::Answer remove_media_model_files(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                      MediaRemove body, http::Request&) {
    const MediaConfig media = co_await media_settings(*state);
    const auto entries = media_catalog_entries(media.custom);
    // The repo decides which folders are deleted, so only one found in the catalogue gets further.
    // Legacy rows count here even when the catalogue answer hides them.
    if (std::none_of(entries.begin(), entries.end(), [&](const MediaModel& m) { return m.repo == body.repo; }))
        throw Error("That model is not in the list.");
    // Such models are in the list and pass the check above, so they need this refusal of their own
    // before the deletion.
    if (body.repo.starts_with("local/"))
        throw Error("This model is your own file; the app never deletes it. Take it off the list from its info window "
                    "instead.");
    // Missing fields are read as null, which equals neither text, so an incomplete status does not
    // block the removal. A download of a different model does not block it either.
    const json download = co_await media_engine_download_status(state);
    if (download.is_object() && download.value("status", json()) == "downloading" &&
        download.value("model", json()) == body.repo)
        throw Error("It is downloading right now. Wait until it stops, or let it finish.");

    auto remove = [paths = state->app_paths, repo = body.repo, measures = state->blobs_measures] {
        // Measured before the deletion, because afterwards there would be nothing left to count.
        const uint64_t freed = media_model_bytes(paths, repo, *measures);
        // A model's files may lie in the hub folder, the local folder or both; one that does not
        // exist is skipped, so having no files is not a failure.
        for (const fs::path& folder : {media_hub_model_dir(paths, repo), media_local_model_dir(paths, repo)}) {
            if (!exists_itself(folder)) continue;
            std::error_code ec;
            fs::remove_all(folder, ec);  // a link in the folder's place goes itself; nothing behind it
            if (ec) throw Error(ec.message());
        }
        return freed;
    };
    const uint64_t freed = co_await run_blocking(*node->blocking, std::move(remove));
    co_return http::json_response(json{{"freed", freed}, {"ok", true}});
}

http::Answer inspect_local_media_model(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState>,
                                       LocalInspect body, http::Request&) {
    // The path is expanded before the job starts, and the job carries its own copy to the blocking
    // pool, where the folder is read.
    auto inspect = [path = expand_home(body.path)] { return inspect_media_model_folder(path); };
    json found = co_await run_blocking(*node->blocking, std::move(inspect));
    co_return http::json_response(found);
}

http::Answer add_local_media_model_route(std::shared_ptr<NodeContext> node, std::shared_ptr<EngineState> state,
                                         LocalAdd body, http::Request&) {
    // What the add wrote to paths.json, so that a failed save of config.toml can take it back.
    struct Added {
        // The whole map as it stood just before the add, so that undoing means writing it back.
        std::map<std::string, std::string> places_before;
        // Stays empty until the add has succeeded, and so also tells whether there is anything to
        // undo.
        std::string repo;
    };
    // Shared because the change callback is moved away into the settings call, yet what it records
    // must still be readable here after that call fails.
    auto added = std::make_shared<Added>();
    auto change = [added, paths = state->app_paths, path = expand_home(body.path), body](AppConfig& config) {
        // The order matters: read after the add, the map would already hold the new path and
        // restoring it would undo nothing.
        added->places_before = read_local_paths(paths);
        added->repo = add_local_media_model(config.media.custom, paths, path, body.kind, body.label);
        return true;
    };
    std::exception_ptr failed;
    try {
        co_await change_engine_config(state, *node->blocking, std::move(change));
    } catch (const std::exception&) {
        // Kept for later because the restore has to be awaited, which a catch block does not
        // permit.
        failed = std::current_exception();
    }
    if (failed) {
        // An empty repo means the add itself failed or was not reached, so there is no recorded
        // path to take back.
        if (!added->repo.empty()) {
            // The model was recorded but the settings were not saved: paths.json goes back as it was.
            auto restore = [added, paths = state->app_paths] {
                try {
                    write_local_paths(paths, added->places_before);
                } catch (const std::exception&) {
                    // An entry no setting names is passed over by every reader.
                }
            };
            co_await run_blocking(*node->blocking, std::move(restore));
        }
        // The caller gets the original failure, even when the restore could not write either.
        std::rethrow_exception(failed);
    }
    co_return http::json_response(json{{"id", "hf:" + added->repo}, {"ok", true}, {"repo", added->repo}});
}

// The routes of this area.
void add_media_models_routes(NodeRoutes& routes) {
    routes.get("/api/media/catalog", get_media_catalog);
    routes.get("/api/media/search", search_media_models, fails_400);
    routes.post<CustomAdd>("/api/media/custom", add_custom_media_model, fails_400);
    routes.del<CustomDel>("/api/media/custom", delete_custom_media_model, fails_400);
    routes.post<MediaRemove>("/api/media/remove", remove_media_model_files, fails_400);
    // Both local routes take a path on this computer's own disk, so they share options that limit
    // them to requests from this computer, on top of the usual 400 for failures.
    const http::RouteOptions media_here =
        fails_400.this_computer_only("models are added from the computer that holds them");
    routes.post<LocalInspect>("/api/media/local/inspect", inspect_local_media_model, media_here);
    routes.post<LocalAdd>("/api/media/local", add_local_media_model_route, media_here);
}

}  // namespace corvane
