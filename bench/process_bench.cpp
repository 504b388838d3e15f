// Child processes: a run to the end of `true` (start, pipes read to their end, exit awaited, reaped),
// and the start and stop of a long-lived `sleep` (SIGTERM to its group, awaited, reaped). A bare
// posix_spawn and waitpid of `true` is the floor the machine sets, for comparison.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/common/process.hpp"

extern char** environ;

namespace corvane {
namespace {

namespace asio = boost::asio;

// Runs `body` once per iteration inside one coroutine on one io_context, so the loop measures the
// child work and not the making of an io_context.
template <class Body>
void run_loop(benchmark::State& state, Body body) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) co_await body();
        },
        asio::detached);
    io.run();
}

void BM_RunTrue(benchmark::State& state) {
    run_loop(state, []() -> asio::awaitable<void> {
        RunOptions options;
        options.argv = {"true"};
        RunResult result = co_await run_process(std::move(options));
        benchmark::DoNotOptimize(result.status.code);
    });
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnTrue(benchmark::State& state) {
    char program[] = "true";
    char* argv[] = {program, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StartStopSleep(benchmark::State& state) {
    run_loop(state, []() -> asio::awaitable<void> {
        ChildOptions options;
        options.argv = {"sleep", "100"};
        auto child = ChildProcess::start(co_await asio::this_coro::executor, std::move(options));
        ExitStatus status = co_await child->stop();
        benchmark::DoNotOptimize(status.signal);
    });
}
BENCHMARK(BM_StartStopSleep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
