// The node's MCP endpoint: a node on two io threads in this process, on a fresh data folder with 20
// access keys, 10,000 chats and one chat of 500 messages; the load client on threads of its own.
//
//   BM_McpRequests/<method>  32 keep-alive connections posting one method in turn: requests per
//                            second and the 99th-percentile latency of one request
//   BM_ApiChanges            the same load on GET /api/changes, the node's lightest route, beside it
//   BM_KeyCheck              the key check alone: 20 keys kept in memory compared
//   BM_ToolThroughNode/<tool> list_chats (limit 20) and read_chat (last 40) over one connection
//   BM_StoreDirect/<call>    the same store calls made directly, for comparison
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "keep_alive_client.hpp"
#include "core/common/uuid.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/store/sqlite.hpp"
#include "store_rows.hpp"
#include "core/store/store.hpp"
#include "server/mcp_server.hpp"
#include "server/node.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Times a node over loopback HTTP, and then some of the same work by direct calls, so the cost of
// the HTTP path can be told apart. The benchmarks share one lazily built node and its filled chat
// store. The HTTP ones build a raw request string, hand it to run_load, which replays it over open
// connections, and pass the merged, sorted latencies to report. The key check and the store calls
// skip HTTP and are timed by the benchmark library's own loop.
constexpr int kConnections = 32;
// With 32 connections this makes 16,000 requests for one call of run_load.
constexpr int kRequestsPerConnection = 500;
constexpr int kChats = 10'000;
constexpr int kMessages = 500;
// Must be one of the keys in the bench data folder: BM_KeyCheck looks it up there and reports an
// error if it is missing.
const std::string kKey = "cvn_bench-key-19";

// The node and its data folder, made once per run.
struct BenchNode {
    fs::path dir;
    AppPaths paths;
    std::unique_ptr<NodeProcess> node;
    // Id of the one chat that gets messages; set by fill_store, so it is empty until then.
    std::string big_chat;

    BenchNode() {
        dir = bench::scratch_folder("corvane-mcp-bench");
        paths = bench::keyed_data_folder(dir);
        fill_store();
        // The store is filled before the engine loads it. Port 0 lets the system choose a free
        // port, which run_load reads back through port().
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    }

    ~BenchNode() {
        // The node goes first, so that it no longer runs on the folder when that is removed. The
        // error_code overload keeps a failed removal from throwing out of the destructor.
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    void fill_store() {
        const fs::path path = chat_db_path(paths.account_dir);
        { open_chat_store(path, "bench-node"); }  // makes the tables
        auto db = sql::Database::open(path);
        // One transaction holds all 10,500 inserts, which avoids a commit for each row.
        sql::Transaction tx(db);
        auto add_chat = bench::prepare_chat_insert(db);
        auto add_message = bench::prepare_message_insert(db);
        const auto base = *parse_rfc3339("2024-01-01T00:00:00Z");
        for (int c = 0; c < kChats; ++c) {
            // Chats start one second apart, so no two share a time: chat 0 is at 00:00:00 and chat
            // 9,999 at 02:46:39.
            const std::string id = new_uuid_v4(), t = stored_time(base + std::chrono::seconds(c));
            if (c == 0) big_chat = id;
            add_chat.reset();
            add_chat.bind_all(id, "agent-" + std::to_string(c % 20), nullptr, "Chat number " + std::to_string(c),
                              "openai", "gpt-x", t, t, "bench-node");
            add_chat.run();
        }
        const std::string content(300, 'w');
        for (int m = 0; m < kMessages; ++m) {
            // Messages are a millisecond apart, which gives each its own time; the last is at 499
            // ms.
            const std::string t = stored_time(base + std::chrono::milliseconds(m));
            add_message.reset();
            // Even rows are the user's and odd rows the assistant's. Every seventh row from 0 is a
            // tool row, 72 of the 500, whichever role it has: row 0 is a user's, row 7 an
            // assistant's.
            add_message.bind_all(new_uuid_v4(), big_chat, m % 2 ? "assistant" : "user", content, nullptr,
                                 m % 7 ? "text" : "tool", nullptr, t, "bench-node");
            add_message.run();
        }
        tx.commit();
    }

    // Gives the whole request as bytes ready to send again and again. Content-Length counts the
    // dumped body, and HTTP/1.1 keeps the connection open by default.
    std::string post(const nlohmann::json& message) const {
        const std::string body = message.dump();
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kKey +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
};

BenchNode& bench_node() {
    // Built on the first call and destroyed at program exit, so the benchmarks reuse one node and
    // one store.
    static BenchNode node;
    return node;
}

struct Load {
    double seconds = 0;
    std::vector<double> latencies;
    int failures = 0;
};

// Connects one socket after another before any clock starts, then reuses them in each round. The
// seconds therefore cover requests only, summed over the rounds.
Load run_load(const std::string& request, int connections, int per_connection, int iterations) {
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < connections; ++i) {
        sockets.push_back(std::make_unique<tcp::socket>(io));
        sockets.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bench_node().node->port()));
        sockets.back()->set_option(tcp::no_delay(true));
    }
    // Sized before any client starts, because each client keeps a pointer to its own element.
    // Separate vectors need no lock between the two client threads; the failure count is shared,
    // so it is atomic.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<int> failures{0};
    Load load;
    for (int round = 0; round < iterations; ++round) {
        for (int i = 0; i < connections; ++i)
            asio::co_spawn(io, bench::keep_alive_client(*sockets[i], request, per_connection, failures, &latencies[i]),
                           asio::detached);
        // A finished run() leaves the context stopped, and without this the next round's run()
        // would return at once. The clients spawned above wait until run() is called.
        io.restart();
        const auto begin = Clock::now();
        std::thread helper([&io] { io.run(); });
        io.run();
        // This thread and the helper both serve the clients. The join comes before the clock and
        // the latencies are read, so no client is still writing.
        helper.join();
        load.seconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    for (auto& l : latencies) load.latencies.insert(load.latencies.end(), l.begin(), l.end());
    std::sort(load.latencies.begin(), load.latencies.end());
    load.failures = failures;
    return load;
}

