#include "core/media/engine_client.hpp"

#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/common/async_shared.hpp"
#include "core/common/blocking.hpp"
#include "core/common/env_settings.hpp"
#include "core/common/error.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/sleep.hpp"
#include "core/common/text.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/local/hardware.hpp"
#include "core/record/members.hpp"
#include "core/runtime/catalog.hpp"
#include "core/runtime/model_files.hpp"
#include "core/runtime/runner_table.hpp"
#include "core/runtime/runtime_paths.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kTokenHeader = "X-Cvn-Engine-Token";
constexpr std::chrono::milliseconds kStatusLimit{5000};
constexpr std::chrono::milliseconds kHaveLimit{20000};
constexpr std::chrono::milliseconds kDownloadLimit{20000};

// What a kind of media is made as: its name on the engine, its file's extension and type, and the
// word of the not-downloaded text. Any kind but "image" and "video" is music.
struct KindRow {
    const char* kind;
    const char* extension;
    const char* mime;
    const char* pictures_word;
};

KindRow kind_row(std::string_view kind) {
    if (kind == "image") return {"image", "png", "image/png", "pictures"};
    if (kind == "video") return {"video", "mp4", "video/mp4", "video"};
    return {"music", "wav", "audio/wav", "music"};
}

const OptText& chosen_model(const MediaConfig& media, std::string_view kind) {
    // The result refers into media, so media has to outlive it; make_media_locally keeps its own
    // copy for the whole job.
    return kind == "image" ? media.image_model : kind == "video" ? media.video_model : media.music_model;
}

std::string current_token(MediaEngineRun& run) {
    std::lock_guard lock(run.mutex);
    return run.token;
}

