// The manifest peer route (POST /api/sync/peer/manifest) of a running node whose account holds
// 10,000 chats with 200,000 messages and 2,000 synced files (20 agents' memory files, agent files,
// skills and chat files, 0.5 to 8 KiB each, about 8.5 MB), asked over one keep-alive connection from
// 127.0.0.1 by a computer of the team: every request is sealed and signed anew, as a signature is
// taken once only. After the warm-up the files' contents and the database are in the page cache
// (the index warm).
//
//   BM_PeerManifest   p50_ms, p99_ms of the round trip, the answer read whole (aim: p50 under
//                     60 ms); files, chats: what the last manifest listed
//   BM_ManifestParts  the p50 of each step alone, in ms: the file index reading every file
//                     (index_cold_ms) and with its kept hashes (index_warm_ms), the chat digests, the
//                     answer's text, its seal, and reading that text as a peer does
//
// CORVANE_BENCH_CHATS / CORVANE_BENCH_MESSAGES / CORVANE_BENCH_FILES size the account for a quick run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "big_store.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/files.hpp"
#include "core/state/state.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/file_index.hpp"
#include "core/sync/sync_records.hpp"
#include "core/sync/team_key.hpp"
#include "server/node.hpp"
#include "support/http_test_client.hpp"
#include "support/peer_client.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The relative path of synced file `i` of `count`: every 100th a memory file, then agent files,
// skills and chat files.
std::string synced_file(int64_t i, int64_t count) {
    const std::string agent = "agents/agent-" + std::to_string(i % 20);
    if (i < 20) return agent + "/memory.md";
    if (i < count * 8 / 10) return agent + "/files/note-" + std::to_string(i) + ".md";
    if (i < count * 9 / 10) return "skills/skill-" + std::to_string(i) + "/SKILL.md";
    return "sessions/chat-" + std::to_string(i % 50) + "/file-" + std::to_string(i) + ".txt";
}

std::string file_bytes(int64_t i, bool memory) {
    const size_t size = 512 + static_cast<size_t>((i * 997) % 7680);
    const std::string line(61, static_cast<char>('a' + i % 26));
    std::string bytes;
    while (bytes.size() < size) {
        if (memory) bytes += "- remembered fact " + std::to_string(bytes.size());
        else bytes += line;
        bytes += '\n';
    }
    return bytes;
}

struct ManifestNode {
    fs::path dir = bench::scratch_folder("corvane-sync-manifest-bench");
    AppPaths paths = bench::keyed_data_folder(dir);
    std::string team_hex = new_team_key();
    TeamKey key = *load_team_key(Secrets{{"sync_team_key", team_hex}});
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;

    ManifestNode() {
        AppConfig config = load_app_config(paths);
        config.sync.enabled = false;  // no cycle runs while measuring
        save_app_config(config, paths);
        Secrets secrets = load_secrets(paths);
        secrets["sync_team_key"] = team_hex;
        save_secrets(secrets, paths);

        ::setenv("CORVANE_BENCH_CHATS", std::to_string(bench::env_size("CORVANE_BENCH_CHATS", 10'000)).c_str(), 1);
        ::setenv("CORVANE_BENCH_MESSAGES", std::to_string(bench::env_size("CORVANE_BENCH_MESSAGES", 200'000)).c_str(), 1);
        { open_chat_store(chat_db_path(paths.account_dir), config.node.id); }
        bench::fill_big_store(chat_db_path(paths.account_dir), config.node.id);

        const int64_t files = bench::env_size("CORVANE_BENCH_FILES", 2'000);
        for (int64_t i = 0; i < files; ++i) {
            const std::string relative = synced_file(i, files);
            const fs::path path = paths.account_dir / relative;
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << file_bytes(i, relative.ends_with("memory.md"));
        }

        engine = load_engine(paths);
        NodeOptions options = bench::offline_node_options();
        options.timings.sync_first_wait = std::chrono::hours(24);
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, std::move(options), 2);
    }

    ~ManifestNode() {
        node.reset();
        engine.reset();
        remove_all_quietly(dir);
    }
};

void BM_PeerManifest(benchmark::State& state) {
    ManifestNode computer;
    const std::string peer_id = "bench-peer";
    test::PeerClient peer(computer.node->port(), computer.key, peer_id);
    test::HttpTestClient connection(computer.node->port());
    const std::string hello = hello_to_json(Hello{peer_id, "Bench peer", {"127.0.0.1:7788"}, ""});

    constexpr int kWarmUp = 10;
    constexpr int kRequests = 100;
    std::vector<double> latencies;
    Manifest last;
    for (auto _ : state) {
        latencies.clear();
        for (int i = 0; i < kWarmUp + kRequests; ++i) {
            const std::string body = peer.seal(hello);
            const test::HeaderList headers = peer.signature(kPeerManifestPath, body);
            const auto start = std::chrono::steady_clock::now();
            const test::HttpReply reply = connection.request("POST", kPeerManifestPath, headers, body);
            const auto took = std::chrono::steady_clock::now() - start;
            if (reply.status != 200) {
                state.SkipWithError(("the manifest route answered " + std::to_string(reply.status)).c_str());
                return;
            }
            if (i >= kWarmUp) latencies.push_back(std::chrono::duration<double, std::micro>(took).count());
            if (i == kWarmUp + kRequests - 1) last = manifest_from_json(peer.open(reply));
        }
    }
    state.counters["p50_ms"] = bench::percentile(latencies, 0.5) / 1000.0;
    state.counters["p99_ms"] = bench::percentile(latencies, 0.99) / 1000.0;
    state.counters["files"] = static_cast<double>(last.files.size());
    state.counters["chats"] = static_cast<double>(last.sessions.size());
}
BENCHMARK(BM_PeerManifest)->Iterations(1)->Unit(benchmark::kMillisecond);

// The median time of `n` runs of `f`, in ms.
template <class F>
double p50_of(F&& f, int n = 30) {
    std::vector<double> xs;
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        xs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return bench::percentile(xs, 0.5);
}

void BM_ManifestParts(benchmark::State& state) {
    ManifestNode computer;
    Manifest m;
    for (auto _ : state) {
        state.counters["index_cold_ms"] = p50_of([&] { m.files = file_index(computer.paths.account_dir); });
        FileHashCache kept;
        file_index(computer.paths.account_dir, kept);
        state.counters["index_warm_ms"] = p50_of([&] { m.files = file_index(computer.paths.account_dir, kept); });
        state.counters["digests_ms"] = p50_of([&] { m.sessions = computer.engine->chat_store.session_digests(); });
        std::string text;
        state.counters["write_ms"] = p50_of([&] { text = manifest_to_json(m); });
        state.counters["seal_ms"] = p50_of([&] { benchmark::DoNotOptimize(seal_body(computer.key, text)); });
        state.counters["read_ms"] = p50_of([&] { benchmark::DoNotOptimize(manifest_from_json(text)); });
    }
}
BENCHMARK(BM_ManifestParts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
