// The node's side of the media and voice engine: the Python script scripts/cvn-media.py run as the
// supervised runner "media-engine" on 127.0.0.1 (port 7792, or MG_ENGINE_PORT). The engine is
// started on demand, never with the node, and stays up until the node ends or a later start finds
// it unhealthy and replaces it.
//
// What holds:
//  - Every start of the runner makes a new random token; the engine is given it in its environment
//    (CVN_ENGINE_TOKEN) and refuses any request without it, so every request to the engine carries
//    media_engine_headers(). The token is never logged, never in the runner's command line, and
//    lives only in this process's MediaEngineRun: the engine is one per process, like its port and
//    its runner, so the engine state holds one and hands it on at an account switch.
//  - Starts are serialised: a second start waits for the first and then finds the engine healthy.
//  - The engine writes only into the data folder's tmp folder (its scratch folder); a job's output
//    file is read and removed there by make_media_locally. The file of a job whose request failed
//    (a time-out: the engine may still finish it) is removed by a later job once it appears, and
//    every job file left in the folder by an earlier engine when a new engine starts.
//  - The engine ends with this process: its runner record names this process (CVN_NODE_PID) and
//    the script asks the kernel to end it when its parent goes. Each start writes the engine's pid
//    to <data>/runtime/media-engine.pid, so that a start after a crash that left one running (it
//    holds the port) finds it and ends it, once its command line shows it runs this data folder's
//    engine script; any other process that pid may name now is left alone.
//  - The engine is given the hub key of the account in use: an account switch that changes what
//    the engine would be given stops it, and the next start takes the new account's.
//  - Failures reach callers as texts for the person (Error without a status: the route decides).
//    A missing engine Python is the text "engine-missing", which callers translate.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/common/async_shared.hpp"
#include "core/config/paths.hpp"
#include "core/config/records.hpp"
#include "core/media/media_file.hpp"

