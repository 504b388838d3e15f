#include "support/fsync_probe.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

namespace corvane::test {
namespace {

std::mutex probe_mutex;
std::optional<std::vector<std::filesystem::path>> noted;  // guarded by probe_mutex; set while a probe lives

void note(int fd) {
    std::lock_guard lock(probe_mutex);
    if (!noted) return;
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    noted->push_back(ec ? std::filesystem::path("?") : path);
}

}  // namespace

FsyncProbe::FsyncProbe() {
    std::lock_guard lock(probe_mutex);
    noted.emplace();
}

FsyncProbe::~FsyncProbe() {
    std::lock_guard lock(probe_mutex);
    noted.reset();
}

std::vector<std::filesystem::path> FsyncProbe::flushed() const {
    std::lock_guard lock(probe_mutex);
    return *noted;
}

}  // namespace corvane::test

// Takes the place of the C library's fsync for the whole test program.
extern "C" int fsync(int fd) {
    corvane::test::note(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