std::string new_token() {
    // 32 random bytes become 64 hex digits, so the token holds nothing that a header or an
    // environment value would have to escape.
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::vector<HttpHeader> engine_headers(MediaEngineRun& run) {
    std::vector<HttpHeader> out;
    for (auto& [name, value] : media_engine_headers(run)) out.push_back(HttpHeader{name, value, true});
    return out;
}

// One GET to the engine with the token; the whole answer, or nothing when no answer came.
asio::awaitable<std::optional<std::pair<int, std::string>>> engine_get(const EngineState& state, std::string path,
                                                                       std::chrono::milliseconds limit) {
    const HttpClient& client = *state.http_client;
    HttpRequest request;
    request.url = media_engine_address() + path;
    // The token is read for each request, so one sent after a restart carries the new token. state
    // is a reference used across suspensions: the caller has to keep the object alive until the
    // answer is in.
    request.headers = engine_headers(*state.media_engine_run);
    request.timeout = limit;
    try {
        HttpResponse answer = co_await client.send(std::move(request));
        std::string body = co_await read_all(*answer.body);
        co_return std::pair<int, std::string>(answer.status, std::move(body));
    } catch (const Error&) {
        co_return std::nullopt;  // no answer: the callers count it as not ready or not running
    }
}

asio::awaitable<bool> engine_healthy(const EngineState& state, std::chrono::milliseconds limit) {
    std::string path = "/health";
    auto answer = co_await engine_get(state, std::move(path), limit);
    co_return answer && answer->first >= 200 && answer->first <= 299;
}

// ---- what an earlier run left behind ----------------------------------------------------------------

// Whether the process is gone: no such process, or one that has ended and waits to be reaped.
bool process_gone(pid_t pid) {
    // The file reads like "812 (python3) Z 1 ...". A killed child stays listed as Z until its
    // parent reaps it, and waiting for the file itself to vanish could then run into the time
    // limit.
    const std::optional<std::string> stat = read_file_if_exists(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return true;
    const size_t name_end = stat->rfind(')');  // the state follows the name, which may hold anything
    return name_end == std::string::npos || stat->compare(name_end, 3, ") Z") == 0 ||
           stat->compare(name_end, 3, ") X") == 0;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
    // Sleeps on the calling thread, so it belongs on the blocking pool, where end_left_engine
    // runs. The process is looked at before the time, so one already gone gives true even with a
    // limit of zero.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The engine an earlier run of the program started and left running (a node that crashed), found
// by the pid file and recognised by its command line, which runs this data folder's engine script;
// it holds the engine's port, so it is ended. A pid that names any other process is left alone.
void end_left_engine(const AppPaths& paths) {
    const fs::path pid_file = media_engine_pid_file(paths);
    const std::optional<std::string> text = read_file_if_exists(pid_file);
    if (!text) return;
    const std::optional<uint64_t> pid = parse_plain_unsigned(trim_whitespace(*text));
    // kill gives 0 a special meaning (the caller's whole process group), 1 is init, and 4,194,304
    // is the highest value Linux takes for its pid limit. The file may also name this very
    // process, when the number was handed out again after a restart.
    if (!pid || *pid < 2 || *pid > 4'194'304 || static_cast<pid_t>(*pid) == ::getpid()) return;
    const pid_t left = static_cast<pid_t>(*pid);
    const std::optional<std::string> cmdline =
        read_file_if_exists(fs::path("/proc") / std::to_string(left) / "cmdline");
    if (!cmdline || process_gone(left)) return;
    // Written just as media_engine_runner passes it on the command line, with the same utf8_lossy;
    // if the two differed, an engine left behind would not be recognised.
    const std::string script = utf8_lossy(media_engine_script(paths).string());
    bool ours = false;
    for (size_t at = 0; at < cmdline->size();) {
        // Arguments in cmdline are separated by NUL bytes. When no further NUL follows, find gives
        // npos, and the clamp to the size ends the last piece there. A whole argument has to equal
        // the script's path; a longer one that contains it does not count.
        const size_t end = std::min(cmdline->find('\0', at), cmdline->size());
        if (std::string_view(*cmdline).substr(at, end - at) == script) ours = true;
        at = end + 1;
    }
    if (!ours) return;
    spdlog::warn("ending the media engine an earlier run left behind (pid {})", left);
    ::kill(left, SIGTERM);
    // Up to 3 seconds to end by itself, then SIGKILL and up to 2 more; the port is free again only
    // once the process is gone.
    if (!wait_gone(left, std::chrono::seconds(3))) {
        ::kill(left, SIGKILL);
        wait_gone(left, std::chrono::seconds(2));
    }
}

// A job's output file by its name: "<kind>-<uuid>.<extension>" as make_media_locally names it.
bool job_output_name(std::string_view name) {
    for (const char* kind : {"image", "video", "music"}) {
        const KindRow row = kind_row(kind);
        const std::string prefix = std::string(row.kind) + "-";
        const std::string suffix = std::string(".") + row.extension;
        // For an image that is 6 + 36 + 4 = 46 characters. With the length fixed, exactly the 36
        // characters of the uuid are left between prefix and suffix, and files of another form in
        // the folder stay out of the sweep.
        if (name.size() == prefix.size() + 36 + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
            is_uuid_form(name.substr(prefix.size(), 36)))
            return true;
    }
    return false;
}

// Removes the outputs of failed jobs that the engine wrote after all; those not written yet stay
// listed. `whole`: every job output in the scratch folder but those of jobs under way (at a start
// of the engine, when no earlier engine can write any more).
void sweep_scratch(MediaEngineRun& run, const AppPaths& paths, bool whole) {
    std::set<fs::path> live;
    std::set<fs::path> abandoned;
    {
        // The sets are copied so that the mutex is not held during the file work below; jobs
        // starting or ending meanwhile need it.
        std::lock_guard lock(run.mutex);
        live = run.live;
        abandoned = run.abandoned;
    }
    std::set<fs::path> gone;
    for (const fs::path& out : abandoned) {
        std::error_code ec;
        // fs::remove gives false without an error when the file does not exist. In a partial sweep
        // that means the engine may still write it, so it stays listed; in a whole sweep no engine
        // is left to write it, so the entry goes. A failed removal keeps the entry in both.
        if (fs::remove(out, ec) || (whole && !ec)) gone.insert(out);
    }
    if (whole) {
        std::error_code ec;
        for (fs::directory_iterator it(paths.data_dir / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& path = it->path();
            if (!job_output_name(utf8_lossy(path.filename().string())) || live.contains(path)) continue;
            std::error_code removing;
            fs::remove(path, removing);
        }
    }
    // Entries are erased one by one instead of writing the copy back, because a job may have added
    // its own output since the copy was taken.
    std::lock_guard lock(run.mutex);
    for (const fs::path& out : gone) run.abandoned.erase(out);
}

// "The engine stopped while starting: " with the five newest lines, newest first.
std::string stopped_while_starting(const std::vector<std::string>& log) {
    std::string lines;
    size_t taken = 0;
    for (auto it = log.rbegin(); it != log.rend() && taken < 5; ++it, ++taken) {
        if (taken) lines += " | ";
        lines += *it;
    }
    return "The engine stopped while starting: " + lines;
}

}  // namespace

uint16_t media_engine_port() {
    // Text that is not a plain number, 0 and values above 65535, such as 70000, give the default
    // port. The engine's command line and the requests to it both take the port from here, so they
    // agree.
    const char* text = env_text("MG_ENGINE_PORT");
    if (!text || !*text) return kMediaEnginePort;
    auto port = parse_plain_unsigned(text);
    if (!port || *port == 0 || *port > 65535) return kMediaEnginePort;
    return static_cast<uint16_t>(*port);
}

std::string media_engine_address() { return fmt::format("http://127.0.0.1:{}", media_engine_port()); }

std::vector<std::pair<std::string, std::string>> media_engine_headers(MediaEngineRun& run) {
    return {{kTokenHeader, current_token(run)}};
}

std::unordered_map<std::string, std::string> media_engine_environment(const AppPaths& paths) {
    // Python then writes its output at once instead of holding it back in a buffer. The failure
    // texts quote the engine's newest log lines, which could otherwise be lost when it dies.
    std::unordered_map<std::string, std::string> env{{"PYTHONUNBUFFERED", "1"}};
    try {
        const Secrets secrets = load_secrets(paths);
        if (auto token = get_secret(secrets, "huggingface_token")) {
            std::string_view trimmed = trim_whitespace(*token);
            if (!trimmed.empty()) env["HF_TOKEN"] = std::string(trimmed);
        }
    } catch (const std::exception&) {
        // Unreadable secrets: the engine starts without the hub key; gated downloads say so.
    }
    if (const char* hub = env_text("MG_HUB_URL"); hub && *hub) env["HF_ENDPOINT"] = hub;
    if (const char* kokoro = env_text("MG_KOKORO_URL"); kokoro && *kokoro) env["CVN_KOKORO_URL"] = kokoro;
    return env;
}

fs::path media_engine_script(const AppPaths& paths) { return paths.data_dir / "scripts" / "cvn-media.py"; }

fs::path media_engine_pid_file(const AppPaths& paths) { return paths.data_dir / "runtime" / "media-engine.pid"; }

RunnerConfig media_engine_runner(const AppPaths& paths, std::string_view token) {
    // Called for a start with a fresh token, and by media_engine_follow_account with an empty one
    // to compare environments. Apart from the token, env must therefore come out equal for equal
    // settings: a value that changed from call to call would make that comparison stop a running
    // engine each time.
    RunnerConfig config;
    config.id = kMediaEngineId;
    config.name = "Images, video, music and voice engine";
    config.description = "Started by the app when an agent makes media or voice is used.";
    config.command = utf8_lossy(engine_python(paths.data_dir).string());
    config.args = {utf8_lossy(media_engine_script(paths).string()),
                   "--port",
                   std::to_string(media_engine_port()),
                   "--models",
                   utf8_lossy(media_models_dir(paths).string()),
                   "--voices",
                   utf8_lossy((paths.data_dir / "models" / "voices").string()),
                   "--scratch",
                   utf8_lossy((paths.data_dir / "tmp").string())};
    config.env = media_engine_environment(paths);
    config.env["CVN_ENGINE_TOKEN"] = std::string(token);
    // The engine ends when this process does (the script asks the kernel for it), and at once when
    // this process is gone before it could ask.
    config.env["CVN_NODE_PID"] = std::to_string(::getpid());
    config.autostart = false;
    config.health_url = media_engine_address() + "/health";
    return config;
}

asio::awaitable<bool> media_engine_installed(const AppPaths& paths, BlockingPool& blocking) {
    auto installed = [data_dir = paths.data_dir] {
        std::error_code ec;
        // With the error code, a path that cannot be looked at gives no exception and counts as
        // not installed.
        return std::filesystem::exists(std::filesystem::status(engine_python(data_dir), ec));
    };
    co_return co_await run_blocking(blocking, std::move(installed));
}

asio::awaitable<void> start_media_engine(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    const EngineStartRhythm rhythm;
    co_await start_media_engine(std::move(state), blocking, rhythm);
}

asio::awaitable<void> start_media_engine(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                         EngineStartRhythm rhythm) {
    const AppPaths paths = state->app_paths;
    const bool installed = co_await media_engine_installed(paths, blocking);
    if (!installed) throw Error(kEngineMissing);

    const std::shared_ptr<MediaEngineRun> run = state->media_engine_run;
    // Held until this coroutine ends, the polling included. A second caller waits here, then finds
    // the engine running and healthy and returns without starting another.
    ExclusiveHold serial = co_await hold_exclusive(&run->starts);
    RunnerTable& table = *state->runner_table;
    if (runner_status(table, kMediaEngineId).running) {
        const bool healthy = co_await engine_healthy(*state, rhythm.health_limit);
        if (healthy) co_return;
    }

    const std::string token = new_token();
    auto build = [paths, token] { return media_engine_runner(paths, token); };
    // Built before the old engine is stopped: if this throws, the running one is left as it was.
    RunnerConfig config = co_await run_blocking(blocking, std::move(build));
    std::string id = kMediaEngineId;
    co_await stop_runner(state->runner_table, std::move(id));
    // No earlier engine can write into the scratch folder any more, nor hold the port.
    auto clear = [paths, run] {
        end_left_engine(paths);
        sweep_scratch(*run, paths, true);
    };
    co_await run_blocking(blocking, std::move(clear));
    {
        std::lock_guard lock(run->mutex);
        // Stored before the process starts, so the health polls below already send the token the
        // new engine expects. The token is left out of the kept environment because it differs at
        // each start and would make the comparison in media_engine_follow_account fail.
        run->token = token;
        run->env = config.env;
        run->env.erase("CVN_ENGINE_TOKEN");
    }
    co_await start_runner(state->runner_table, std::move(config));
    if (std::optional<uint32_t> pid = runner_status(table, kMediaEngineId).pid) {
        auto note = [paths, pid = *pid] {
            try {
                const fs::path file = media_engine_pid_file(paths);
                create_dirs(file.parent_path());
                write_file_atomic(file, std::to_string(pid) + "\n");
            } catch (const std::exception& e) {
                // Only a later run after a crash misses it: it then finds the port taken, as before.
                spdlog::warn("the media engine's pid file: {}", e.what());
            }
        };
        co_await run_blocking(blocking, std::move(note));
    }

    for (int poll = 0; poll < rhythm.polls; ++poll) {
        co_await sleep_for(rhythm.interval);
        const RunnerStatus status = runner_status(table, kMediaEngineId);
        // Asked before the health check, so an engine that died is told at once with its log and
        // not after the remaining polls.
        if (!status.running) throw Error(stopped_while_starting(status.log));
        const bool healthy = co_await engine_healthy(*state, rhythm.health_limit);
        if (healthy) co_return;
    }
    // The process is not stopped here: a slow engine may go on loading, and a later call finds it
    // running and returns at once if it is healthy by then.
    throw Error("The engine did not start in time.");
}

asio::awaitable<void> media_engine_follow_account(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    const std::shared_ptr<MediaEngineRun> run = state->media_engine_run;
    // The same hold as in start_media_engine, so the engine is neither compared nor stopped while
    // a start is half done.
    ExclusiveHold serial = co_await hold_exclusive(&run->starts);
    if (!runner_status(*state->runner_table, kMediaEngineId).running) co_return;
    auto read = [paths = state->app_paths] {
        auto env = media_engine_runner(paths, "").env;
        env.erase("CVN_ENGINE_TOKEN");
        return env;
    };
    const std::unordered_map<std::string, std::string> wanted = co_await run_blocking(blocking, std::move(read));
    {
        std::lock_guard lock(run->mutex);
        if (run->env == wanted) co_return;
    }
    // The next start gives the engine the settings of the account now in use (its hub key).
    std::string id = kMediaEngineId;
    co_await stop_runner(state->runner_table, std::move(id));
}

asio::awaitable<std::optional<nlohmann::json>> media_engine_health(std::shared_ptr<EngineState> state) {
    std::string path = "/health";
    const std::chrono::milliseconds limit = EngineStartRhythm().health_limit;
    auto answer = co_await engine_get(*state, std::move(path), limit);
    if (!answer) co_return std::nullopt;
    // The status is not looked at here, so JSON in a refusal is returned too; engine_healthy is
    // the one that asks for 2xx.
    nlohmann::json value = try_parse_json_strict(answer->second);
    if (value.is_discarded()) co_return std::nullopt;
    co_return value;
}

asio::awaitable<nlohmann::json> media_engine_download_status(std::shared_ptr<EngineState> state) {
    std::string path = "/download/status";
    auto answer = co_await engine_get(*state, std::move(path), kStatusLimit);
    if (answer) {
        nlohmann::json value = try_parse_json_strict(answer->second);
        if (value.is_object())
            if (auto error = value.find("error"); error != value.end() && error->is_string())
                *error = engine_error_words(error->get<std::string>());
        if (!value.is_discarded()) co_return value;
    }
    // No answer and an answer that is not JSON both read as idle, so the caller gets a status even
    // when the engine is not running.
    co_return nlohmann::json{{"status", "idle"}};
}

nlohmann::json media_job_body(const nlohmann::json& params, std::string_view kind, std::string_view repo,
                              std::string_view out, const std::vector<std::string>& allow, bool fp16_variant) {
    // The request's own members go in first and the job's after them, so a "model" or "out" in
    // params is overwritten and cannot choose another model or file. Params that are not an object
    // count as empty.
    nlohmann::json body = params.is_object() ? params : nlohmann::json::object();
    body["model"] = repo;
    body["out"] = out;
    body["allow"] = allow;
    body["fp16_variant"] = fp16_variant;
    if (kind == "music") {
        const std::string tags = params.is_object() ? member_text(params, "tags") : "";
        const std::string lyrics = params.is_object() ? member_text(params, "lyrics") : "";
        // Tags "jazz" with lyrics "la la" give "jazz. la la"; without lyrics the prompt is "jazz".
        // A "prompt" in params is replaced either way.
        body["prompt"] = lyrics.empty() ? tags : tags + ". " + lyrics;
    }
    return body;
}

asio::awaitable<void> request_media_engine_download(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                    std::string kind, std::string model) {
    co_await start_media_engine(state, blocking);
    MediaConfig media = co_await media_settings(*state);
    nlohmann::json allow;  // null: the engine takes its own patterns
    for (const MediaModel& entry : media_catalog_entries(media.custom)) {
        if (entry.repo != model) continue;
        allow = entry.files;
        break;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = media_engine_address() + "/download";
    request.headers = engine_headers(*state->media_engine_run);
    request.headers.push_back(HttpHeader{"content-type", "application/json"});
    request.body = nlohmann::json{{"kind", kind}, {"model", model}, {"allow", allow}}.dump();
    request.timeout = kDownloadLimit;
    HttpResponse answer = co_await state->http_client->send(std::move(request));
    const std::string body = co_await read_all_or_empty(*answer.body);
    if (answer.status >= 200 && answer.status <= 299) co_return;
    const nlohmann::json refusal = try_parse_json_strict(body);
    if (refusal.is_object())
        if (auto error = refusal.find("error"); error != refusal.end() && error->is_string())
            throw Error(engine_error_words(error->get<std::string>()));
    throw Error("the engine refused the download");
}

asio::awaitable<std::vector<MediaFile>> make_media_locally(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                           nlohmann::json params, std::string kind) {
    MediaConfig media = co_await media_settings(*state);
    const OptText& chosen = chosen_model(media, kind);
    if (!chosen) throw Error(fmt::format("No {} model chosen yet. Choose one in Settings › Picture, video, music.", kind));
    std::optional<MediaModel> entry;
    // The list is a temporary that lives until the loop ends, so its entry can be moved out; the
    // test of entry keeps the first match when an id appears twice.
    for (MediaModel& m : media_catalog_entries(media.custom))
        if (!entry && m.id == *chosen) entry = std::move(m);
    if (!entry)
        throw Error(fmt::format(
            "The chosen {} model ({}) is no longer in the list. Choose another in Settings › Picture, video, music.", kind,
            *chosen));

    const bool installed = co_await media_engine_installed(state->app_paths, blocking);
    if (!installed)
        throw Error("Making pictures, video and music is not installed yet on this computer (not-installed:engine).");
    co_await start_media_engine(state, blocking);

    const KindRow row = kind_row(kind);
    const AppPaths paths = state->app_paths;
    auto make_out = [paths, row] {
        const fs::path scratch = paths.data_dir / "tmp";
        create_dirs(scratch);
        // The name has to keep the form job_output_name accepts, or a whole sweep of the folder
        // would leave it lying. The uuid keeps jobs of the same kind apart when they run at once.
        return scratch / fmt::format("{}-{}.{}", row.kind, new_uuid_v4(), row.extension);
    };
    const fs::path out = co_await run_blocking(blocking, std::move(make_out));
    const std::shared_ptr<MediaEngineRun> run = state->media_engine_run;
    {
        // Listed before the engine is asked, so a whole sweep started by another call spares the
        // file while this job waits for it.
        std::lock_guard lock(run->mutex);
        run->live.insert(out);
    }
    // However the job ends, its file is no longer under way; one whose request failed may still be
    // written by the engine, so it is swept later.
    struct Settled {
        std::shared_ptr<MediaEngineRun> run;
        fs::path out;
        // True until the bytes are in hand, so a throw anywhere below puts the path among the
        // abandoned ones. The destructor takes the mutex, so no lock on it may be held where
        // settled goes out of scope.
        bool failed = true;
        ~Settled() {
            std::lock_guard lock(run->mutex);
            run->live.erase(out);
            if (failed) run->abandoned.insert(out);
        }
    } settled{run, out};
    // Both failure branches below use it. The path itself joins the abandoned ones later, in the
    // destructor of settled, so a file the engine writes after this removal is left to a later
    // sweep.
    auto remove_out = [out, paths, run] {
        std::error_code ec;
        fs::remove(out, ec);  // what the engine left is scratch: a failure to remove it changes nothing
        sweep_scratch(*run, paths, false);
    };
    const std::string body =
        media_job_body(params, row.kind, entry->repo, utf8_lossy(out.string()), entry->files, entry->fp16_variant).dump();

    // Is the model on disk? Only a JSON "have": true counts, and with a known size 85 per cent of it.
    bool had = false;
    HttpRequest have;
    have.url = fmt::format("{}/have?kind={}&model={}", media_engine_address(), row.kind, percent_encode(entry->repo));
    have.headers = engine_headers(*run);
    have.timeout = kHaveLimit;
    try {
        HttpResponse answer = co_await state->http_client->send(std::move(have));
        const std::string said = co_await read_all(*answer.body);
        const nlohmann::json told = try_parse_json_strict(said);
        // contains has to come first: operator[] on a const json with a missing key is undefined.
        had = told.is_object() && told.contains("have") && told["have"] == true;
    } catch (const Error&) {
        had = false;  // an engine that cannot say counts as not having it
    }
    if (had && entry->size_gb > 0) {
        auto measure = [paths, repo = entry->repo, measures = state->blobs_measures] {
            return media_model_bytes(paths, repo, *measures);
        };
        const uint64_t bytes = co_await run_blocking(blocking, std::move(measure));
        // size_gb counts billions of bytes, and 850,000,000 is 85 per cent of one: a model of 7 GB
        // needs 5,950,000,000 bytes on disk. With less, the model counts as not downloaded
        // although the engine said it has it. A size of 0 skips this test.
        had = static_cast<double>(bytes) >= static_cast<double>(entry->size_gb) * 850'000'000.0;
    }
    if (!had)
        throw Error(fmt::format("{} is chosen for {} but is not downloaded yet. Press Download on its card in Settings "
                                "› Picture, video, music, then ask again.",
                                entry->label, row.pictures_word));

    const uint64_t limit = media_job_seconds(media.timeout_secs);
    HttpRequest job;
    job.method = "POST";
    job.url = media_engine_address() + "/" + row.kind;
    job.headers = engine_headers(*run);
    job.headers.push_back(HttpHeader{"content-type", "application/json"});
    job.body = body;
    job.timeout = std::chrono::seconds(limit);
    std::string answer_body;
    // The error is kept and handled after the try, because co_await is not allowed inside a catch
    // handler.
    std::optional<std::string> failure;
    try {
        HttpResponse answer = co_await state->http_client->send(std::move(job));
        answer_body = co_await read_all(*answer.body);
    } catch (const Error& e) {
        failure = e.what();
    }
    if (failure) {
        // Up to 20 pauses of 50 ms, one second in all, let the runner's state catch up, since
        // media_engine_failure_text words a living and a stopped engine differently. A time-out
        // needs no such wait: its text does not depend on the engine.
        RunnerStatus engine = runner_status(*state->runner_table, kMediaEngineId);
        // A connection broken by an engine that is dying shows before its end does: give it a moment.
        for (int i = 0; i < 20 && engine.running && ascii_lower(*failure).find("timed out") == std::string::npos; ++i) {
            const std::chrono::milliseconds pause{50};
            co_await sleep_for(pause);
            engine = runner_status(*state->runner_table, kMediaEngineId);
        }
        co_await run_blocking(blocking, remove_out);
        throw Error(media_engine_failure_text(kind, limit, *failure, engine));
    }
    // The answer's status is not looked at: an "error" text in the JSON is the sign of failure,
    // and without one the output file decides.
    const nlohmann::json told = try_parse_json_strict(answer_body);
    if (told.is_object())
        if (auto error = told.find("error"); error != told.end() && error->is_string()) {
            co_await run_blocking(blocking, remove_out);
            throw Error(engine_error_words(error->get<std::string>()));
        }
    auto take = [out, paths, run]() -> std::optional<std::string> {
        sweep_scratch(*run, paths, false);
        std::optional<std::string> bytes;
        try {
            // If the file cannot be read it is not removed here; settled still counts the job as
            // failed and leaves the path to a later sweep.
            bytes = read_file(out);
        } catch (const std::exception&) {
            return std::nullopt;  // told below
        }
        std::error_code ec;
        fs::remove(out, ec);
        return bytes;
    };
    std::optional<std::string> bytes = co_await run_blocking(blocking, std::move(take));
    if (!bytes) throw Error("the engine reported success but wrote no file");
    settled.failed = false;
    std::vector<MediaFile> files;
    files.push_back(MediaFile{fmt::format("{}-{}.{}", row.kind, utc_time_text(now(), "%Y%m%d-%H%M%S"), row.extension),
                              std::move(*bytes), row.mime});
    co_return files;
}

std::string_view media_kind_word(std::string_view kind) {
    if (kind == "image") return "picture";
    if (kind == "video") return "clip";
    return "track";
}

std::string media_engine_failure_text(std::string_view kind, uint64_t limit_secs, std::string_view error,
                                      const RunnerStatus& engine) {
    const std::string_view word = media_kind_word(kind);
    // Tested before the engine's state, because an engine may well still run when a request to it
    // times out. The minutes are whole ones: 1800 seconds read as 30, 90 as 1.
    if (ascii_lower(error).find("timed out") != std::string::npos)
        return fmt::format(
            "Making the {} took longer than the time limit of {} minutes, so it was stopped. The engine may still be "
            "loading the model; try again in a minute, or raise the time limit under Advanced in Settings › Picture, "
            "video, music.",
            word, limit_secs / 60);
    if (engine.running) {
        // The HTTP client's text is "request to <url> failed: <cause>"; the cause is what went wrong.
        std::string_view cause = error;
        // The mark is nine characters long; a text without it is taken whole as the cause.
        if (auto at = error.find(" failed: "); at != std::string_view::npos) cause = error.substr(at + 9);
        const std::string detail = cause.empty() ? std::string() : fmt::format(" ({})", cause);
        return fmt::format(
            "The engine could not be reached while making the {}{}. Try again; if it keeps happening, restart the app.",
            word, detail);
    }
    std::string lines;
    size_t taken = 0;
    for (auto it = engine.log.rbegin(); it != engine.log.rend() && taken < 4; ++it) {
        // Blank lines do not count towards the four. A log of "a", "" and "b" gives "b a", the
        // newest first.
        if (trim_whitespace(*it).empty()) continue;
        if (taken++) lines += ' ';
        lines += *it;
    }
    return fmt::format("The engine stopped while making the {}. Its last words were: {}", word,
                       lines.empty() ? "nothing" : lines);
}

std::string engine_error_words(std::string_view error) {
    constexpr std::string_view kNoModule = "No module named ";
    if (auto at = error.find(kNoModule); at != std::string_view::npos) {
        std::string_view name = error.substr(at + kNoModule.size());
        if (!name.empty() && (name.front() == '\'' || name.front() == '"')) {
            const char quote = name.front();
            name.remove_prefix(1);
            name = name.substr(0, name.find(quote));
        }
        // Keeps the top package: "No module named 'kokoro.pipeline'" has become kokoro.pipeline by
        // now and is told as kokoro.
        name = name.substr(0, name.find_first_of(". \n"));
        if (!name.empty())
            return fmt::format(
                "The engine on this computer is missing a part it needs (the Python package {}). Install the engine "
                "again, with Install now in Settings › Voice or Install the engine in Settings › Picture, video, "
                "music, then try again.",
                name);
    }
    const std::string lower = ascii_lower(error);
    auto has = [&lower](std::string_view part) { return lower.find(part) != std::string::npos; };
    // Systems word a failed name look-up differently, so several forms are tried; -2 and -3 are
    // look-up errors of getaddrinfo on Linux.
    const bool name_lookup = has("name or service not known") || has("temporary failure in name resolution") ||
                             has("nodename nor servname") || has("getaddrinfo failed") || has("[errno -2]") ||
                             has("[errno -3]");
    // A network failure is recognised by Python's "urlopen error" or by a failed look-up. Other
    // texts go back unchanged, so "Connection refused" alone stays as it is.
    if (!has("urlopen error") && !name_lookup) return std::string(error);
    // The look-up goes first among the causes. "<urlopen error [Errno 111] Connection refused>"
    // gives "the server refused the connection"; a urlopen error with none of the words below
    // keeps this general cause.
    std::string_view cause = "the connection failed";
    if (name_lookup)
        cause = "the server's name could not be looked up";
    else if (has("connection refused"))
        cause = "the server refused the connection";
    else if (has("timed out"))
        cause = "the server did not answer in time";
    else if (has("certificate"))
        cause = "the server's certificate could not be checked";
    else if (has("network is unreachable"))
        cause = "there is no network";
    return fmt::format(
        "The engine could not reach the internet to download what it needs ({}). Check this computer's internet "
        "connection, then try again.",
        cause);
}

}  // namespace corvane
