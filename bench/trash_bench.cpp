// Recently deleted at its expected largest: an account folder with 1,000 trash items and 10,000
// tombstones (deletions, moves, purges and restores of paths this computer no longer holds, as
// after months of use on several computers).
//
//   BM_TrashHousekeeping   one clean-up over the folder (nothing to carry out or age out, so every
//                          run does the same reading and checking); target: under 300 ms
//   BM_TrashList           GET /api/trash on a running node over the same folder: p50_ms, p99_ms of
//                          the round trip; target: p50 under 20 ms
//
// Sizes: CORVANE_BENCH_TRASH_ITEMS (1000) and CORVANE_BENCH_TOMBSTONES (10000).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/files.hpp"
#include "core/common/times.hpp"
#include "core/common/uuid.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/cleanup.hpp"
#include "core/housekeeping/recently_deleted.hpp"
#include "core/housekeeping/tombstones.hpp"
#include "server/node.hpp"

namespace corvane {
namespace {

constexpr int kRequests = 300;
constexpr int kWarmUp = 30;

struct FullTrash {
    fs::path dir;
    AppPaths paths;
    int64_t now = now_millis();

    FullTrash() {
        dir = bench::scratch_folder("corvane-trash-bench");
        paths = resolve_data_folder(dir);
        const int64_t items = bench::env_size("CORVANE_BENCH_TRASH_ITEMS", 1000);
        const int64_t tombs = bench::env_size("CORVANE_BENCH_TOMBSTONES", 10000);
        std::vector<std::string> ids;
        for (int64_t i = 0; i < items; ++i) {
            Item item{new_uuid_v4(), "project", "Project " + std::to_string(i), "agent-" + std::to_string(i % 20),
                      "project-" + std::to_string(i), now - i * 60'000, "The project was deleted.",
                      {"agents/agent-" + std::to_string(i % 20) + "/projects/project-" + std::to_string(i)}, {}};
            const fs::path d = trash_dir(paths.account_dir) / item.id;
            create_dirs(d / "files");
            write_item(d, item);
            ids.push_back(item.id);
        }
        const char* states[] = {"deleted", "moved", "purged", "restored"};
        for (int64_t i = 0; i < tombs; ++i) {
            const std::string state = states[i % 4];
            Tomb t{new_uuid_v4(), "agents/gone-" + std::to_string(i) + "/projects/p", state, now - i * 1000, std::nullopt};
            if (state == "deleted") t.trash = ids[static_cast<size_t>(i) % ids.size()];
            if (state == "purged") t.path = "trash/" + new_uuid_v4();
            write_tombstone(paths.account_dir, t);
        }
    }
    ~FullTrash() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

FullTrash& full_trash() {
    static FullTrash trash;
    return trash;
}

void BM_TrashHousekeeping(benchmark::State& state) {
    FullTrash& trash = full_trash();
    for (auto _ : state) trash_housekeeping(trash.paths.account_dir, trash.now);
}
BENCHMARK(BM_TrashHousekeeping)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrashList(benchmark::State& state) {
    FullTrash& trash = full_trash();
    NodeProcess node(load_engine(trash.paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    bench::measure_route(state, node.port(), "/api/trash", {}, kRequests, kWarmUp);
}
BENCHMARK(BM_TrashList)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
