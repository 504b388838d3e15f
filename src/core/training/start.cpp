/*
 * Turns a training request into a running script with a task following it. start_training drives
 * the steps in order: check_request looks at the disk, a missing model runner is installed,
 * ensure_converter finds or fetches the converter, prepare_job remakes the job's folder and writes
 * its record, and then the runner and its follower start. The steps that can fail on a bad request
 * or a download come before the old folder is touched. Disk work goes through the blocking pool,
 * with its inputs copied into each lambda. The slug ties the pieces together, since folder, runner
 * id and model file name all derive from it.
 */
#include "core/training/start.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/common/blocking.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/state/state.hpp"
#include "core/local/model_ops.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runtime_host.hpp"
#include "core/local/state.hpp"
#include "core/runtime/converter.hpp"
#include "core/runtime/llama_install.hpp"
#include "core/runtime/release_sources.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_paths.hpp"
#include "core/training/lesson_books.hpp"
#include "core/training/progress.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// A bare file name of the models folder: no folder part, not "." or "..".
bool is_bare_file_name(std::string_view name) {
    // The search for a slash narrows the relative-name test to one component, so "sub/x.gguf" is
    // refused here.
    return is_safe_relative_name(name) && name.find('/') == std::string_view::npos;
}

bool has_training_part(const fs::path& data_dir) {
    const std::vector<std::string> parts = engine_parts(data_dir);
    return std::find(parts.begin(), parts.end(), "training") != parts.end();
}

// The checks that need no install; gives whether the model runner has to be installed first.
bool check_request(const AppPaths& paths, const TrainRequest& request, const std::string& slug) {
    const fs::path models = models_dir(paths);
    if (exists_itself(models / (slug + ".gguf")))
        throw Error(fmt::format("there is already a model called {}; pick another name", slug));
    // The name is tested before it is joined to the models folder, so a name with a folder part is
    // never looked up on disk. Both cases give the same message.
    if (!is_bare_file_name(request.start_file) || !is_file_following_links(models / request.start_file))
        throw Error("the starting model is not installed");
    if (!is_file_following_links(lesson_book_path(paths, request.dataset))) throw Error("that lesson book does not exist");
    if (!exists_following_links(engine_python(paths.data_dir)) || !has_training_part(paths.data_dir))
        throw Error("engine-missing");
    // Unlike the checks above, a missing quantize program does not throw: true tells
    // start_training to install the model runner and go on.
    return !exists_following_links(llama_quantize_path(paths.data_dir));
}

// What prepare_job hands back: the record as it was written, and the runner entry that
// start_runner takes.
struct Prepared {
    Job job;
    RunnerConfig runner;
};

// Chooses the starting point, makes the job's folder anew and writes its first record.
Prepared prepare_job(const AppPaths& paths, const TrainRequest& request, const std::string& slug,
                     const fs::path& converter) {
    // Read before the folder is removed, so a failure here leaves an earlier job of this slug as
    // it was.
    const ModelMeta meta = read_model_meta(paths, request.start_file);
    const fs::path folder = job_dir(paths, slug);
    // Drops the earlier job's record and output. start_training has by then refused a slug whose
    // runner still runs, so no live script loses its work folder.
    remove_all_quietly(folder);
    create_dirs(folder);

    Prepared p;
    p.job.name = slug;
    p.job.request = request;
    p.job.started = rfc3339(now());
    p.job.stage = "starting";
    p.job.msg = "Starting the engine";
    // Chosen after the folder was emptied: an origin folder that lay inside it no longer holds a
    // config.json and is passed over for the next choice.
    p.job.start_used = starting_point(paths, request.start_file, meta.origin);

    TrainingFiles files;
    files.script = paths.data_dir / "scripts" / "cvn-train.py";
    files.start = p.job.start_used;
    files.book = lesson_book_path(paths, request.dataset);
    files.out = folder;
    files.final_file = models_dir(paths) / (slug + ".gguf");
    files.converter = converter;
    files.quantize = llama_quantize_path(paths.data_dir);
    files.hf_cache = paths.account_dir / "hf-cache";

    // The same id is used by the follower to poll the process and by stop_training to end it, so
    // it has to come from training_runner_id.
    p.runner.id = training_runner_id(slug);
    p.runner.name = "Training: " + request.name;
    p.runner.description = fmt::format("teaching {} with {}", catalog_name_for_file(request.start_file, meta), request.dataset);
    p.runner.command = engine_python(paths.data_dir).string();
    p.runner.args = training_arguments(files, request);
    p.runner.cwd = folder.string();
    // Python buffers its output in blocks when it goes to a pipe; unbuffered, each progress line
    // can reach the follower as it is printed.
    p.runner.env = {{"PYTHONUNBUFFERED", "1"}};
    p.runner.autostart = false;
    // Written before the script runs, because the follower takes a job without a record for a
    // cleared one and writes nothing.
    write_job(paths, p.job);
    return p;
}

