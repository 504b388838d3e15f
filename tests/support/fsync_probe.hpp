// Which files and folders the code under test flushes to disk. The test program carries its own
// fsync (fsync_probe.cpp), which takes the place of the C library's: it flushes through the system
// call as the library would and, while a probe lives, notes the path of every descriptor flushed.
#pragma once
#include <filesystem>
#include <vector>

namespace corvane::test {

class FsyncProbe {
public:
    FsyncProbe();
    ~FsyncProbe();
    FsyncProbe(const FsyncProbe&) = delete;
    FsyncProbe& operator=(const FsyncProbe&) = delete;

    // The paths flushed since the probe was made, in order.
    std::vector<std::filesystem::path> flushed() const;
};

}  // namespace corvane::test
