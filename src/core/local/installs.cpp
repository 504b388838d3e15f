/*
 * Installs models into the models folder, either by catalogue id or by address, and reports
 * progress and outcome as events. A model file is downloaded to a ".part" name and moved to its
 * final name in a blocking job, and a sidecar is then written for the model; a file already in
 * place is not fetched again. The pieces of a split model are fetched in turn, with
 * relay_piece_progress turning their separate counts into one. The model comes first and its
 * picture part after it, so that a failed picture part ends in a status line and not in a failed
 * install.
 */
#include "core/local/installs.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/first_of.hpp"
#include "core/common/times.hpp"
#include "core/local/catalog.hpp"
#include "core/local/gguf.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/picture_parts.hpp"
#include "core/runtime/downloads.hpp"

namespace corvane {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The model hub's address and "/", which every download address of a model begins with.
std::string model_library_address() { return model_hub_address() + "/"; }

void write_sidecar_quietly(const AppPaths& paths, const std::string& file, const Origin& origin,
                           const std::optional<std::string>& display_name) {
    // This runs once the model file is in place, so a throw from here would report a finished
    // install as failed.
    try {
        model_meta_sidecar_write(paths, file, origin, display_name);
    } catch (const std::exception& e) {
        // The model is in place; the sidecar is made again from its header on the next read.
        spdlog::warn("could not write the sidecar of {}: {}", file, e.what());
    }
}

asio::awaitable<void> download(const std::shared_ptr<LocalModelState>& state, DownloadJob job, ProgressSender progress) {
    if (!state->downloads) throw Error("downloads are not available before the node has started");
    co_await resumable_download(state->downloads, std::move(job), std::move(progress), *state->blocking,
                                state->download_timings);
}

// A piece's download whose failure is handed back rather than thrown, so that the relay beside it
// always runs to its end. The piece's sender goes with the download.
asio::awaitable<std::exception_ptr> download_piece(std::shared_ptr<LocalModelState> state, DownloadJob job,
                                                   ProgressSender piece) {
    try {
        co_await download(state, std::move(job), std::move(piece));
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

// The picture part after a model install: its failure becomes a status line, the model stays.
asio::awaitable<void> picture_part_step(std::shared_ptr<LocalModelState> state, std::string file,
                                        ProgressSender progress) {
    // co_await is not allowed inside a catch handler, so the text is kept here and sent after the
    // block.
    std::string failure;
    try {
        co_await install_picture_part(state, file, progress);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        co_await send_status(progress, fmt::format("The model is ready; its picture part did not download ({}). "
                                                   "Try again from Your models.",
                                                   failure));
}

asio::awaitable<void> install_catalog_model(std::string id, std::shared_ptr<LocalModelState> state,
                                            ProgressSender progress) {
    const auto row = catalog_row_by_id(id);
    if (!row) throw Error("unknown catalogue model");
    Origin origin;
    origin.source = "catalog";
    origin.hf_repo = row->repo;
    origin.created = rfc3339(now());
    if (!row->picture_url.empty()) origin.mmproj_url = row->picture_url;
    // A failed model install throws past the picture step and is left to report_failure in
    // get_catalog_model_job. An "Already installed" model returns normally, so starting the
    // install again also runs the picture step again.
    co_await install_catalog_model_file(origin, row->name, state, row->url, row->file, progress, row->size_bytes);
    if (row->picture_url.empty()) co_return;
    co_await picture_part_step(state, row->file, progress);
}

// The pieces of a split model, one after another, with one progress count over all of them.
asio::awaitable<void> install_pieces(const GetUrl& request, const Origin& origin, const std::string& display_name,
                                     std::shared_ptr<LocalModelState> state, ProgressSender progress) {
    // The total covers pieces already on disk too, and done counts each finished piece by its
    // stated size. With pieces of 4, 4 and 2 GB, 1 GB into the third shows as 9 of 10 GB.
    uint64_t total = 0;
    for (const auto& piece : request.parts) total += piece.size_bytes;
    uint64_t done = 0;
    auto folder = [paths = state->paths] { return models_dir(paths); };
    const fs::path dir = co_await run_blocking(*state->blocking, std::move(folder));
    const std::size_t count = request.parts.size();
    for (std::size_t i = 0; i < count; ++i) {
        const GetPart& piece = request.parts[i];
        // The name becomes part of a path below, so it is checked before target and partial are
        // formed.
        if (!is_plain_model_file_name(piece.file) || !split_part_name(piece.file))
            throw Error("not a piece of a split model: " + piece.file);
        const fs::path target = dir / piece.file;
        auto there = [target] { return exists_following_links(target); };
        // Finished pieces are counted and passed over, so a repeated install goes on with the
        // first one not yet in place.
        if (co_await run_blocking(*state->blocking, std::move(there))) {
            done += piece.size_bytes;
            continue;
        }
        const fs::path partial = dir / (piece.file + ".part");
        DownloadJob job{piece.url, partial, fmt::format("Downloading {} (piece {} of {})", display_name, i + 1, count),
                        piece.size_bytes};
        ProgressChannel channel = progress_channel();
        // The sender is moved into the download so that none stays behind here:
        // relay_piece_progress runs until next() yields nothing. The download hands its failure
        // back as a value, which is thrown again only after both have ended.
        auto fetch = download_piece(state, std::move(job), std::move(channel.sender));
        auto relay = relay_piece_progress(std::move(channel.receiver), progress, done, total);
        auto fetched = co_await both_of(std::move(fetch), std::move(relay));
        std::exception_ptr failure = std::get<0>(fetched);
        if (failure) std::rethrow_exception(failure);
        // Only the first piece is checked as a model file; the others are renamed as they are, and
        // a failed rename is thrown. Both paths lie in the same folder, so a rename is enough to
        // put the piece in place.
        auto place = [partial, target, first = i == 0] {
            if (first) {
                put_checked_download_in_place(partial, target, "the first piece is not a readable model file");
                return;
            }
            std::error_code ec;
            fs::rename(partial, target, ec);
            if (ec) throw_os_error(ec.value());
        };
        co_await run_blocking(*state->blocking, std::move(place));
        done += piece.size_bytes;
    }
    // The sidecar is written under the first piece's name once all pieces are in place. That is
    // also the name hub_listing gives a split model.
    auto record = [paths = state->paths, file = request.parts.front().file, origin, display_name] {
        write_sidecar_quietly(paths, file, origin, display_name);
    };
    co_await run_blocking(*state->blocking, std::move(record));
    co_await send_done(progress, display_name + " is ready");
}

// The display name of an install by address: a split piece's base, else the name without ".gguf".
std::string display_name_for(std::string_view file) {
    if (auto piece = split_part_name(file)) return piece->base;
    std::string name(file);
    while (name.ends_with(".gguf")) name.resize(name.size() - 5);
    return name;
}

}  // namespace

bool get_url_allowed(const GetUrl& request) {
    const std::string library = model_library_address();
    if (!request.url.starts_with(library)) return false;
    // The closing "/" matters: without it a repository "org/model" would also accept pieces from
    // "org/model-other". get_model_by_url_job does not repeat these tests, so they have to be made
    // before it starts.
    const std::string prefix = library + request.repo + "/";
    for (const auto& piece : request.parts)
        if (!piece.url.starts_with(prefix)) return false;
    return true;
}

asio::awaitable<void> install_catalog_model_file(Origin origin, std::optional<std::string> display_name,
                                                 std::shared_ptr<LocalModelState> state, std::string url,
                                                 std::string file, ProgressSender progress, uint64_t size_bytes) {
    if (!is_plain_model_file_name(file)) throw Error("not a model file name");
    auto look = [paths = state->paths, file] {
        const fs::path target = models_dir(paths) / file;
        return std::make_pair(target, exists_following_links(target));
    };
    const auto [target, present] = co_await run_blocking(*state->blocking, std::move(look));
    if (present) {
        co_await send_done(progress, "Already installed");
        co_return;
    }
    const std::string name = display_name.value_or(file);
    const fs::path partial = target.parent_path() / (file + ".part");
    DownloadJob job{std::move(url), partial, "Downloading " + name, size_bytes};
    co_await download(state, std::move(job), progress);
    // The check comes before the sidecar: when it throws, no sidecar is written for a file that
    // never got its final name.
    auto place = [partial, target = target, paths = state->paths, file, origin, display_name] {
        put_checked_download_in_place(partial, target, "the download is not a readable model file");
        write_sidecar_quietly(paths, file, origin, display_name);
    };
    co_await run_blocking(*state->blocking, std::move(place));
    co_await send_done(progress, name + " is ready");
}

asio::awaitable<void> get_catalog_model_job(std::string id, std::shared_ptr<LocalModelState> state,
                                            ProgressSender progress) {
    // progress is copied into the work and moved only afterwards, because report_failure needs a
    // sender of its own to tell of a failure.
    auto work = install_catalog_model(std::move(id), std::move(state), progress);
    co_await report_failure(std::move(work), std::move(progress));
}

asio::awaitable<void> get_model_by_url_job(GetUrl request, std::shared_ptr<LocalModelState> state,
                                           ProgressSender progress, SettingsReload reload) {
    // A picture part is taken only from the model's own repository; any other address is dropped.
    std::optional<std::string> picture = request.mmproj_url;
    if (picture && !picture->starts_with(model_library_address() + request.repo + "/")) picture.reset();
    Origin origin;
    origin.source = "hub";
    origin.hub_file = request.repo + "/" + request.file;
    origin.created = rfc3339(now());
    origin.mmproj_url = picture;
    const std::string display_name = display_name_for(request.file);

    // The coroutine reads its captures through the lambda object, so install and the locals it
    // refers to must live until work has finished. Naming the lambda and awaiting work in this
    // same function ensures that.
    auto install = [&]() -> asio::awaitable<void> {
        if (request.parts.size() < 2)
            co_await install_catalog_model_file(origin, display_name, state, request.url, request.file, progress,
                                                request.size_bytes);
        else
            co_await install_pieces(request, origin, display_name, state, progress);
    };
    auto work = install();
    std::string failure;
    try {
        co_await std::move(work);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failed model install ends the job here, without picture part or reload.
    if (!failure.empty()) {
        json event{{"error", failure}};
        co_await progress.send(std::move(event));
        co_return;
    }
    if (picture) co_await picture_part_step(state, request.file, progress);
    // The reload runs even when the picture part failed, and an exception from it is only logged
    // because the model is already installed.
    if (reload) {
        try {
            co_await reload();
        } catch (const std::exception& e) {
            spdlog::warn("reloading the settings after a model install: {}", e.what());
        }
    }
}

asio::awaitable<void> relay_piece_progress(ProgressReceiver piece, ProgressSender job, uint64_t done_before,
                                           uint64_t total) {
    while (auto event = co_await piece.next()) {
        if (event->is_object()) {
            auto completed = event->find("completed");
            // Events without an unsigned "completed" pass on unchanged. With done_before 1000 and
            // total 5000, a piece's 300 becomes 1300 of 5000.
            if (completed != event->end() && completed->is_number_unsigned()) {
                *completed = completed->get<uint64_t>() + done_before;
                (*event)["total"] = total;
            }
        }
        job.offer(*event);
    }
}

}  // namespace corvane
