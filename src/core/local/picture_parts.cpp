/*
 * Finds a model's picture part, downloads it and puts it in place. One blocking look on the pool
 * settles whether the model is installed, whether its part is already there, and either an address
 * or a repository to ask. With only a repository, its file listing is fetched, a picture part is
 * chosen from it and the answer goes into the model's sidecar. The download then fills a partial
 * file, which is checked and moved into place before the runner lets go of the model. Disk work
 * goes through run_blocking, so the coroutine's own thread does not wait for it.
 */
#include "core/local/picture_parts.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/http_status.hpp"
#include "core/common/json_strict.hpp"
#include "core/local/catalog.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runner.hpp"
#include "core/runtime/downloads.hpp"
#include "core/local/hub_files.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Raised in two cases: the model's records name no repository to ask, or the repository's listing
// gave no address.
constexpr const char* kNoPicturePart = "its publisher has no picture part for this model";

// Whether the repository's model listing would offer at least one model: a root-level model file,
// or a piece of a split model at any depth.
bool offers_a_model(const json& tree) {
    for (const auto& entry : tree) {
        if (auto name = root_gguf_name(entry); name && is_offered_gguf_name(*name)) return true;
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        const std::string path = entry["path"].get<std::string>();
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name; "q4/a.gguf" gives "a.gguf".
        const std::string name = path.substr(path.rfind('/') + 1);
        if (split_part_name(name) && is_offered_gguf_name(name)) return true;
    }
    return false;
}

// What the task needs to know before it downloads: the address, or that the part is there already.
struct PictureSource {
    bool present = false;
    // After the look exactly one of address and repo is set, because the look throws when it finds
    // neither.
    std::optional<std::string> address;
    std::optional<std::string> repo;  // the repository to ask when no address is known
    // Carried along so that the sidecar can be rewritten from what it already held, with only the
    // picture fields changed.
    Origin origin;
};

}  // namespace

asio::awaitable<json> fetch_hub_tree(std::shared_ptr<HttpClient> client, std::string repo,
                                     std::chrono::milliseconds limit) {
    // Refused before the name becomes part of the request's address.
    if (!is_hub_repo_name(repo)) throw Error("not a repository name");
    const std::string url = hub_tree_address(model_hub_address(), repo);
    auto asking = ask_model_hub(std::move(client), url, limit);
    const HubReply answer = co_await std::move(asking);
    if (answer.status >= 400 && answer.status <= 599) throw Error(http_status_error_text(answer.status, url));
    // A body that does not parse comes back as a discarded value, not as an exception, so it is
    // turned into an Error here.
    json tree = try_parse_json_strict(answer.body);
    if (tree.is_discarded()) throw Error(json_decode_error_text("the answer is not JSON"));
    co_return tree;
}

namespace {

// The download address of the repository's picture part as the repository's model listing offers
// it: none when the repository holds no picture part or offers no model file. Throws as
// fetch_hub_tree.
asio::awaitable<std::optional<std::string>> hub_picture_part_url(std::shared_ptr<HttpClient> client, std::string repo,
                                                                 std::chrono::milliseconds limit) {
    const json tree = co_await fetch_hub_tree(std::move(client), repo, limit);
    // An answer that is valid JSON but no list counts as a repository without a picture part, not
    // as a failure.
    if (!tree.is_array() || !offers_a_model(tree)) co_return std::nullopt;
    const auto chosen = choose_picture_part(picture_part_candidates(tree));
    if (!chosen) co_return std::nullopt;
    co_return hub_file_address(model_hub_address(), repo, *chosen);
}

}  // namespace

