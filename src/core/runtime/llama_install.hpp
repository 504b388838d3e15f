// The model runner build: llama.cpp's llama-server for Linux x86-64 with the Vulkan back end,
// downloaded as a release archive into runtime/llama.part, checked, unpacked and put in place as
// runtime/llama with a VERSION file ("b11669 vulkan") written last.
//
// What holds:
//  - A downloaded archive is unpacked only after its SHA-256 equals a trusted value (release_sources);
//    without one nothing is downloaded. A mismatch deletes llama.part.
//  - runtime/llama is replaced only by a build that unpacked and passed its checks, and only under
//    the runner start lock and then the runtime install lock, after a fresh look at whether the model
//    runner runs: a chat never starts a build the swap deletes. The download itself runs under the
//    install lock alone, so chats are not held up while it runs.
//  - llama.part stays after a failure or a pause (the next install resumes it) and goes after success.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/common/async_shared.hpp"
#include "core/common/blocking.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/progress.hpp"
#include "core/runtime/release_sources.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct RunnerTable;

// The model runner's id in the runner table.
inline constexpr const char* kLocalRunnerId = "local-runtime";

// What the runner installs use of the local-model state, which owns the locks and the records.
struct ModelRuntimeHost {
    fs::path data_dir;
    std::shared_ptr<RunnerTable> runners;
    std::shared_ptr<DownloadRegistry> downloads;
    AsyncRwLock* runner_start_lock = nullptr;     // always taken before the install lock
    AsyncRwLock* runtime_install_lock = nullptr;
    std::string update_address;
    // Called when a reinstall stops (true) or finds stopped (false) the model runner: the state
    // forgets its current model when it was stopped, and every remembered runner setting.
    std::function<void(bool runner_stopped)> forget_runner;
    std::shared_ptr<BlockingPool> blocking;  // file work
    std::shared_ptr<const void> owner;  // keeps the owner of the locks alive
    DownloadTimings timings;
};

// Unpacks a runner archive as runtime/llama: the archive's root is the unpack folder when it holds
// llama-server, else its first folder. With `check_runs`, llama-server must run "--version" first
// ("That runner does not start on this computer ..."). Sends "Unpacking…" and, once VERSION
// ("<build> <flavour>") is written, {"done": true, "status": "Text model runtime ready"}. The
// replacement takes the runner start lock, then the install lock, when `host` has them (neither
// may be held by the caller).
boost::asio::awaitable<void> unpack_llama_runtime(ModelRuntimeHost host, fs::path archive, std::string build,
                                                  std::string flavour, bool check_runs, ProgressSender progress);

// What an install does when it finds the model runner running at the replacement.
enum class WhenRunning {
    leave,  // the running runner is left alone and its build stays (the node's own checks)
    stop,   // the runner is stopped and forgotten first (the person asked for a reinstall)
};

// Downloads, checks and installs the build `release` names ("Downloading the text model runtime
// (<build>)", the download's events, "Unpacking…", "Text model runtime ready"). The caller holds
// neither lock, unless `start_lock_held` says it holds the runner start lock (the runner start).
boost::asio::awaitable<void> install_llama_runtime(ModelRuntimeHost host, UpdateManifest release,
                                                   ProgressSender progress, WhenRunning when_running,
                                                   bool start_lock_held = false);

// Makes sure the build named by the update manifest is installed: nothing when it is; nothing when
// the runner runs; nothing when the manifest cannot be read and some build is installed. Events are
// discarded. Throws the install's error.
boost::asio::awaitable<void> ensure_model_runtime(ModelRuntimeHost host, bool start_lock_held = false);

// The install the person asks for: the manifest's build, the runner stopped, every remembered
// runner setting forgotten, then install_llama_runtime. Throws its error.
boost::asio::awaitable<void> install_model_runner(ModelRuntimeHost host, ProgressSender progress);

// The background job of POST /api/local/runtime/install: install_model_runner, then {"error": text}
// on failure.
boost::asio::awaitable<void> install_model_runner_job(ModelRuntimeHost host, ProgressSender progress);

}  // namespace corvane
