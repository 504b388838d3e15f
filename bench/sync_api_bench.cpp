// The sync routes the page polls and the calls it makes through another computer, on a running node
// asked by one keep-alive connection from 127.0.0.1 (route_latency.hpp).
//
//   BM_SyncStatus   GET /api/sync/status with 50 configured peers and 50 named computers, each with
//                   addresses and a status: p50_ms, p99_ms (aim: p50 under 1 ms)
//   BM_SyncLog      GET /api/sync/log?limit=5000 over a log of 6,000 rows: p50_ms, p99_ms (aim: under
//                   15 ms)
//   BM_ReachNode    the other computer's own time: reach_node of a small GET, body read, from a
//                   keep-alive client of the same kind the node uses: p50_ms
//   BM_Via          the same call through GET /api/via/<node>/... (250 of them): p50_ms, p99_ms; added_ms = its p50
//                   less BM_ReachNode's (aim: at most 0.5 ms)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/state/state.hpp"
#include "core/sync/sync_shared.hpp"
#include "server/node.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_account_nodes.hpp"

namespace corvane {
namespace {

constexpr int kPeers = 50;
constexpr int kLogRows = 6000;

struct SyncNode {
    fs::path dir;
    AppPaths paths;
    std::shared_ptr<EngineState> engine;
    std::shared_ptr<test::TestAccountNodes> others;
    test::FakeHttpServer desk;  // the other computer's node API
    std::unique_ptr<NodeProcess> node;

    SyncNode() {
        dir = bench::scratch_folder("corvane-sync-api-bench");
        paths = bench::keyed_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.sync.enabled = false;  // no cycle runs while measuring
        for (int i = 0; i < kPeers; ++i)
            config.sync.peers.push_back(PeerConfig{"peer-" + std::to_string(i), "Peer " + std::to_string(i),
                                                   {"10.0.1." + std::to_string(i) + ":7788"}});
        save_app_config(config, paths);
        engine = load_engine(paths);
        for (int i = 0; i < kLogRows; ++i)
            engine->chat_store.create_session("main", std::nullopt, "chat " + std::to_string(i), ModelRef{});

        SyncShared& shared = *engine->sync_shared;
        shared.set_self_addresses({"10.0.0.1:7788", "[2001:db8::1]:7788"});
        for (int i = 0; i < kPeers; ++i) {
            const std::string n = std::to_string(i);
            shared.set_discovered("peer-" + n, {"192.168.1." + n + ":7788"});
            shared.set_learned("peer-" + n, {"[2001:db8::" + n + "]:7788"});
            PeerSyncStatus peer;
            peer.last_attempt = peer.last_ok = "2026-01-02T03:04:05.123+00:00";
            peer.route = "lan 192.168.1." + n + ":7788";
            peer.pulled = {3, 2, 40};
            shared.set_status("peer-" + n, peer);
            PeerSyncStatus device = peer;
            device.name = "Computer " + n;
            device.route = "mailbox";
            shared.set_status("device-" + n, device);
        }

        desk.on("GET", "/api/agents", test::FakeReply::json(200, R"([{"slug":"main","name":"Main"}])"));
        others = std::make_shared<test::TestAccountNodes>(engine);
        others->set("desk", test::TestComputer{"Desk", true, "", desk.url()});
        test::answer_as_computer(desk, others->computer("desk").access_key);  // a node checks its signature
        engine->account_nodes = others;
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, bench::offline_node_options(), 2);
        others->set_blocking(node->context()->blocking);
    }

    ~SyncNode() {
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

SyncNode& sync_node() {
    static SyncNode node;
    return node;
}

double reach_p50_ms = 0;

void BM_SyncStatus(benchmark::State& state) {
    bench::measure_route(state, sync_node().node->port(), "/api/sync/status", {}, 2000, 200);
}
BENCHMARK(BM_SyncStatus)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SyncLog(benchmark::State& state) {
    bench::measure_route(state, sync_node().node->port(), "/api/sync/log?limit=5000", {}, 100, 10);
}
BENCHMARK(BM_SyncLog)->Iterations(1)->Unit(benchmark::kMillisecond);

// `warm_up` calls, then `count` measured ones, one after the other.
boost::asio::awaitable<std::vector<double>> reach_many(std::shared_ptr<test::TestAccountNodes> others, int warm_up,
                                                       int count) {
    std::vector<double> latencies;
    for (int i = 0; i < warm_up + count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Each call its own query: identical signed calls take one signing second each, and 2,200 in
        // a row would run past the receiver's window.
        NodeCall call{"desk", "GET", "/api/agents?n=" + std::to_string(i), {}, {}};
        auto reaching = others->reach_node(std::move(call));
        HttpResponse reply = co_await std::move(reaching);
        if (reply.body) co_await read_all(*reply.body);
        if (i >= warm_up)
            latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    co_return latencies;
}

void BM_ReachNode(benchmark::State& state) {
    SyncNode& node = sync_node();
    std::vector<double> latencies;
    for (auto _ : state) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(io, reach_many(node.others, 200, 2000), boost::asio::use_future);
        io.run();
        latencies = done.get();
    }
    reach_p50_ms = bench::percentile(latencies, 0.5) / 1000.0;
    state.counters["p50_ms"] = reach_p50_ms;
}
BENCHMARK(BM_ReachNode)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Via(benchmark::State& state) {
    // Identical calls: each takes the next signing second, so 270 in all stay inside the window.
    bench::measure_route(state, sync_node().node->port(), "/api/via/desk/api/agents", {}, 250, 20);
    state.counters["added_ms"] = state.counters["p50_ms"] - reach_p50_ms;
}
BENCHMARK(BM_Via)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
