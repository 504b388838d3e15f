// Stopping blocking work at a chosen point without a clock: the work runs on a thread of its own
// until it opens a FIFO for reading, where it waits for a writer; what the test does meanwhile is
// done then, and the work goes on reading an empty file that is gone once read.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

namespace corvane::test {

inline void make_fifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

// Runs `work` until it opens the FIFO at `fifo` (which may have been moved there since it was made),
// then runs `meanwhile`, removes the FIFO and lets the work go on; waits for the work's end and
// rethrows its failure. False, with `meanwhile` not run, when the work ended without opening it.
inline bool run_paused_at_fifo(const std::filesystem::path& fifo, std::function<void()> work,
                               const std::function<void()>& meanwhile) {
    std::future<void> done = std::async(std::launch::async, std::move(work));
    int fd = -1;
    // Refused (ENXIO) until a reader has the FIFO open.
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            done.get();
            return false;
        }
        std::this_thread::yield();
    }
    try {
        meanwhile();
    } catch (...) {
        // The work is let go before the failure is told, or it would wait for a writer for ever.
        std::filesystem::remove(fifo);
        ::close(fd);
        done.wait();
        throw;
    }
    std::filesystem::remove(fifo);  // a later look at the folder does not open it again
    ::close(fd);
    done.get();
    return true;
}

}  // namespace corvane::test
