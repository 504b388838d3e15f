// The managed runtimes besides the model runner: Node.js and uv for tool servers, and the install job
// of POST /api/runtime/install that picks a component ("llama", "node", "uv", "engine") and runs its
// installer. Node.js comes from the Node.js release downloads and is checked against the published
// SHA-256; uv comes from the Python package index as a wheel and is installed only when the index
// publishes its SHA-256 and the download matches it.
//
// An installed Node.js folder is replaced by one rename, only after the new one unpacked and ran
// "--version"; uv's two programs are each written beside their place and renamed over it. Installs
// of one component never overlap: each holds that component's lock while it writes its work files.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/async_shared.hpp"
#include "core/common/blocking.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/llama_install.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

namespace fs = std::filesystem;

// One lock per component install of the process.
struct ComponentInstallLocks {
    AsyncRwLock node;
    AsyncRwLock uv;
    AsyncRwLock engine;
};

// What the runtime install jobs use of the node.
struct RuntimeJobs {
    fs::path data_dir;
    std::shared_ptr<DownloadRegistry> downloads;
    std::shared_ptr<ComponentInstallLocks> locks;
    std::shared_ptr<BlockingPool> blocking;  // file work
    ModelRuntimeHost model_runtime;          // for the component "llama"
    std::function<bool()> has_nvidia_gpu;    // blocking: run on the blocking pool
    DownloadTimings timings;
};

// The body of POST /api/runtime/install.
struct RuntimeInstall {
    std::string component;
    std::vector<std::string> parts;
    bool upgrade = false;
    bool operator==(const RuntimeInstall&) const = default;
};

// Unpacks a Node.js release archive as runtime/node (its first entry is the release folder, whose
// bin/node must run "--version"), writes VERSION and sends {"done": true, "status": "Node.js ready"}.
boost::asio::awaitable<void> unpack_node(RuntimeJobs jobs, fs::path archive, std::string version,
                                         ProgressSender progress);

// Installs uv from its release archive "uv-x86_64-unknown-linux-gnu.tar.gz" or a uv wheel for this
// computer, then sends {"done": true, "status": "Python runner ready"}.
boost::asio::awaitable<void> unpack_uv(RuntimeJobs jobs, fs::path archive, ProgressSender progress);

// The newest Node.js LTS release (else v22.21.1), downloaded to runtime/node.part and checked.
boost::asio::awaitable<void> install_node(RuntimeJobs jobs, ProgressSender progress);
// The newest uv wheel for this computer from the package index, downloaded to runtime/uv.part.
boost::asio::awaitable<void> install_uv(RuntimeJobs jobs, ProgressSender progress);

// uv when missing (from the folder's uv package, or downloaded), then the engine's set-up with the
// marker runtime/engine.installing, then {"done": true, "status": "Engine ready"}.
boost::asio::awaitable<void> install_engine(RuntimeJobs jobs, std::optional<fs::path> folder,
                                            std::vector<std::string> parts, bool nvidia, bool upgrade,
                                            ProgressSender progress);

// Whether the computer has an NVIDIA graphics driver (the probe runs on the blocking pool; no probe:
// false).
boost::asio::awaitable<bool> probe_nvidia(const RuntimeJobs& jobs);

// The job of POST /api/runtime/install: the component's installer, then {"error": text} when it
// failed ("unknown component" for any other name).
boost::asio::awaitable<void> install_runtime_component(RuntimeInstall request, RuntimeJobs jobs,
                                                       ProgressSender progress);

}  // namespace corvane
