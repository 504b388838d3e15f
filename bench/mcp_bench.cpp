// MCP calls over stdio to a minimal echo server (this program started as the server): the latency
// of one call at a time (p50, p99) and the throughput with 64 calls in flight.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/common/blocking.hpp"
#include "core/common/process.hpp"
#include "core/tools/mcp_client.hpp"
#include "core/tools/mcp_servers.hpp"
#include "core/tools/tool_state.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared by both roles of this program: Bench passes it to the child it starts, and main looks for
// it as the first argument.
constexpr const char* kServerFlag = "--mcp-echo-server";

// The echo server: newline-delimited JSON-RPC on standard input and output, answering whatever
// input has arrived in one write.
int run_echo_server() {
    // `in` keeps an unfinished line from one read to the next; `out` gathers the replies of one
    // read.
    std::string in, out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input, which comes when the client closes its end, is the normal way out.
        if (n <= 0) return 0;
        in.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        // The step past the newline also runs on `continue`, so skipped lines are consumed too.
        // With "a\nb\nc" two lines are handled, start ends at 4, and the erase below leaves "c"
        // for the next read.
        for (size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) {
            // Parsing without exceptions turns a malformed line into a discarded value. A message
            // without an id is a notification, which JSON-RPC does not answer.
            json msg = json::parse(std::string_view(in).substr(start, nl - start), nullptr, false);
            if (msg.is_discarded() || !msg.contains("id")) continue;
            json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
            const std::string method = msg.value("method", "");
            if (method == "initialize")
                reply["result"] = {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                   {"serverInfo", {{"name", "echo"}, {"version", "1"}}}};
            else if (method == "tools/list")
                reply["result"] = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
            else
                reply["result"] = {{"content", {{{"type", "text"}, {"text", msg["params"].value("arguments", json()).dump()}}}}};
            out += reply.dump();
            out += '\n';
        }
        in.erase(0, start);
        const char* p = out.data();
        size_t left = out.size();
        // A write to a pipe may take only part of the data, so the rest is sent until none is
        // left.
        while (left > 0) {
            ssize_t w = ::write(STDOUT_FILENO, p, left);
            if (w <= 0) return 1;
            p += w;
            left -= static_cast<size_t>(w);
        }
        out.clear();
    }
}

// readlink does not add a terminator, so the string is built from the returned length. If the link
// can't be read, its own path is used instead.
std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

// One connection shared by both benchmarks. `io` is declared first and so destroyed last, after
// the pool, the hub and the connection.
struct Bench {
    asio::io_context io;
    BlockingPool pool{2};
    std::shared_ptr<McpHub> hub = std::make_shared<McpHub>();
    std::shared_ptr<McpConnection> connection;

    Bench() {
        McpServerConfig server;
        server.kind = McpServerKind::stdio;
        server.command = self_path();
        server.args = {kServerFlag};
        hub->servers["echo"] = server;
        hub->data_dir = "/nonexistent";
        // Goes last in the constructor, since connecting needs the hub's entry for "echo" and runs
        // on `io`.
        connection = run(connect_mcp_server(hub, "echo", pool));
    }
    // Runs the io_context until `work` is done (the connection's reader keeps it busy for good).
    template <class T>
    T run(asio::awaitable<T> work) {
        // Nothing else drives `io`, so calling get() straight away would block for good. The loop
        // runs one handler at a time and looks at the future in between; get() then returns the
        // result or rethrows the coroutine's exception.
        auto done = asio::co_spawn(io, std::move(work), asio::use_future);
        io.restart();
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        return done.get();
    }
};

// Made on first use rather than at program start. The child runs this same program, and a global
// instance would make each echo server start another one.
Bench& bench() {
    static Bench b;
    return b;
}

void BM_McpStdioCall(benchmark::State& state) {
    Bench& b = bench();
    std::vector<double> micros;
    for (auto _ : state) {
        auto started = Clock::now();
        json args = {{"n", 1}};
        auto result = b.run(b.connection->call_tool("echo", std::move(args)));
        benchmark::DoNotOptimize(result);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    // The percentiles are read by position, so the samples must be sorted. With 20000 samples p50
    // is at index 10000 and p99 at 19800.
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_McpStdioCall)->Iterations(20000);

// 64 callers, each making calls one after another, until `total` calls are done.
asio::awaitable<void> caller(std::shared_ptr<McpConnection> connection, int* left, int* running) {
    while (*left > 0) {
        // Claimed before the call suspends, so the other callers see the lower number and no more
        // than `total` calls are made. Plain ints suffice because the coroutines all run on the
        // one thread that drives `io`.
        --*left;
        json args = {{"n", *left}};
        auto result = co_await connection->call_tool("echo", std::move(args));
        benchmark::DoNotOptimize(result);
    }
    --*running;
}

void BM_McpStdio64InFlight(benchmark::State& state) {
    Bench& b = bench();
    const int total = 20000;
    for (auto _ : state) {
        // The callers hold pointers to these two locals, so the loop below must not end before
        // `running` is 0.
        int left = total;
        int running = 64;
        for (int i = 0; i < 64; ++i) asio::co_spawn(b.io, caller(b.connection, &left, &running), asio::detached);
        b.io.restart();
        while (running > 0) b.io.run_one();
    }
    // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time; the
    // server's work in the other process is thus included. Three iterations count as 60000 calls.
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(total) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_McpStdio64InFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

// The flag is checked before the benchmark library sees the arguments, since it would report the
// flag as unrecognized. After the runs the connection is dropped first, then the hub, then the
// child processes are stopped, all before static objects are destroyed.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], corvane::kServerFlag) == 0) return corvane::run_echo_server();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    corvane::bench().connection.reset();
    corvane::bench().hub.reset();
    corvane::stop_all_child_processes();
    return 0;
}