namespace corvane {

class BlockingPool;
struct EngineState;
struct RunnerStatus;

// The engine of this process: the token and the environment of its latest start, the output files
// of the jobs under way and of those whose request failed (the engine may still write them), and
// the lock that serialises starts. Held by the engine state (EngineState::media_engine_run).
struct MediaEngineRun {
    std::mutex mutex;  // guards token, env, live and abandoned
    std::string token;
    std::unordered_map<std::string, std::string> env;  // without the token
    std::set<fs::path> live;
    std::set<fs::path> abandoned;
    AsyncRwLock starts;
};

inline constexpr const char* kMediaEngineId = "media-engine";
inline constexpr uint16_t kMediaEnginePort = 7792;
// The failure text of a start whose engine Python is not installed.
inline constexpr const char* kEngineMissing = "engine-missing";

// MG_ENGINE_PORT when it holds a port, else 7792.
uint16_t media_engine_port();
// "http://127.0.0.1:<port>"
std::string media_engine_address();
// The headers every request to the engine carries: "X-Cvn-Engine-Token" with the token of the
// engine this process started (empty before the first start).
std::vector<std::pair<std::string, std::string>> media_engine_headers(MediaEngineRun& run);

// The engine's environment: PYTHONUNBUFFERED=1; HF_TOKEN, the secret "huggingface_token" trimmed,
// when that is not empty (left out when the secrets cannot be read); HF_ENDPOINT from MG_HUB_URL and
// CVN_KOKORO_URL from MG_KOKORO_URL when they are set. Blocking (reads secrets.toml).
std::unordered_map<std::string, std::string> media_engine_environment(const AppPaths& paths);

// <data>/scripts/cvn-media.py, and the file that names the pid of the engine last started.
std::filesystem::path media_engine_script(const AppPaths& paths);
std::filesystem::path media_engine_pid_file(const AppPaths& paths);

// The runner record of one start: the engine Python running <data>/scripts/cvn-media.py with
// --port, --models <data>/models/media, --voices <data>/models/voices and --scratch <data>/tmp, the
// environment above, CVN_ENGINE_TOKEN = `token` and CVN_NODE_PID = this process's pid. Blocking.
RunnerConfig media_engine_runner(const AppPaths& paths, std::string_view token);

// How a start waits for the engine: 120 polls, half a second apart, each health request limited to
// 3 seconds. Tests shorten it.
struct EngineStartRhythm {
    std::chrono::milliseconds interval{500};
    int polls = 120;
    std::chrono::milliseconds health_limit{3000};
};

// Whether the engine's Python is installed, which a start needs first. Never throws.
boost::asio::awaitable<bool> media_engine_installed(const AppPaths& paths, BlockingPool& blocking);

// Makes sure the engine runs and answers /health with 2xx: a healthy running engine is used as it
// is; otherwise the runner is stopped, started anew (with a new token) and polled. Throws Error
// "engine-missing" (no engine Python), "The engine stopped while starting: <its five newest log
// lines, newest first, joined by " | ">", "The engine did not start in time." or the runner's own
// start failure.
boost::asio::awaitable<void> start_media_engine(std::shared_ptr<EngineState> state, BlockingPool& blocking);
boost::asio::awaitable<void> start_media_engine(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                EngineStartRhythm rhythm);

// After `state` became the engine state in use (an account switch, a restore): a running engine
// whose environment differs from what `state` would give it (another hub key) is stopped; the next
// start gives it the new one. Waits for a start under way.
boost::asio::awaitable<void> media_engine_follow_account(std::shared_ptr<EngineState> state, BlockingPool& blocking);

// The engine's /health answer read as JSON, whatever its status; nothing when the engine does not
// answer or the body is not JSON. Never starts the engine.
boost::asio::awaitable<std::optional<nlohmann::json>> media_engine_health(std::shared_ptr<EngineState> state);

// The engine's download record (its /download/status answer, whatever the status), or
// {"status": "idle"} when the engine cannot be asked or does not answer JSON. Never fails, never
// starts the engine.
boost::asio::awaitable<nlohmann::json> media_engine_download_status(std::shared_ptr<EngineState> state);

// Starts the engine and asks it to download a model: "allow" is the file patterns of the first
// catalogue entry whose repo is `model` (null when none is, so the engine takes its own). Throws
// the start's text unchanged, the HTTP client's text, the engine's own "error" text (another
// download running), or "the engine refused the download".
boost::asio::awaitable<void> request_media_engine_download(std::shared_ptr<EngineState> state, BlockingPool& blocking,
                                                           std::string kind, std::string model);

// Makes one picture ("image"), clip ("video") or track ("music", and any other kind) with the model
// the media settings choose for the kind, and returns exactly one file. `params` is the request's
// JSON object (the tool's arguments; "images" the input picture paths); the node's "model", "out",
// "allow" and "fp16_variant" always replace members of the same name, and for music "prompt" is made
// from "tags" and "lyrics". Throws the texts of the local engine for the person: no model chosen, a
// chosen model no longer in the list, "(not-installed:engine)", not downloaded yet, the time limit,
// an engine that could not be reached or stopped, the engine's own "error", or "the engine reported
// success but wrote no file". The engine's output file is removed once the answer is in.
boost::asio::awaitable<std::vector<MediaFile>> make_media_locally(std::shared_ptr<EngineState> state,
                                                                  BlockingPool& blocking, nlohmann::json params,
                                                                  std::string kind);

// The request body of a job: `params` with the node's members over them, and for "music" the
// "prompt" of "tags" and "lyrics".
nlohmann::json media_job_body(const nlohmann::json& params, std::string_view kind, std::string_view repo,
                              std::string_view out, const std::vector<std::string>& allow, bool fp16_variant);

// "picture" for "image", "clip" for "video", "track" for anything else.
std::string_view media_kind_word(std::string_view kind);

// The text of a job request that got no answer. `error` is the HTTP client's text; `engine` the
// runner's state after it. A time-out names the limit in whole minutes; an engine that still runs
// "could not be reached" (with the innermost cause); one that ended "stopped", with its four newest
// non-blank log lines, newest first (or "nothing").
std::string media_engine_failure_text(std::string_view kind, uint64_t limit_secs, std::string_view error,
                                      const RunnerStatus& engine);

// The engine's own error text in a person's words, for the texts a person cannot act on: a Python
// package the engine lacks ("No module named 'x'") says which and how to install the engine again;
// a download that could not reach its server ("<urlopen error ...>", a name that does not resolve)
// says so and asks for the connection to be checked. Any other text comes back unchanged.
std::string engine_error_words(std::string_view error);

}  // namespace corvane
