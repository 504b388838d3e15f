// The storage overview over a large account: 100,000 files in 5,000 folders.
//
//   BM_StorageOverview   GET /api/storage on a running node, warm (the folders in the system's cache):
//                        p50_ms under 400; meanwhile another connection asks GET /api/changes without
//                        pause, and changes_p99_ms (its 99th-percentile round trip) stays under 5
//
// Sizes: CORVANE_BENCH_STORAGE_FOLDERS (5000) and CORVANE_BENCH_STORAGE_FILES (100000).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "keep_alive_client.hpp"
#include "route_latency.hpp"
#include "core/common/files.hpp"
#include "core/state/state.hpp"

namespace corvane {
namespace {

constexpr int kRequests = 20;
constexpr int kWarmUp = 2;

// GET /api/changes on a connection of its own, one request after the other, until `stop`.
std::vector<double> ask_changes(uint16_t port, const std::atomic<bool>& stop, std::atomic<int>& failures) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket = bench::loopback_connection(io, port);
    const std::string request = "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<double> latencies;
    while (!stop.load()) {
        asio::co_spawn(io, bench::keep_alive_client(socket, request, 50, failures, &latencies), asio::detached);
        io.run();
        io.restart();
    }
    return latencies;
}

void BM_StorageOverview(benchmark::State& state) {
    const AppPaths paths = bench::keyed_data_folder(bench::scratch_folder("corvane-storage-bench"));
    const int64_t folders = bench::env_size("CORVANE_BENCH_STORAGE_FOLDERS", 5000);
    const int64_t files = bench::env_size("CORVANE_BENCH_STORAGE_FILES", 100000);
    for (int64_t i = 0; i < files; ++i) {
        const fs::path folder = paths.account_dir / "sessions" / ("chat-" + std::to_string(i % folders));
        if (i < folders) create_dirs(folder);
        write_file(folder / ("file-" + std::to_string(i) + ".txt"), "x");
    }
    std::atomic<int> failures{0};
    std::vector<double> changes;
    {
        NodeProcess node(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
        std::atomic<bool> stop{false};
        std::thread asker([&] { changes = ask_changes(node.port(), stop, failures); });
        bench::measure_route(state, node.port(), "/api/storage", {}, kRequests, kWarmUp);
        stop.store(true);
        asker.join();
    }
    if (failures) state.SkipWithError("a change stamp request failed");
    state.counters["changes_p99_ms"] = bench::percentile(changes, 0.99) / 1000.0;
    state.counters["changes_asked"] = static_cast<double>(changes.size());
    remove_all_quietly(paths.data_dir);
}
BENCHMARK(BM_StorageOverview)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
