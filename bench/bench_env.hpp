// What a benchmark run takes from its surroundings: sizes from the environment, for a quick run on a
// smaller data set, and scratch folders.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::bench {

// The whole number in the environment variable `name` (at least 1), or `fallback` when it is unset or
// empty.
inline int64_t env_size(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::max<int64_t>(1, std::strtoll(text, nullptr, 10));
}

// A new empty folder "<base>/<prefix>-XXXXXX"; `base` is the system's temporary folder unless named.
inline std::string scratch_folder(const std::string& prefix, std::string base = {}) {
    if (base.empty()) base = std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base);
    return pattern;
}

}  // namespace corvane::bench
