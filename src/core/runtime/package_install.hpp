// One command of uv (a Python fetch, an environment, a package install) run as a child process and
// made visible while it runs: an entry "install:<label>" in the download registry, a status line per
// line uv writes to its error stream, and once a second an estimate of the bytes fetched, worked out
// from the package sizes uv announces and the bytes the computer received meanwhile.
//
// Neither output pipe is ever left unread, and progress is offered, never waited for, so a slow
// reader of the job's stream never holds up uv.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/downloads.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct PackageInstallOptions {
    std::chrono::milliseconds tick{1000};     // how often the estimate is reported
    fs::path proc_net_dev = "/proc/net/dev";  // the network counter
};

// Runs `program args...` in `cwd` with UV_NO_PROGRESS=1 and PIP_DISABLE_PIP_VERSION_CHECK=1 added,
// and completes when it has exited and both its outputs were read to their end. Throws Error
// "could not start <program>: <system error>" (nothing registered), or "<label> install failed:\n"
// followed by the last 40 lines uv wrote to its error stream (the registry entry then "failed").
boost::asio::awaitable<void> run_package_install(std::shared_ptr<DownloadRegistry> registry, std::string label,
                                                 fs::path program, std::vector<std::string> args, fs::path cwd,
                                                 ProgressSender progress, PackageInstallOptions options);

}  // namespace corvane
