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
#include <cstdint>
#include <string>
#include <string_view>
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

// ---- the package indexes ---------------------------------------------------------------------------

// The version of the newest Node.js LTS release in the release index (dist/index.json, newest
// first): the "version" text of the first entry whose "lts" is a text (the release line's name);
// nothing when that entry has no version text, or the index is not a JSON list or lists no LTS.
std::optional<std::string> newest_node_lts(std::string_view index);

// The checksum SHASUMS256.txt publishes for the archive: the first word of the first line (invalid
// UTF-8 replaced, a final "\r" cut) that ends with the archive's name; nothing when no line does.
std::optional<std::string> published_node_sha256(std::string_view sums, std::string_view archive_name);

// The uv wheel for this computer in the package index's answer for uv (GET /pypi/uv/json).
struct UvWheel {
    std::string version;    // info.version
    std::string file_name;  // the first file of that release named like "*manylinux_2_17_x86_64*.whl"
    std::string url;        // its "url", "" when none
    std::string sha256;     // its digests.sha256, never empty
    uint64_t size = 0;      // its "size", 0 when it is not a whole number
};
// Throws Error(json_decode_error_text(...)) for an answer that is not JSON, "no build of uv for this
// computer on PyPI" when the release of info.version has no such file, and "no checksum published
// for <file name>" when that file has no digests.sha256 text.
UvWheel uv_wheel_of(std::string_view index);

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
