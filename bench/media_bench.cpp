// The node's side of media on this computer, with the scripted stand-in of the engine
// (tests/support/fake_engine.py) in place of the engine's Python:
//
//   BM_StartHealthy     start_media_engine with a healthy engine: one loopback request; p50 and p99
//                       in ms (aim: p50 < 2 ms)
//   BM_MakeLocally      make_media_locally with an engine that answers at once with a 1 MB file;
//                       p50 and p99 in ms, and file_read_ms, one read of that file (aim: p50 at most
//                       5 ms besides the read)
//   BM_Route/catalog    GET /api/media/catalog with 50 added models, 20 of them downloaded hub models
//                       of 2,000 blobs each; p50 and p99 in ms (aim: p50 < 20 ms)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/media/engine_client.hpp"
#include "core/runtime/model_files.hpp"
#include "route_latency.hpp"
#include "server/api/node_context.hpp"
#include "server/node.hpp"
#include "support/fake_engine.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

constexpr int kAdded = 50;
constexpr int kDownloaded = 20;
constexpr int kBlobs = 2000;

struct RunningNode {
    std::filesystem::path dir;
    std::unique_ptr<test::FakeEngine> engine;
    std::unique_ptr<NodeProcess> node;

    RunningNode() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-media-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        AppPaths paths = resolve_data_folder(dir / "data");
        engine = std::make_unique<test::FakeEngine>(paths.data_dir, dir / "engine");
        engine->behave({{"out_bytes", 1'000'000}});
        AppConfig config = load_app_config(paths);
        config.providers.clear();
        for (int i = 0; i < kAdded; ++i)
            config.media.custom.push_back(
                CustomMedia{"org/model-" + std::to_string(i), "image", "Model " + std::to_string(i), "", 0, 0, false});
        config.media.image_model = "hf:org/model-0";  // size 0: the engine's answer alone says it is there
        save_app_config(config, paths);
        for (int i = 0; i < kDownloaded; ++i) {
            const fs::path hub = media_hub_model_dir(paths, "org/model-" + std::to_string(i));
            create_dirs(hub / "blobs");
            create_dirs(hub / "snapshots" / "main");
            for (int b = 0; b < kBlobs; ++b) {
                const std::string name = "blob-" + std::to_string(b);
                write_file(hub / "blobs" / name, "0123456789");
                fs::create_symlink(hub / "blobs" / name, hub / "snapshots" / "main" / name);
            }
        }
        auto state = load_engine(paths);
        node = std::make_unique<NodeProcess>(state, "127.0.0.1", 0, bench::offline_node_options(), 4);
    }
    ~RunningNode() {
        node.reset();
        engine.reset();
        remove_all_quietly(dir);
    }

    std::shared_ptr<EngineState> state() { return current_engine_state(node->context()->handle); }
    template <class T>
    T on_node(asio::awaitable<T> work) {
        return asio::co_spawn(node->io(), std::move(work), asio::use_future).get();
    }
};

RunningNode& running() {
    static RunningNode instance;
    return instance;
}

// The latencies in microseconds of `count` calls of `step`, one after another on the node's runtime.
template <class Step>
asio::awaitable<std::vector<double>> timed(int count, Step step) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        const auto began = std::chrono::steady_clock::now();
        co_await step();
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    co_return out;
}

void report(benchmark::State& state, const std::vector<double>& micros) {
    state.counters["p50_ms"] = bench::percentile(micros, 0.5) / 1000.0;
    state.counters["p99_ms"] = bench::percentile(micros, 0.99) / 1000.0;
}

void BM_StartHealthy(benchmark::State& state) {
    RunningNode& run = running();
    auto engine_state = run.state();
    BlockingPool& blocking = *run.node->context()->blocking;
    run.on_node(start_media_engine(engine_state, blocking));
    std::vector<double> micros;
    for (auto _ : state) {
        auto step = [engine_state, &blocking] { return start_media_engine(engine_state, blocking); };
        micros = run.on_node(timed(300, step));
    }
    report(state, micros);
}
BENCHMARK(BM_StartHealthy)->Iterations(1)->Unit(benchmark::kMillisecond);

asio::awaitable<void> make_one(std::shared_ptr<EngineState> state, BlockingPool& blocking) {
    nlohmann::json params = {{"prompt", "a fox"}};
    std::string kind = "image";
    auto files = co_await make_media_locally(state, blocking, std::move(params), std::move(kind));
    if (files.size() != 1 || files[0].bytes.size() != 1'000'000) throw std::runtime_error("no file made");
}

void BM_MakeLocally(benchmark::State& state) {
    RunningNode& run = running();
    auto engine_state = run.state();
    BlockingPool& blocking = *run.node->context()->blocking;
    std::vector<double> micros;
    for (auto _ : state) {
        auto step = [engine_state, &blocking] { return make_one(engine_state, blocking); };
        micros = run.on_node(timed(100, step));
    }
    report(state, micros);
    const fs::path file = run.dir / "one-megabyte";
    write_file(file, std::string(1'000'000, 'x'));
    std::vector<double> reads;
    for (int i = 0; i < 100; ++i) {
        const auto began = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read_file(file));
        reads.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    state.counters["file_read_ms"] = bench::percentile(reads, 0.5) / 1000.0;
}
BENCHMARK(BM_MakeLocally)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Route(benchmark::State& state, std::string target) {
    bench::measure_route(state, running().node->port(), target, {}, 100, 10);
}
BENCHMARK_CAPTURE(BM_Route, catalog, std::string("/api/media/catalog"))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
