// The engine: the node's own Python environment in runtime/engine, used by the media and voice
// engine, speech and training. Its packages come in parts ("base", "media", "hearing", "speaking",
// "training") installed through uv one by one as they are asked for; PARTS lists the installed
// parts (rewritten after each one), VERSION holds what the torch check printed and RECIPE the recipe
// number, written last.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"

#include "core/runtime/downloads.hpp"
#include "core/runtime/package_install.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

namespace fs = std::filesystem;

struct EngineSetup {
    std::vector<std::string> parts;  // asked for, in order
    std::optional<fs::path> folder;  // the person's folder of wheel files (and a standalone Python)
    bool upgrade = false;            // bring installed parts up to date
    bool nvidia = false;             // an NVIDIA driver answers
};

// Creates the environment when missing and installs the parts asked for (with "base" first), then
// runs the torch check and writes VERSION and RECIPE ("2"). Throws the first failing install's error.
boost::asio::awaitable<void> setup_engine(fs::path data_dir, std::shared_ptr<DownloadRegistry> downloads,
                                          EngineSetup setup, ProgressSender progress, BlockingPool& blocking,
                                          PackageInstallOptions install_options);
// The same with the program's own install rhythm. (No default argument: g++ 12 destroys a defaulted
// argument of a coroutine twice.)
boost::asio::awaitable<void> setup_engine(fs::path data_dir, std::shared_ptr<DownloadRegistry> downloads,
                                          EngineSetup setup, ProgressSender progress, BlockingPool& blocking);

// Unpacks the folder's standalone CPython 3.12 for this computer into runtime/python and answers
// runtime/python/python/bin/python3.12. Throws "That folder has no Python for this computer (...)."
// or "Python was not in <archive>".
boost::asio::awaitable<fs::path> engine_python_from_folder(fs::path data_dir, fs::path folder, BlockingPool& blocking);

}  // namespace corvane
