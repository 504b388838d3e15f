// The latency of one route through a running node: one keep-alive connection to 127.0.0.1 sends the
// same request again and again; after a warm-up, the 50th and 99th-percentile round trip of
// `requests` requests become the counters p50_ms and p99_ms.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "keep_alive_client.hpp"

namespace corvane::bench {

// The value below which a share `p` of `xs` lies; NaN for an empty list (a run whose every request
// failed), which the counters show as such.
inline double percentile(std::vector<double> xs, double p) {
    if (xs.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(xs.begin(), xs.end());
    return xs[std::min(xs.size() - 1, static_cast<size_t>(p * static_cast<double>(xs.size())))];
}

// A connection to the node at 127.0.0.1:`port`, Nagle off.
inline boost::asio::ip::tcp::socket loopback_connection(boost::asio::io_context& io, uint16_t port) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    return socket;
}

// `request` empty: a plain GET of `target`.
inline void measure_route(benchmark::State& state, uint16_t port, const std::string& target, std::string request,
                          int requests, int warm_up) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket = loopback_connection(io, port);
    if (request.empty()) request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::atomic<int> failures{0};
    std::vector<double> latencies;
    for (auto _ : state) {
        latencies.clear();
        asio::co_spawn(io, keep_alive_client(socket, request, warm_up, failures), asio::detached);
        io.run();
        io.restart();
        asio::co_spawn(io, keep_alive_client(socket, request, requests, failures, &latencies), asio::detached);
        io.run();
        io.restart();
    }
    if (failures) state.SkipWithError("a request was not answered with 200");
    state.counters["p50_ms"] = percentile(latencies, 0.5) / 1000.0;
    state.counters["p99_ms"] = percentile(latencies, 0.99) / 1000.0;
}

}  // namespace corvane::bench
