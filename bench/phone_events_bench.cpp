// The carrier's events posted to a node on two io threads in this process: each request carries the
// events key and its own Ed25519 signature (made before the clock starts), so every one is checked
// whole and taken.
//
//   BM_PhoneEvent        one keep-alive connection, one event after the other: p50_ms and p99_ms of
//                        the round trip to the answer
//   BM_PhoneEventLoad    8 keep-alive connections at once: events_per_s taken in all
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "keep_alive_client.hpp"
#include "route_latency.hpp"
#include "core/common/signed_request.hpp"
#include "core/common/sodium.hpp"
#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"
#include "server/node.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Samples behind the percentiles: BM_PhoneEvent clears its list at the start of each iteration, so
// the counters describe the 2000 events of the last one.
constexpr int kLatencyEvents = 2000;
constexpr int kClients = 8;
// With 8 clients, one iteration of BM_PhoneEventLoad posts 8 * 1000 = 8000 events, all of them
// built in memory beforehand.
constexpr int kLoadEventsPerClient = 1000;
const std::string kEventsKey = "0123456789abcdef0123456789abcdef01234567";

// A running node with a scratch folder and a key pair of its own. The node checks signatures
// against the public half written to its config, while event_request signs with the secret half
// kept here, so both must come from the same crypto_sign_keypair call.
struct EventsBenchNode {
    fs::path dir;
    AppPaths paths;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::unique_ptr<NodeProcess> node;
    int made = 0;

    EventsBenchNode() {
        spdlog::set_level(spdlog::level::warn);
        // Comes before the key pair is made, because libsodium has to be initialised before its
        // other functions are used.
        sodium_ready();
        crypto_sign_keypair(pk, sk);
        dir = bench::scratch_folder("corvane-phone-events-bench");
        paths = bench::keyed_data_folder(dir);
        // Secrets and config are loaded, changed and written back, so what keyed_data_folder put
        // there stays. Both files must be saved before load_engine reads the folder below.
        Secrets secrets = load_secrets(paths);
        secrets["phone_events_key"] = kEventsKey;
        save_secrets(secrets, paths);
        AppConfig config = load_app_config(paths);
        // The key is raw bytes that may include zeros, so the view is given its size instead of
        // relying on a terminator.
        config.phone.webhook_public_key = base64_encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
        save_app_config(config, paths);
        // Port 0 lets the system pick a free port, which the benchmarks then read back through
        // node->port().
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    }
    ~EventsBenchNode() {
        // Members are destroyed after this body has run, so without the reset the node would still
        // be running on the folder while it is deleted.
        node.reset();
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A signed event request none made before.
    std::string event_request() {
        // The counter makes each body differ: the first is
        // {"data":{"event_type":"call.bench","payload":{"call_control_id":"cc-0"}}}, the next
        // carries cc-1, and so on.
        const std::string body = R"({"data":{"event_type":"call.bench","payload":{"call_control_id":"cc-)" +
                                 std::to_string(made++) + R"("}}})";
        const std::string ts = std::to_string(unix_seconds_now());
        // The signature covers the timestamp, a bar and the body. The same ts and body strings go
        // into the request below, since a single differing byte would make the signature fail.
        const std::string signed_text = ts + "|" + body;
        unsigned char sig[crypto_sign_BYTES];
        // The length output is left null because a detached Ed25519 signature has a fixed size,
        // crypto_sign_BYTES.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                             signed_text.size(), sk);
        return "POST /api/phone/events?key=" + kEventsKey +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\ntelnyx-timestamp: " + ts +
               "\r\ntelnyx-signature-ed25519: " +
               base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Builds the whole batch up front, which keeps signing and string building out of the round
    // trips that send_each times.
    std::vector<std::string> event_requests(int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(event_request());
        return out;
    }
};

EventsBenchNode& bench_node() {
    // Built on the first call and shared by both benchmarks, so its counter runs on from one to
    // the other and no call id comes twice.
    static EventsBenchNode node;
    return node;
}