asio::awaitable<void> install_model_runner_for_training(std::shared_ptr<LocalModelState> local) {
    // Thrown outside the try below, which would otherwise put the same prefix on the message
    // twice.
    if (!local) throw Error("Setting up the model runner failed: the local models are not available");
    ModelRuntimeHost host = model_runtime_host(local);
    try {
        UpdateManifest release = co_await fetch_update_manifest(download_client(*host.downloads), host.update_address,
                                                                 host.timings.answer_limit);
        // The host is moved away here, so the fetch above, which uses its fields, must have
        // finished.
        auto install = install_llama_runtime(std::move(host), std::move(release), ProgressSender(), WhenRunning::leave);
        co_await std::move(install);
    } catch (const std::exception& e) {
        throw Error(std::string("Setting up the model runner failed: ") + e.what());
    }
}

}  // namespace

std::string plain_decimal(double value) {
    char text[1100];  // the longest fixed form of a double (its smallest subnormal) fits
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    // Reached only when the buffer is too small. The fixed format matters: 0.00001 comes out as
    // "0.00001", where this fallback would give "1e-05".
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(text, end);
}

std::string starting_point(const AppPaths& paths, const std::string& start_file, const Origin& origin) {
    // An empty folder name must be ruled out first: joined with "config.json" it would be a
    // relative path, looked up in the process's own working directory.
    if (origin.hf_dir && !origin.hf_dir->empty() && is_file_following_links(fs::path(*origin.hf_dir) / "config.json"))
        return *origin.hf_dir;
    // The source has to be tested because trained_origin copies the starting model's repository
    // into each trained model's metadata.
    if (origin.source != "trained" && origin.hf_repo && !origin.hf_repo->empty()) return *origin.hf_repo;
    return (models_dir(paths) / start_file).string();
}

std::vector<std::string> training_arguments(const TrainingFiles& files, const TrainRequest& request) {
    std::vector<std::string> args = {files.script.string(),    "--start",          files.start,
                                     "--data",                 files.book.string(), "--out",
                                     files.out.string(),       "--final",          files.final_file.string(),
                                     "--name",                 request.name,       "--convert-script",
                                     files.converter.string(), "--quantize-bin",   files.quantize.string(),
                                     "--hf-cache",             files.hf_cache.string()};
    // Flag and value go in as two arguments, so a value needs no quoting: a rate of 0.0002 adds
    // "--lr" and "0.0002".
    if (request.epochs) args.insert(args.end(), {"--epochs", plain_decimal(*request.epochs)});
    if (request.lr) args.insert(args.end(), {"--lr", plain_decimal(*request.lr)});
    if (request.rank) args.insert(args.end(), {"--rank", std::to_string(*request.rank)});
    if (request.quant && !request.quant->empty()) args.insert(args.end(), {"--quant", *request.quant});
    if (request.keep_adapter) args.push_back("--keep-adapter");
    if (request.adapter_only) args.push_back("--no-merge");
    return args;
}

