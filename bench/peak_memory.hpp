// The process's resident memory for the benchmarks that measure what a job adds: VmRSS now, and the
// peak since the last reset (VmHWM).
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::bench {

// A "<field> <n> kB" line of /proc/self/status, in kB; 0 when it is not there.
inline int64_t status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtoll(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// Starts the peak (VmHWM) again from the memory resident now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace corvane::bench
