// Bundles as the mailbox and the peer routes handle them.
//
//   BM_SplitBundle     split_bundle of a 200 MB bundle (150 files of 1 MB base64 and 50,000 messages
//                      of 1 KB) into 6 MiB parts; target under 150 ms
//   BM_ApplyMessages   apply_bundle of 100 chats with 20,000 messages into an empty account; target
//                      under 1 s
//   BM_WriteBundle     bundle_to_json of a 50 MB bundle; bytes_per_second, target >= 300 MB/s
//   BM_ReadBundle      bundle_from_json of the same text; bytes_per_second, target >= 300 MB/s
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_env.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/sync/bundles.hpp"
#include "support/run_async.hpp"

namespace corvane {
namespace {

// Builds synthetic bundles in memory and times splitting, applying, writing and reading them.
// big_bundle assembles the rows, and the ids made by chat_row and message_row tie each message to
// one of its 100 chats. The split and apply benchmarks each build a bundle of their own, while the
// write and read ones share the one kept by fifty_mb, so both work on the same content.
SessionRow chat_row(int i) {
    return SessionRow{"chat-" + std::to_string(i), "main", std::nullopt, "Chat " + std::to_string(i), "openai",
                      "gpt", "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:01+00:00", "laptop-1"};
}

// The index supplies minute, second and microseconds: 3661 gives 00:01:01.003661. Minute and
// second start over after 3,600 messages, so times don't rise with the index, but the microseconds
// keep them distinct below 1,000,000.
MessageRow message_row(int i, int chat, std::size_t size) {
    char created[40];
    std::snprintf(created, sizeof created, "2026-01-01T00:%02d:%02d.%06d+00:00", (i / 60) % 60, i % 60, i);
    return MessageRow{"msg-" + std::to_string(i), "chat-" + std::to_string(chat), i % 2 ? "assistant" : "user",
                      std::string(size, 'w'), std::nullopt, "text", std::nullopt, created, "laptop-1"};
}

// Files of `file_bytes` base64 each, then `messages` messages of `message_bytes` spread over 100 chats.
Bundle big_bundle(int files, std::size_t file_bytes, int messages, std::size_t message_bytes) {
    Bundle bundle;
    bundle.from = Hello{"laptop-1", "Laptop", {"10.0.0.2:7788"}, "2026-01-01T00:00:00+00:00"};
    for (int i = 0; i < files; ++i)
        bundle.files.push_back(FileData{"agents/a/file-" + std::to_string(i) + ".bin", 1'700'000'000'000,
                                        std::string(file_bytes, 'Q')});
    // All 100 chats are added whatever the counts asked for, so the chat number i % 100 below has
    // its row; 20,000 messages make 200 a chat.
    for (int i = 0; i < 100; ++i) bundle.sessions.push_back(chat_row(i));
    for (int i = 0; i < messages; ++i) bundle.messages.push_back(message_row(i, i % 100, message_bytes));
    // These ids match no chat or message built above, so the deletions name none of the bundle's
    // own rows.
    for (int i = 0; i < 200; ++i) bundle.tombstones.push_back({"gone-" + std::to_string(i), "2026-01-01T00:00:00Z"});
    return bundle;
}

void BM_SplitBundle(benchmark::State& state) {
    const Bundle bundle = big_bundle(150, 1'000'000, 50'000, 1'000);
    uint64_t parts = 0;
    for (auto _ : state) {
        // The result lives for one pass, so freeing the parts is timed along with making them.
        auto split = split_bundle(bundle, 6'291'456);
        parts = split.first.size();
        benchmark::DoNotOptimize(split);
    }
    state.counters["parts"] = static_cast<double>(parts);
}
BENCHMARK(BM_SplitBundle)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ApplyMessages(benchmark::State& state) {
    const Bundle bundle = big_bundle(0, 0, 20'000, 200);
    auto blocking = std::make_shared<BlockingPool>(2);
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass gets its own folder and engine, so it meets no rows stored by an earlier pass.
        const std::string dir = bench::scratch_folder("corvane-apply-bench");
        auto engine = load_engine(resolve_data_folder(dir));
        state.ResumeTiming();
        ApplyReport report = test::run_async(apply_bundle(engine, blocking, bundle));
        state.PauseTiming();
        if (report.messages != 20'000) state.SkipWithError("not every message was taken in");
        // The engine was loaded from this folder, so it is let go before the folder is deleted.
        engine.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

const Bundle& fifty_mb() {
    // Payload: 30 x 1,000,000 + 20,000 x 1,000 bytes = 50 MB, built once on the first call.
    static const Bundle bundle = big_bundle(30, 1'000'000, 20'000, 1'000);
    return bundle;
}

void BM_WriteBundle(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = bundle_to_json(fifty_mb());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // The rate counts JSON text, which is longer than the payload; the last size stands for each
    // pass because the bundle doesn't change.
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteBundle)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadBundle(benchmark::State& state) {
    // Written before the loop, so only parsing is timed.
    const std::string text = bundle_to_json(fifty_mb());
    for (auto _ : state) {
        Bundle bundle = bundle_from_json(text);
        benchmark::DoNotOptimize(bundle);
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadBundle)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace corvane

// Defines main, so it must stand outside the namespaces.
BENCHMARK_MAIN();