asio::awaitable<fs::path> ensure_converter(fs::path data_dir, ConverterSource source, BlockingPool& blocking) {
    auto look = [data_dir]() -> std::string {
        // An empty answer means the converter is in place; otherwise the answer is the build to
        // download.
        const fs::path llama = llama_runtime_dir(data_dir);
        if (is_file_following_links(converter_script_path(data_dir)) && is_dir_following_links(llama / "conversion") &&
            is_dir_following_links(llama / "gguf-py"))
            return "";
        const std::string version = llama_runtime_version(data_dir);
        // Keeps the text before the first whitespace: "b11669 extra" gives "b11669", and a text
        // without whitespace is kept whole. An empty or blank version gives nothing, and the
        // default build takes over, so that the answer cannot be mistaken for "in place".
        const std::string build = version.substr(0, version.find_first_of(" \t\r\n\f\v"));
        return build.empty() ? kDefaultRunnerBuild : build;
    };
    const std::string build = co_await run_blocking(blocking, std::move(look));
    if (!build.empty()) {
        auto download = download_converter(std::move(source.downloads), data_dir, std::move(source.update_address),
                                           build, ProgressSender(), blocking, source.timings);
        co_await std::move(download);
    }
    co_return converter_script_path(data_dir);
}

asio::awaitable<Job> start_training(std::shared_ptr<EngineState> state, TrainRequest request, TrainingRun run) {
    const std::string slug = slugify(request.name);
    // The slug is the trained model's file name and the round's name, both shown as they are.
    if (slug.empty())
        throw Error("Give the result a name with at least one Latin letter or digit; it becomes the model's file name.");
    const std::string runner_id = training_runner_id(slug);
    const AppPaths paths = state->app_paths;
    // Held until the script runs: a second start of the job meanwhile would rewrite the folder of
    // this one and then find the id running.
    const JobStartClaim claim(paths, slug);
    // Its folder is the running script's work folder: never taken from under it.
    if (runner_status(*state->runner_table, runner_id).running)
        throw Error(job_still_running_text(slug));
    // The reference stays valid across the awaits below because run, held in the coroutine's
    // frame, shares ownership of the pool.
    BlockingPool& blocking = *run.blocking;

    auto check = [paths, request, slug] { return check_request(paths, request, slug); };
    if (co_await run_blocking(blocking, std::move(check))) {
        auto install = install_model_runner_for_training(state->local_runtime);
        co_await std::move(install);
    }
    // The local runtime can be null here only when no install was needed, since the install step
    // throws on null.
    ConverterSource source{state->downloads, state->local_runtime ? state->local_runtime->update_address() : "",
                           state->local_runtime ? state->local_runtime->download_timings : DownloadTimings{}};
    // Runs after the install, as the build is read from the installed runtime's version, and
    // before prepare_job, so a failed download leaves the old folder alone.
    auto converting = ensure_converter(paths.data_dir, std::move(source), blocking);
    const fs::path converter = co_await std::move(converting);

    auto prepare = [paths, request, slug, converter] { return prepare_job(paths, request, slug, converter); };
    Prepared prepared = co_await run_blocking(blocking, std::move(prepare));
    // The follower replays every line kept under the id: none of an earlier run may count.
    runner_log_clear(*state->runner_table, runner_id);
    auto starting = start_runner(state->runner_table, prepared.runner);
    co_await std::move(starting);

    FollowedJob followed{runner_id, slug, request.start_file, request.dataset, request.name};
    // Spawned only once start_runner has returned: the follower closes the job after two passes in
    // a row that find no running process. It shares ownership of the state and the pool, so it can
    // outlive this call.
    asio::co_spawn(run.executor, training_progress(state, run.blocking, std::move(followed), run.follow_every),
                   asio::detached);
    // This is the record as first written, at stage "starting"; later progress is found in the
    // job's file.
    co_return prepared.job;
}

}  // namespace corvane
