// The local-model state: the one process-wide record that the provider "local", the model runner,
// the installs of models, picture parts and the runner build, and the local-model answers share.
//
// It is made once per process, when the engine is first loaded, and handed from engine state to
// engine state. Locks: the current-model record, the update address, the remembered working
// settings, the no-tools set and the runtime check's last failure each sit behind their own short-held mutex, taken only to read or
// replace a value and never across a wait; no two of them are ever held together. The runner start
// lock and the runtime install lock are coroutine locks that may be held across waits; when both
// are taken, the runner start lock is always taken first.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/common/async_shared.hpp"
#include "core/config/paths.hpp"
#include "core/local/hardware.hpp"
#include "core/local/model_meta.hpp"
#include "core/runtime/downloads.hpp"

namespace corvane {

class BlockingPool;
struct RunnerTable;       // the process's supervised runner processes
struct ModelRunnerHost;   // the runner table's and the runner install's operations (local/runner.hpp)

// The port the model runner listens on unless MG_RUNNER_PORT names another.
inline constexpr uint16_t kModelRunnerPort = 7791;

// The default base address of the update manifest (the product's web address).
inline constexpr const char* kDefaultWebAddress = "https://corvane.app";

// The settings a model runner was started with: a context size and the layers put on the graphics
// card (none: the runner fits them itself; 0: the processor only).
struct RunnerSettings {
    uint32_t context = 0;
    std::optional<uint32_t> layers;
    bool operator==(const RunnerSettings&) const = default;
};

// What the running model runner was started for.
struct CurrentModel {
    std::string file;
    std::optional<fs::path> template_override;
    bool operator==(const CurrentModel&) const = default;
};

struct LocalModelState {
    AppPaths paths;
    fs::path data_dir;                     // a copy of paths.data_dir: runtime/ and models/ lie in it
    std::shared_ptr<RunnerTable> runners;  // the node's runner table
    std::shared_ptr<DownloadRegistry> downloads;  // the node's download registry
    // How the model runner is started, watched, stopped and installed; set once, before the first
    // chat. Without it a local model cannot run.
    std::shared_ptr<const ModelRunnerHost> runner_host;
    uint16_t runner_port = kModelRunnerPort;
    // How often, and how many times, a starting model runner is asked whether it is ready (ten
    // minutes in all); tests shorten them.
    std::chrono::milliseconds runner_poll_interval{500};
    int runner_polls = 1200;
    // The longest wait for one model-hub answer (a search, a repository's file listing or tree),
    // body included; tests shorten it.
    std::chrono::milliseconds hub_answer_limit{30'000};
    // The rhythm of the model, picture-part and runner-build downloads; tests shorten it.
    DownloadTimings download_timings;
    HardwareProbe hardware;  // the graphics card, detected once
    mutable ModelMetaCache meta_cache;  // the sidecars read by the overview and the model list (thread-safe)
    // The workers of the local models' own file and process work (sidecars, headers, listings). The
    // state outlives every node and engine, so it keeps a small pool of its own.
    std::shared_ptr<BlockingPool> blocking;

    // Held by start_local_runner for its whole run, so that runner starts come one after another.
    AsyncRwLock runner_start_lock;
    // Held while the runner build is compared and installed.
    AsyncRwLock runtime_install_lock;

    std::optional<CurrentModel> current_model() const;
    void set_current_model(std::optional<CurrentModel> model);
    // Clears the record when it names `file`; true when it did.
    bool release_current_model(const std::string& file);

    std::string update_address() const;
    void set_update_address(std::string address);

    std::optional<RunnerSettings> working_settings(const std::string& file) const;
    void remember_working_settings(const std::string& file, RunnerSettings settings);
    void forget_working_settings();  // after a runner install

    // Model files whose chat template refused a request: they get no tools until the process ends.
    bool in_no_tools_set(const std::string& file) const;
    void add_to_no_tools_set(const std::string& file);

    // Why the background check of the runner build last failed ("" after one that worked), for the
    // local models page.
    std::string runtime_failure() const;
    void set_runtime_failure(std::string text);

    // "http://127.0.0.1:<port>"
    std::string runner_address() const;

private:
    mutable std::mutex current_mutex_;
    std::optional<CurrentModel> current_;
    mutable std::mutex update_mutex_;
    std::string update_address_ = kDefaultWebAddress;
    mutable std::mutex working_mutex_;
    std::map<std::string, RunnerSettings> working_;
    mutable std::mutex no_tools_mutex_;
    std::set<std::string> no_tools_;
    mutable std::mutex failure_mutex_;
    std::string runtime_failure_;
};

// The shared state for these folders and runner table: no current model, free locks, no remembered
// settings, the update address from MG_UPDATE_URL (else the product's web address) and the runner
// port from MG_RUNNER_PORT (else 7791).
std::shared_ptr<LocalModelState> new_model_runner_state(const AppPaths& paths, std::shared_ptr<RunnerTable> runners);

}  // namespace corvane
