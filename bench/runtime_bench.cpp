// Downloads and checksums of the managed runtimes, against a stand-in release server on 127.0.0.1:
//   ResumableDownload: resumable_download of one large file (2 GiB unless CVN_BENCH_BYTES says
//     otherwise) into a partial file in the bench folder (CVN_BENCH_DIR, else the system's temporary
//     folder);
//   PlainCurl: the same body fetched by a bare libcurl transfer written to a file on the same disk,
//     the yardstick the download is held to (at least 90 % of its rate);
//   FileSha256: file_sha256_hex of a file of that size, read from the page cache;
//   RunnerStartStatusStop: start_runner, runner_status and stop_runner of a short-lived program;
//   RunnerLogPush: 1,000,000 lines into a runner's log ring;
//   RunnerOutputLines: a runner printing 1,000,000 lines, until its last line is in the log.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/runtime/archives.hpp"
#include "core/runtime/downloads.hpp"
#include "core/runtime/runner_table.hpp"
#include "loopback_server.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;
namespace fs = std::filesystem;

uint64_t body_size() {
    const char* v = std::getenv("CVN_BENCH_BYTES");
    return v ? std::strtoull(v, nullptr, 10) : (uint64_t{2} << 30);
}

fs::path bench_dir() {
    const char* v = std::getenv("CVN_BENCH_DIR");
    return v ? fs::path(v) : fs::temp_directory_path();
}

// Answers every GET with 200 and `size` bytes of a repeating pattern.
class ReleaseStandIn {
public:
    explicit ReleaseStandIn(uint64_t size) : size_(size), pattern_(4 << 20, '\0') {
        for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>(i * 131 + (i >> 12));
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/file.bin", server_.port()); }

private:
    void serve(int c) {
        std::string buf;
        char tmp[4096];
        while (buf.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            buf.append(tmp, static_cast<size_t>(n));
        }
        std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size_);
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        uint64_t left = size_;
        while (left > 0 && !server_.stopping()) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, pattern_.size()));
            ssize_t w = ::send(c, pattern_.data(), n, MSG_NOSIGNAL);
            if (w <= 0) break;
            left -= static_cast<uint64_t>(w);
        }
        ::close(c);
    }

    uint64_t size_;
    std::string pattern_;
    LoopbackServer server_{[this](int c) { serve(c); }};  // last: it stops first
};

void BM_ResumableDownload(benchmark::State& state) {
    const uint64_t size = body_size();
    ReleaseStandIn server(size);
    auto registry = std::make_shared<DownloadRegistry>();
    BlockingPool blocking;
    fs::path part = bench_dir() / "cvn-bench-download.part";
    for (auto _ : state) {
        fs::remove(part);
        asio::io_context io;
        DownloadJob job{server.url(), part, "Downloading the bench file", 0};
        auto done = asio::co_spawn(io, resumable_download(registry, job, ProgressSender(), blocking), asio::use_future);
        io.run();
        done.get();
        if (fs::file_size(part) != size) state.SkipWithError("short file");
    }
    fs::remove(part);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ResumableDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t write_to_fd(char* data, size_t size, size_t count, void* user) {
    int fd = *static_cast<int*>(user);
    size_t total = size * count, done = 0;
    while (done < total) {
        ssize_t n = ::write(fd, data + done, total - done);
        if (n < 0) return 0;
        done += static_cast<size_t>(n);
    }
    return total;
}

// state.range(0): libcurl's receive buffer in KiB (0: its default of 16 KiB).
void BM_PlainCurl(benchmark::State& state) {
    const uint64_t size = body_size();
    ReleaseStandIn server(size);
    fs::path file = bench_dir() / "cvn-bench-curl.part";
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CURL* easy = curl_easy_init();
        std::string url = server.url();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_to_fd);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
        if (state.range(0) > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(state.range(0) * 1024));
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
        curl_easy_cleanup(easy);
        ::close(fd);
    }
    fs::remove(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PlainCurl)->Arg(0)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FileSha256(benchmark::State& state) {
    const uint64_t size = body_size();
    fs::path file = bench_dir() / "cvn-bench-sha.bin";
    {
        std::string block(4 << 20, 'x');
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (uint64_t left = size; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
            left -= n;
        }
        ::close(fd);
    }
    file_sha256_hex(file);  // warm the page cache
    for (auto _ : state) benchmark::DoNotOptimize(file_sha256_hex(file));
    fs::remove(file);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An io_context run by a thread of its own, for the runners' output collectors.
struct IoThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
        guard.reset();
        io.stop();
        thread.join();
    }
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(io, std::move(work), asio::use_future).get();
    }
};

void BM_RunnerStartStatusStop(benchmark::State& state) {
    IoThread io;
    auto table = std::make_shared<RunnerTable>();
    RunnerConfig config;
    config.id = "bench";
    config.command = "sleep";
    config.args = {"30"};
    for (auto _ : state) {
        io.run(start_runner(table, config));
        if (!runner_status(*table, "bench").running) state.SkipWithError("not running");
        io.run(stop_runner(table, "bench"));
    }
}
BENCHMARK(BM_RunnerStartStatusStop)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunnerLogPush(benchmark::State& state) {
    RunnerTable table;
    for (auto _ : state)
        for (int i = 0; i < 1'000'000; ++i) runner_log_push(table, "bench", "a line of runner output, 38 bytes long");
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_RunnerLogPush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunnerOutputLines(benchmark::State& state) {
    IoThread io;
    auto table = std::make_shared<RunnerTable>();
    RunnerConfig config;
    config.id = "bench";
    config.command = "seq";
    config.args = {"1000000"};
    for (auto _ : state) {
        io.run(start_runner(table, config));
        for (;;) {
            auto log = runner_status(*table, "bench").log;
            if (!log.empty() && log.back() == "1000000") break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_RunnerOutputLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
