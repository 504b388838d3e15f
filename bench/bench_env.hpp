// Sizes a benchmark run takes from the environment, for a quick run on a smaller data set.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace corvane::bench {

// The whole number in the environment variable `name` (at least 1), or `fallback` when it is unset or
// empty.
inline int64_t env_size(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::max<int64_t>(1, std::strtoll(text, nullptr, 10));
}

}  // namespace corvane::bench
