/*
 * Runs a package installer as a child process and reports its progress until it ends. Four
 * coroutines work side by side: one reads the error stream, one empties standard output, one waits
 * for the exit, and a ticker publishes estimates. The first two and the ticker meet in
 * InstallWatch, where the reader feeds the tracker and the ticker reads it. The exit status then
 * decides whether the registry entry is removed or marked failed with the last error lines thrown.
 */
#include "core/runtime/package_install.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/error.hpp"
#include "core/common/first_of.hpp"
#include "core/common/process.hpp"
#include "core/common/text.hpp"
#include "core/runtime/archives.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr size_t kTailLines = 40;
constexpr size_t kStatusChars = 110;

// What the error-stream reader and the ticker share.
struct InstallWatch {
    // Each lock covers a short block with no co_await in it, so no coroutine is suspended while
    // holding one.
    std::mutex tail_mutex;  // guards `tail`; never held with estimate_mutex
    std::deque<std::string> tail;
    std::mutex estimate_mutex;  // guards `estimate`
    PackageDownloadTracker estimate;
};

asio::awaitable<void> read_error_stream(std::shared_ptr<ChildProcess> child, std::shared_ptr<InstallWatch> watch,
                                        std::string label, ProgressSender progress) {
    try {
        // Ends when read_line gives no further line. Every line that is not blank serves three
        // ends: the tracker's estimate, the tail for a later error, and a status event.
        while (auto raw = co_await child->err().read_line()) {
            std::string line(trim_whitespace(*raw));
            if (line.empty()) continue;
            {
                std::lock_guard lock(watch->estimate_mutex);
                package_tracker_line(watch->estimate, line);
            }
            // Built before the line is moved into the tail, since `line` must not be read after
            // that. Only the status is cut to 110 characters; the tail keeps the full line.
            std::string status = fmt::format("{}: {}", label, utf8_prefix(line, kStatusChars));
            {
                std::lock_guard lock(watch->tail_mutex);
                // Once 45 lines have come in, the first 5 are gone and the last 40 remain.
                watch->tail.push_back(std::move(line));
                while (watch->tail.size() > kTailLines) watch->tail.pop_front();
            }
            progress.offer(nlohmann::json{{"status", std::move(status)}});
        }
    } catch (const std::exception&) {
        // A read error ends the reading (the install's own result tells what happened).
    }
}

// The text is thrown away, but it must be read: a child that fills an unread pipe blocks on its
// next write and would never exit.
asio::awaitable<void> drain_output(std::shared_ptr<ChildProcess> child) {
    try {
        while (!(co_await child->out().read_some()).empty()) {
        }
    } catch (const std::exception&) {
        // the pipe closed or failed: nothing is left to drain
    }
}

// Never throws: the combination below waits for the ticker when one side fails.
asio::awaitable<ExitStatus> wait_child(std::shared_ptr<ChildProcess> child) {
    try {
        co_return co_await child->wait();
    } catch (const std::exception&) {
        co_return ExitStatus{};
    }
}

// Reports the estimate once a tick until it is cancelled.
asio::awaitable<void> tick(std::shared_ptr<InstallWatch> watch, std::shared_ptr<DownloadRegistry> registry,
                           std::string key, std::string label, ProgressSender progress,
                           std::chrono::milliseconds every) {
    // Kept outside the loop because a speed needs samples from earlier ticks.
    SpeedSamples ring;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(every);
        // Cancelling the coroutine makes this wait throw, which is the way out of the endless
        // loop.
        co_await timer.async_wait(asio::use_awaitable);
        PackageProgress now;
        {
            std::lock_guard lock(watch->estimate_mutex);
            // The result is copied under the lock, and the registry and the progress sender are
            // called after it is released, so the reader is not held up by them.
            now = package_tracker_progress(watch->estimate);
        }
        // Without a total there is nothing to estimate, so until then the reader's status lines
        // are the only progress sent.
        if (now.total == 0) continue;
        uint64_t speed = download_speed(ring, now.completed);
        download_registry_progress(*registry, key, now.completed, now.total, speed);
        // Gives "fetching 1 package", "fetching 3 packages" or, at 0, the text for putting them in
        // place.
        std::string status = now.fetching > 0 ? fmt::format("{}: fetching {} package{}", label, now.fetching,
                                                            now.fetching == 1 ? "" : "s")
                                              : fmt::format("{}: putting the packages in place", label);
        progress.offer(nlohmann::json{{"approx", true},
                                      {"completed", now.completed},
                                      {"speed", speed},
                                      {"status", std::move(status)},
                                      {"total", now.total}});
    }
}

}  // namespace

asio::awaitable<void> run_package_install(std::shared_ptr<DownloadRegistry> registry, std::string label,
                                          fs::path program, std::vector<std::string> args, fs::path cwd,
                                          ProgressSender progress, PackageInstallOptions options) {
    ChildOptions child_options;
    child_options.argv.push_back(program.string());
    child_options.argv.insert(child_options.argv.end(), args.begin(), args.end());
    // Keeps progress bars and the pip version notice out of the error stream, whose lines become
    // status texts and the error tail.
    child_options.env = {{"UV_NO_PROGRESS", "1"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}};
    child_options.cwd = cwd;
    child_options.pipe_stdout = true;
    child_options.pipe_stderr = true;
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::start(co_await asio::this_coro::executor, std::move(child_options));
    } catch (const std::exception& e) {
        throw Error(fmt::format("could not start {}: {}", program.string(), e.what()));
    }

    auto watch = std::make_shared<InstallWatch>();
    watch->estimate = package_tracker_new(options.proc_net_dev);
    const std::string key = "install:" + label;
    // Begun only after the child has started, so a program that cannot start leaves no entry
    // behind. The ticker and the ending below must use this same key.
    download_registry_begin(*registry, key, "Installing " + label, "", 0, 0, true);

    // Named before they are combined: g++ 12 may destroy temporaries inside a co_await twice.
    auto reader = read_error_stream(child, watch, label, progress);
    auto drain = drain_output(child);
    auto exited = wait_child(child);
    auto ticker = tick(watch, registry, key, label, progress, options.tick);
    auto output = both_of(std::move(reader), std::move(drain));
    // The work is complete only when the child has exited and both streams have been read to their
    // end, so the last error lines are in the tail before it is used.
    auto work = both_of(std::move(exited), std::move(output));
    // The ticker never finishes by itself, so the work decides when this returns.
    auto outcome = co_await first_of(std::move(work), std::move(ticker));
    // The inner get picks the result of `work`, the outer one its first half, the exit status from
    // wait_child.
    ExitStatus status = std::get<0>(std::get<0>(outcome));

    if (status.code == 0 && status.signal == 0) {
        download_registry_remove(*registry, key);
        co_return;
    }
    download_registry_fail(*registry, key, "the install stopped with an error");
    std::string tail;
    {
        std::lock_guard lock(watch->tail_mutex);
        // Joins the lines oldest first, with a line break between them and none at the end.
        for (size_t i = 0; i < watch->tail.size(); ++i) {
            if (i) tail += '\n';
            tail += watch->tail[i];
        }
    }
    throw Error(fmt::format("{} install failed:\n{}", label, tail));
}

}  // namespace corvane
