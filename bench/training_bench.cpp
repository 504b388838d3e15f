// Training's hot paths:
//   ImportJsonl: a JSON-lines file of 1,000,000 lessons (about 200 MB; the three record forms mixed)
//     imported as a lesson book (target: at least 80 MB/s; peak memory at most twice the book
//     written). Counters: mb_per_s of the input, book_mb, peak_mb (the growth of the process's peak
//     resident memory during the import), cpu_s (processor time of all its threads).
//     CORVANE_BENCH_LESSONS sets another count.
//   TrainingOverview: GET /api/training on a node with 200 installed models (sidecars present) and
//     100 jobs (target: p50 under 15 ms).
//   FollowerPass: one pass of a job's follower over 400 retained lines (target: under 1 ms): /0
//     between two lines of the script (job.json read, the lines replayed, nothing to write), /1 after
//     a new line (job.json also replaced, flushed to disk); replay_us is the replay alone.
//   BookFromChats: a lesson book from 2,000 chats of about 100 messages (target: under 1.5 s).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "big_store.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/files.hpp"
#include "core/state/state.hpp"
#include "core/local/models_dir.hpp"
#include "core/store/store.hpp"
#include "core/training/from_chats.hpp"
#include "core/training/import.hpp"
#include "core/training/jobs.hpp"
#include "core/training/lesson_books.hpp"
#include "core/training/progress.hpp"
#include "server/node.hpp"
#include "support/gguf_builder.hpp"
#include "support/http_test_client.hpp"

namespace corvane {
namespace {

double peak_rss_mb() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The processor time of every thread of the process so far, in seconds.
double cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ImportJsonl(benchmark::State& state) {
    const fs::path dir = bench::scratch_folder("corvane-training-bench");
    const AppPaths paths{dir / "account", dir / "data"};
    const fs::path input = dir / "lessons.jsonl";
    const int64_t count = bench::env_size("CORVANE_BENCH_LESSONS", 1'000'000);
    {
        std::ofstream out(input, std::ios::binary);
        const std::string words(60, 'w');
        for (int64_t i = 0; i < count; ++i) {
            switch (i % 3) {
                case 0:
                    out << R"({"messages":[{"role":"user","content":"question )" << i << ' ' << words
                        << R"("},{"role":"assistant","content":"answer )" << words << R"("}]})" << '\n';
                    break;
                case 1:
                    out << R"({"prompt":"question )" << i << ' ' << words << R"(","completion":"answer )" << words
                        << words << R"("})" << '\n';
                    break;
                default:
                    out << R"({"instruction":"do )" << i << R"(","input":")" << words << R"(","output":")" << words
                        << words << R"("})" << '\n';
            }
        }
    }
    const double input_mb = static_cast<double>(fs::file_size(input)) / 1e6;
    double seconds = 0;
    double book_mb = 0;
    double peak = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double before = peak_rss_mb();
        const double cpu_before = cpu_seconds();
        const auto began = std::chrono::steady_clock::now();
        const LessonBookInfo info = import_lesson_book(paths, "imported", input.string());
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        peak = peak_rss_mb() - before;
        cpu = cpu_seconds() - cpu_before;
        book_mb = static_cast<double>(info.bytes) / 1e6;
        benchmark::DoNotOptimize(info);
    }
    state.counters["mb_per_s"] = input_mb / seconds;
    state.counters["input_mb"] = input_mb;
    state.counters["book_mb"] = book_mb;
    state.counters["peak_mb"] = peak;
    state.counters["cpu_s"] = cpu;  // of all the workers together
    fs::remove_all(dir);
}
BENCHMARK(BM_ImportJsonl)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TrainingOverview(benchmark::State& state) {
    const fs::path dir = bench::scratch_folder("corvane-training-overview-bench");
    const AppPaths paths = bench::keyed_data_folder(dir);
    for (int i = 0; i < 200; ++i)
        test::GgufBuilder()
            .text("general.architecture", "llama")
            .text("general.name", "Model " + std::to_string(i))
            .u32("general.file_type", 15)
            .write(models_dir(paths) / ("model-" + std::to_string(i) + ".gguf"));
    for (int i = 0; i < 100; ++i) {
        Job job;
        job.name = "job-" + std::to_string(i);
        job.started = "2026-01-01T00:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "+00:00";
        job.stage = "done";
        job.pct = 100;
        job.finished = job.started;
        job.result = R"({"final":"/m/x.gguf","params_b":0.5})";
        write_job(paths, job);
    }
    auto node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    // The first answer writes the sidecars; it is not measured.
    test::HttpTestClient(node->port()).request("GET", "/api/training", {}, "");
    bench::measure_route(state, node->port(), "/api/training", "", 200, 20);
    node.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_TrainingOverview)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FollowerPass(benchmark::State& state) {
    const fs::path dir = bench::scratch_folder("corvane-training-follow-bench");
    const AppPaths paths{dir / "account", dir / "data"};
    Job job;
    job.name = "follow";
    job.started = "2026-01-01T00:00:00+00:00";
    write_job(paths, job);
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i)
        lines.push_back(i % 4 ? "warning: some library said something at step " + std::to_string(i)
                              : R"({"stage": "train", "pct": )" + std::to_string(15 + i % 70) + R"(, "msg": "step )" +
                                    std::to_string(i) + R"( of 400 \u00b7 loss 1.234"})");
    const FollowedJob followed{"train-follow", "follow", "start.gguf", "book", "Follow"};
    // A pass after a new line (the record changes and is written) and one between two lines.
    const bool changing = state.range(0) == 1;
    double replay_us = 0;
    int64_t pass = 0;
    for (auto _ : state) {
        if (changing) lines[396] = R"({"stage": "train", "pct": 80, "msg": "step )" + std::to_string(++pass) + R"("})";
        benchmark::DoNotOptimize(follow_pass(paths, followed, lines, false));
        Job replayed;
        const auto began = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(replay_progress(replayed, lines));
        replay_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    }
    state.counters["replay_us"] = replay_us;
    fs::remove_all(dir);
}
BENCHMARK(BM_FollowerPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BookFromChats(benchmark::State& state) {
    const fs::path dir = bench::scratch_folder("corvane-training-chats-bench");
    const AppPaths paths{dir / "account", dir / "data"};
    fs::create_directories(paths.account_dir / "agents");
    ::setenv("CORVANE_BENCH_CHATS", "2000", 0);
    ::setenv("CORVANE_BENCH_MESSAGES", "200000", 0);
    const fs::path db = dir / "chats.db";
    { ChatStore made = open_chat_store(db, "node-bench"); }
    bench::fill_big_store(db, "node-bench");
    ChatStore store = open_chat_store(db, "node-bench");
    uint64_t lessons = 0;
    for (auto _ : state) lessons = lesson_book_from_chats(paths, store, "chats", std::nullopt, {}, true).conversations;
    state.counters["lessons"] = static_cast<double>(lessons);
    fs::remove_all(dir);
}
BENCHMARK(BM_BookFromChats)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
