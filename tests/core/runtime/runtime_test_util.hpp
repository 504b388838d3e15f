// Shared pieces of the runtime tests: collecting a job's progress events, quick download timings,
// files written in one line, and archives made by the system's tools.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/common/files.hpp"
#include "core/providers/async_test_util.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/progress.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

// Every event left in the channel, in order, until its senders are gone.
inline boost::asio::awaitable<std::vector<nlohmann::json>> drain_events(ProgressReceiver& receiver) {
    std::vector<nlohmann::json> out;
    while (auto e = co_await receiver.next()) out.push_back(std::move(*e));
    co_return out;
}

// Runs the job with a fresh channel of `room` events and answers (the job's error or "", events).
template <class Job>
std::pair<std::string, std::vector<nlohmann::json>> run_job(Job job, std::size_t room = 1024) {
    auto channel = progress_channel(room);
    std::string error;
    ProgressReceiver receiver = std::move(channel.receiver);
    try {
        run_async(job(std::move(channel.sender)));
    } catch (const Error& e) {
        error = e.what();
    }
    auto events = run_async(drain_events(receiver));
    return {error, events};
}

inline DownloadTimings quick_timings() {
    DownloadTimings t;
    t.report_every = std::chrono::milliseconds(0);
    t.chunk_wait = std::chrono::milliseconds(400);
    t.retry_step = std::chrono::milliseconds(5);
    return t;
}

// A body of `n` bytes that differ from place to place, so a misplaced byte shows.
inline std::string pattern_bytes(size_t n, unsigned seed = 7) {
    std::string out(n, '\0');
    uint32_t x = seed;
    for (auto& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Runs a shell command line made by the test itself; fails the test when it fails.
inline void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace corvane::testing
