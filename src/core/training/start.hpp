// Starting a training job: the request is checked, the model runner and the model converter are
// installed when missing (awaited, so a first start takes as long as those downloads), the starting
// point is chosen, the job's folder and first record are made, and the training script runs as the
// runner "train-<slug>" under the engine's Python, followed by a task of its own.
//
// What holds: a start that fails before the job's folder is made leaves no job behind; a start
// never removes or replaces the folder of a job whose runner still runs; nothing is downloaded
// without a trusted checksum (the converter goes through download_converter); every program runs
// from an argument list, never a shell.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/config/records.hpp"
#include "core/local/model_meta.hpp"
#include "core/runtime/downloads.hpp"
#include "core/training/jobs.hpp"

namespace corvane {

struct EngineState;
class BlockingPool;

// Where a start runs what outlives it.
struct TrainingRun {
    std::shared_ptr<BlockingPool> blocking;
    boost::asio::any_io_executor executor;  // the follower's
    std::chrono::milliseconds follow_every{2000};
};

// The checks, installs, folder, first record, runner and follower of one job; gives the first
// record. Throws Error with the failing step's text ("Give the result a name ...", "the job <slug>
// is still running; stop it first", "there is already a model called <slug>; pick another name",
// "the starting model is not installed", "that lesson book does not exist", "engine-missing",
// "Setting up the model runner failed: ...", the converter's, the folder's, the record's or the
// runner's).
boost::asio::awaitable<Job> start_training(std::shared_ptr<EngineState> state, TrainRequest request, TrainingRun run);

// Where the converter comes from when it is not in place.
struct ConverterSource {
    std::shared_ptr<DownloadRegistry> downloads;
    std::string update_address;
    DownloadTimings timings;
};

// The converter script's path: in place when runtime/llama holds convert_hf_to_gguf.py with its
// conversion/ and gguf-py/ folders; otherwise the source archive of the runner's build (the first
// word of runtime/llama/VERSION, "b11669" without one) is downloaded, checked and unpacked first.
boost::asio::awaitable<std::filesystem::path> ensure_converter(std::filesystem::path data_dir, ConverterSource source,
                                                               BlockingPool& blocking);

// The starting point: the full-precision folder the model's origin kept (when it holds a
// config.json), else its hub repository, else the model file itself. A trained model whose folder
// is gone starts from its own file: the repository it carries is its base's, without its training.
// Blocking.
std::string starting_point(const AppPaths& paths, const std::string& start_file, const Origin& origin);

// A number as the command line takes it: a plain decimal without exponent, the shortest text that
// reads back as the same number (3 for 3.0, 0.0002 for 0.0002).
std::string plain_decimal(double value);

// The files a job's command names.
struct TrainingFiles {
    std::filesystem::path script;     // <data folder>/scripts/cvn-train.py
    std::string start;                // the starting point
    std::filesystem::path book;       // the lesson book
    std::filesystem::path out;        // the job's folder
    std::filesystem::path final_file; // <models>/<slug>.gguf
    std::filesystem::path converter;
    std::filesystem::path quantize;
    std::filesystem::path hf_cache;   // <account folder>/hf-cache
};

// The script's command line after the program (the engine's Python), in its fixed order; the
// request's options only when given (a quantisation only when not empty).
std::vector<std::string> training_arguments(const TrainingFiles& files, const TrainRequest& request);

}  // namespace corvane
