// Running a helper program to its end for the local models (the model runner's device list,
// nvidia-smi, the chat-template renderer): a thin layer over the process module, and the type
// through which tests put programs of their own in its place.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

// What a finished program left: its output streams and whether it exited with status 0.
struct ProgramOutput {
    std::string out;
    std::string err;
    bool success = false;
};

// Runs a program (argument list, the program first) in a working folder (empty: the current one)
// with its input closed and its output captured, killing it after `limit`. Nothing when it cannot
// be started.
using ProgramCall = std::function<std::optional<ProgramOutput>(const std::vector<std::string>& argv,
                                                                  const fs::path& cwd,
                                                                  std::chrono::milliseconds limit)>;

// What run_program_to_end does besides the above.
struct ProgramLimits {
    std::string input;      // written to the program's standard input, then closed; empty: none
    size_t max_output = 0;  // bytes kept of each output stream; 0: the process module's default
};

// The process module's run-to-end with the layer above. Blocking.
std::optional<ProgramOutput> run_program_to_end(const std::vector<std::string>& argv, const fs::path& cwd,
                                                std::chrono::milliseconds limit, const ProgramLimits& extra = {});

}  // namespace corvane