// Sends each request once on the connection, in order; counts answers other than 200.
asio::awaitable<void> send_each(tcp::socket& socket, const std::vector<std::string>& requests, std::atomic<int>& failures,
                                std::vector<double>* latencies_us) {
    // Lives across requests: whatever a read takes beyond one answer stays here as the start of
    // the next.
    std::string buffer;
    for (const std::string& request : requests) {
        const auto begin = std::chrono::steady_clock::now();
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        auto dynamic = asio::dynamic_buffer(buffer);
        // Returns the length up to and including the blank line, but the read may have gone
        // further, so part or all of the body can already be in the buffer.
        const std::size_t head = co_await asio::async_read_until(socket, dynamic, "\r\n\r\n", asio::use_awaitable);
        // A view into buffer, valid until the next read or erase changes the string; the status
        // and the length are therefore both taken from it before the body is read.
        const std::string_view text(buffer.data(), head);
        // A refused event is counted and its body still read, so the connection stays in step for
        // the next request.
        if (!text.starts_with("HTTP/1.1 200")) ++failures;
        const std::size_t total = head + bench::content_length(text);
        // Reads just the missing rest. With a head of 120 bytes, a body of 30 and 130 bytes in the
        // buffer, total is 150 and 20 more are awaited; asking for the full 30 would wait for
        // bytes that never come.
        if (buffer.size() < total)
            co_await asio::async_read(socket, dynamic, asio::transfer_exactly(total - buffer.size()), asio::use_awaitable);
        buffer.erase(0, total);
        // Null for the warm-up and the load run, which need no single round trips. The time runs
        // from before the write until the whole body is in.
        if (latencies_us)
            latencies_us->push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
}

tcp::socket connected(asio::io_context& io, uint16_t port) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Turns Nagle's algorithm off, so that a small write is not held back waiting for an
    // acknowledgement and counted as latency.
    socket.set_option(tcp::no_delay(true));
    return socket;
}

void BM_PhoneEvent(benchmark::State& state) {
    EventsBenchNode& b = bench_node();
    asio::io_context io;
    tcp::socket socket = connected(io, b.node->port());
    std::atomic<int> failures{0};
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        // 200 untimed-per-request events go first on the same connection, so the measured ones
        // don't include its first use.
        const std::vector<std::string> warm = b.event_requests(200);
        const std::vector<std::string> requests = b.event_requests(kLatencyEvents);
        latencies.clear();
        state.ResumeTiming();
        asio::co_spawn(io, send_each(socket, warm, failures, nullptr), asio::detached);
        // Returns once the coroutine has finished, so the warm-up is over before the measured
        // batch is spawned, and the locals passed by reference outlive their use.
        io.run();
        // An io_context that has run out of work stays stopped; without the restart the next run()
        // would return at once and send nothing.
        io.restart();
        asio::co_spawn(io, send_each(socket, requests, failures, &latencies), asio::detached);
        io.run();
        io.restart();
    }
    if (failures) state.SkipWithError("an event was not taken");
    state.counters["p50_ms"] = bench::percentile(latencies, 0.5) / 1000.0;
    state.counters["p99_ms"] = bench::percentile(latencies, 0.99) / 1000.0;
}

void BM_PhoneEventLoad(benchmark::State& state) {
    EventsBenchNode& b = bench_node();
    asio::io_context io;
    // Filled completely before the first coroutine starts, as each one holds a reference to its
    // socket and a growing vector would move them.
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < kClients; ++i) sockets.push_back(connected(io, b.node->port()));
    std::atomic<int> failures{0};
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<std::string>> batches;
        for (int i = 0; i < kClients; ++i) batches.push_back(b.event_requests(kLoadEventsPerClient));
        state.ResumeTiming();
        // A clock of its own for the counter, started after the batches are built, so signing does
        // not lower the rate.
        const auto begin = std::chrono::steady_clock::now();
        // The eight conversations interleave on this one thread: while one waits for its answer,
        // the others send or read.
        for (int i = 0; i < kClients; ++i) asio::co_spawn(io, send_each(sockets[i], batches[i], failures, nullptr), asio::detached);
        io.run();
        io.restart();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    if (failures) state.SkipWithError("an event was not taken");
    // Three iterations make 24000 events; if they took 2 seconds in all, the counter shows 12000.
    state.counters["events_per_s"] = static_cast<double>(state.iterations()) * kClients * kLoadEventsPerClient / seconds;
}

BENCHMARK(BM_PhoneEvent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhoneEventLoad)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
