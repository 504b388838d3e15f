// The synced files at a large account: 2,000 files of 1 GiB in all under agents, skills and
// sessions (sizes spread from a few KiB to a few MiB, some memory files among them), page cache warm.
//
//   BM_FileIndex        one file_index over the folder: every file read and hashed; counter MB_per_s;
//                       target: at least 700 MB/s
//
// Sizes: CORVANE_BENCH_SYNC_FILES (2000) and CORVANE_BENCH_SYNC_MIB (1024).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "core/common/files.hpp"
#include "core/sync/file_index.hpp"

namespace corvane {
namespace {

struct SyncedFolder {
    fs::path dir;
    uint64_t total = 0;

    SyncedFolder() {
        dir = bench::scratch_folder("corvane-sync-files-bench");
        const int64_t files = bench::env_size("CORVANE_BENCH_SYNC_FILES", 2000);
        const uint64_t bytes = static_cast<uint64_t>(bench::env_size("CORVANE_BENCH_SYNC_MIB", 1024)) << 20;
        const char* roots[] = {"agents", "skills", "sessions"};
        std::mt19937_64 random(7);
        // Sizes drawn around the mean, then scaled so that they add up to `bytes`.
        std::vector<double> weights;
        double sum = 0;
        for (int64_t i = 0; i < files; ++i) {
            weights.push_back(std::exponential_distribution<double>(1.0)(random) + 0.01);
            sum += weights.back();
        }
        std::string block(8 << 20, '\0');
        for (char& c : block) c = static_cast<char>(random());
        for (int64_t i = 0; i < files; ++i) {
            const size_t size = static_cast<size_t>(weights[i] / sum * static_cast<double>(bytes));
            const fs::path folder = dir / roots[i % 3] / ("item-" + std::to_string(i / 20));
            create_dirs(folder);
            const std::string name = i % 97 == 0 ? "memory.md" : "file-" + std::to_string(i) + ".bin";
            if (name == "memory.md") {
                std::string text;
                for (size_t line = 0; text.size() < size; ++line) text += "a remembered fact number " + std::to_string(line) + "\n";
                write_file(folder / name, text);
                total += text.size();
            } else {
                // Each file starts elsewhere in the random block, so no two hash alike.
                const size_t offset = static_cast<size_t>(i * 4099) % 4096;
                const size_t length = std::min(size, block.size() - offset);
                write_file(folder / name, std::string_view(block.data() + offset, length));
                total += length;
            }
        }
        file_index(dir);  // the page cache warm
    }
    ~SyncedFolder() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

SyncedFolder& synced_folder() {
    static SyncedFolder folder;
    return folder;
}

void BM_FileIndex(benchmark::State& state) {
    SyncedFolder& folder = synced_folder();
    size_t listed = 0;
    for (auto _ : state) listed = file_index(folder.dir).size();
    state.counters["files"] = static_cast<double>(listed);
    state.counters["MB_per_s"] =
        benchmark::Counter(static_cast<double>(folder.total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FileIndex)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