// Expects latencies in ascending order, since it picks percentiles by index: of 16,000 values, p50
// is at 8,000 and p99 at 15,840. Empty input gives zeros.
void report(benchmark::State& state, const Load& load) {
    if (load.failures) state.SkipWithError("some answers were not 200");
    const auto& all = load.latencies;
    state.counters["requests_per_s"] = load.seconds > 0 ? static_cast<double>(all.size()) / load.seconds : 0;
    state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
    state.counters["p99_us"] = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

void BM_McpRequests(benchmark::State& state, const char* method) {
    const std::string request = bench_node().post(nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}});
    Load load;
    // Each pass replaces the load, so the counters describe the last one.
    for (auto _ : state) load = run_load(request, kConnections, kRequestsPerConnection, 1);
    report(state, load);
}
// Real time is used because much of the work runs on other threads, which the calling thread's CPU
// time would miss.
BENCHMARK_CAPTURE(BM_McpRequests, ping, "ping")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_McpRequests, tools_list, "tools/list")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApiChanges(benchmark::State& state) {
    const std::string request = "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Load load;
    for (auto _ : state) load = run_load(request, kConnections, kRequestsPerConnection, 1);
    report(state, load);
}
BENCHMARK(BM_ApiChanges)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeyCheck(benchmark::State& state) {
    http::Headers headers;
    headers.set("authorization", "Bearer " + kKey);
    // Loaded once outside the loop, so reading the secrets is not part of the measured time.
    const SecretsKeeper::LabelledKeys keys = list_api_keys(load_secrets(bench_node().paths));
    for (auto _ : state) {
        auto label = check_mcp_key(keys, headers);
        if (!label) state.SkipWithError("the key was not found");
        benchmark::DoNotOptimize(label);
    }
}
BENCHMARK(BM_KeyCheck)->Unit(benchmark::kMicrosecond);

void BM_ToolThroughNode(benchmark::State& state, const char* tool) {
    // The string_view makes this compare the text; two plain char pointers would compare
    // addresses.
    nlohmann::json args = std::string_view(tool) == "list_chats" ? nlohmann::json{{"limit", 20}}
                                                                 : nlohmann::json{{"chat_id", bench_node().big_chat}};
    const std::string request = bench_node().post(nlohmann::json{
        {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
    Load load;
    // One connection sends 200 requests in turn, so a request never competes with another from
    // this client; p99 is then index 198.
    for (auto _ : state) load = run_load(request, 1, 200, 1);
    report(state, load);
}
BENCHMARK_CAPTURE(BM_ToolThroughNode, list_chats, "list_chats")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ToolThroughNode, read_chat, "read_chat")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs on the benchmark's own thread against the running node's store. The message call passes no
// limit, so it is not the same amount of work as read_chat's 40.
void BM_StoreDirect(benchmark::State& state, bool list) {
    const ChatStore& store = current_engine_state(bench_node().node->context()->handle)->chat_store;
    for (auto _ : state) {
        if (list)
            benchmark::DoNotOptimize(store.list_sessions(std::nullopt, 20));
        else
            benchmark::DoNotOptimize(store.list_messages(bench_node().big_chat));
    }
}
BENCHMARK_CAPTURE(BM_StoreDirect, list_sessions_20, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_StoreDirect, list_messages_500, false)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
