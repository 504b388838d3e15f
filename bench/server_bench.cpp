// Requests per second of GET /api/changes through the whole server (router, layers, keep-alive
// connections) with 32 clients on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "keep_alive_client.hpp"
#include "server/api/http_core.hpp"
#include "server/routes.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int CONNECTIONS = 32;
constexpr int REQUESTS_PER_CONNECTION = 200;

// The order of the locals matters. The server's handler holds `router` by reference, and the
// sockets are tied to `io`, so each is declared after what it uses and is destroyed before it.
void BM_ChangesOverKeepAliveConnections(benchmark::State& state) {
    corvane::RouterParts parts;
    parts.access.settings = [] { return corvane::GuardSettings{"127.0.0.1", false}; };
    parts.access.keys = [] { return std::optional<std::vector<std::string>>(std::vector<std::string>{}); };
    auto router = corvane::build_router(std::move(parts));
    // Port 0 lets the system pick a free port, so the real one must be read from `server.port()`
    // for the connections and the Host header.
    corvane::http::HttpServer server([&router](corvane::http::Request& r) { return router.handle(r); }, "127.0.0.1", 0,
                                     static_cast<unsigned>(state.range(0)));

    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < CONNECTIONS; ++i) {
        sockets.push_back(std::make_unique<tcp::socket>(io));
        sockets.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        // Sends each small request at once instead of letting TCP hold it back to join it with
        // later data.
        sockets.back()->set_option(tcp::no_delay(true));
    }
    const std::string request =
        "GET /api/changes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";

    std::atomic<int> failures{0};
    for (auto _ : state) {
        // Only queues one client per socket; nothing runs until `io.run()`. The sockets stay open
        // between rounds, so connecting is never timed.
        for (auto& s : sockets)
            asio::co_spawn(io, corvane::bench::keep_alive_client(*s, request, REQUESTS_PER_CONNECTION, failures), asio::detached);
        // A finished `run()` leaves the context stopped. Without the restart, the next round's
        // `run()` would return at once with its clients unserved.
        io.restart();
        std::vector<std::thread> helpers;
        // One helper plus the calling thread drive the 32 clients, which is why `failures` is
        // atomic.
        for (int t = 0; t < 1; ++t) helpers.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& t : helpers) t.join();
    }
    if (failures) state.SkipWithError("some answers were not 200");
    // Ten rounds of 32 x 200 requests give 64,000 items, which the library divides by wall-clock
    // time.
    state.SetItemsProcessed(state.iterations() * CONNECTIONS * REQUESTS_PER_CONNECTION);
    state.counters["connections"] = CONNECTIONS;
}

}  // namespace

// Argument: the server's thread count. Bounded: a fixed number of rounds of 6,400 requests each.
BENCHMARK(BM_ChangesOverKeepAliveConnections)->Arg(2)->Arg(4)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