asio::awaitable<void> install_picture_part(std::shared_ptr<LocalModelState> state, std::string file,
                                           ProgressSender progress) {
    // The pool lambdas capture copies of the paths and the file name, so they do not lean on this
    // coroutine's variables.
    const AppPaths paths = state->paths;
    auto look = [paths, file] {
        if (!is_installed_model_file(paths, file)) throw Error(model_file_gone_text(file));
        PictureSource source;
        const ModelMeta meta = read_model_meta(paths, file);
        source.origin = meta.origin;
        source.address = picture_part_url(file, meta);
        if (!source.address) {
            const auto& hub_file = meta.origin.hub_file;
            // No recorded hub file and one without a slash both end as npos. Otherwise the text
            // before the last slash is the repository: "a/b/c.gguf" gives "a/b".
            const auto slash = hub_file ? hub_file->rfind('/') : std::string::npos;
            if (slash == std::string::npos) throw Error(kNoPicturePart);
            source.repo = hub_file->substr(0, slash);
        }
        source.present = exists_following_links(image_part_path(paths, file));
        return source;
    };
    PictureSource source = co_await run_blocking(*state->blocking, std::move(look));

    if (!source.address) {
        // The look has set repo whenever it left address empty. A listing that fails throws from
        // here, so a network failure is not recorded as "no picture part".
        source.address = co_await hub_picture_part_url(download_client(*state->downloads), *source.repo,
                                                       state->hub_answer_limit);
        Origin origin = source.origin;
        origin.mmproj_url = source.address;
        // Both outcomes are recorded: an address, or the mark that there is none.
        origin.mmproj_none = !source.address.has_value();
        auto remember = [paths, file, origin] {
            try {
                // A failed write is only logged, since the address is already in hand and the
                // download can go on without the record.
                model_meta_sidecar_write(paths, file, origin, std::nullopt);
            } catch (const std::exception& e) {
                spdlog::warn("could not record the picture part of {}: {}", file, e.what());
            }
        };
        co_await run_blocking(*state->blocking, std::move(remember));
        // Thrown only after the record was written, so that a negative answer is kept too.
        if (!source.address) throw Error(kNoPicturePart);
    }

    // Returning here leaves the runner alone, so a model being served is not interrupted.
    if (source.present) {
        co_await send_done(progress, "It can already see pictures");
        co_return;
    }

    const fs::path target = image_part_path(paths, file);
    const fs::path partial = image_part_partial_path(paths, file);
    auto make_folder = [folder = target.parent_path(), partial, earlier = partial_path_for(target)] {
        create_dirs(folder);
        // A partial download kept under the name of earlier versions ("<stem>.part") carries on
        // under its own; when it cannot be moved, the download starts afresh.
        std::error_code ec;
        // The first test matters because a rename replaces its target: an existing partial file
        // under the new name must not be overwritten by the older one.
        if (!exists_following_links(partial) && exists_following_links(earlier)) fs::rename(earlier, partial, ec);
    };
    co_await run_blocking(*state->blocking, std::move(make_folder));

    if (!state->downloads) throw Error("downloads are not available before the node has started");
    DownloadJob job{*source.address, partial, "Downloading the picture part", 0};
    // A failure throws from here and skips the steps below, so nothing unfinished reaches the
    // target name.
    co_await resumable_download(state->downloads, std::move(job), progress, *state->blocking, state->download_timings);

    auto place = [partial, target] {
        put_checked_download_in_place(partial, target, "the download is not a readable model file");
    };
    co_await run_blocking(*state->blocking, std::move(place));

    // This must follow the move into place: model_runner_config looks for the picture part at each
    // start, so a runner restarted earlier would come up without it.
    release_runner_model(state, file, co_await asio::this_coro::executor);
    co_await send_done(progress, "It can see pictures now");
}

asio::awaitable<void> add_picture_part_job(std::string file, std::shared_ptr<LocalModelState> state,
                                           ProgressSender progress) {
    // The job gets its own copy of progress, because the original is moved into report_failure on
    // the next line. The awaitable has not run yet, so its exceptions surface inside
    // report_failure.
    auto work = install_picture_part(std::move(state), std::move(file), progress);
    co_await report_failure(std::move(work), std::move(progress));
}

}  // namespace corvane
