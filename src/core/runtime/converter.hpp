// The model converter: llama.cpp's convert_hf_to_gguf.py with its folders conversion/ and gguf-py/,
// taken from the source archive of the very build the installed model runner is, and placed beside
// the runner in runtime/llama.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/common/blocking.hpp"

#include "core/runtime/downloads.hpp"
#include "core/runtime/progress.hpp"

namespace corvane {

namespace fs = std::filesystem;

// Checks a source archive the person picked ("b1234.tar.gz", "llama.cpp-b1234.tar.gz") against the
// installed runner's build and installs it; answers the script's path.
boost::asio::awaitable<fs::path> load_converter_from_file(fs::path data_dir, fs::path picked, BlockingPool& blocking);

// Downloads the source archive of `build` to runtime/convert.part, checks it against the trusted
// checksum (a pin, a signed manifest or the release listing's digest of "<build>.tar.gz"; nothing is
// downloaded without one) and installs the converter from it.
boost::asio::awaitable<void> download_converter(std::shared_ptr<DownloadRegistry> downloads, fs::path data_dir,
                                                std::string update_address, std::string build,
                                                ProgressSender progress, BlockingPool& blocking,
                                                DownloadTimings timings = {});

}  // namespace corvane
