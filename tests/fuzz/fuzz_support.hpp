// What the fuzz targets share: the entry point that takes an input apart, and failing loudly on a
// broken property. Included once by each target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "support/run_async.hpp"

namespace corvane::fuzz {

// A property that must hold for every input failed: report it and stop, so the fuzzer keeps the input.
[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// One input of a target: its first byte picks what is checked and how, the rest is what is read.
// Each target defines it; the entry point below hands every input to it.
void one_input(uint8_t choice, std::string_view rest);

using test::run_async;

// A folder of this process's own in memory or the temporary folder, made at first use and removed with
// everything in it when the process ends.
inline const std::filesystem::path& scratch_path() {
    struct Scratch {
        // In memory where there is such a folder: flushing files to disk there costs nothing.
        std::filesystem::path path = (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                                  : std::filesystem::temp_directory_path()) /
                                     ("corvane-fuzz-" + std::to_string(::getpid()));
        Scratch() { std::filesystem::create_directories(path); }
        ~Scratch() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    corvane::fuzz::one_input(static_cast<uint8_t>(input.front()), input.substr(1));
    return 0;
}
