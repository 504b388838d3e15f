// The OpenAI-compatible client against a local stand-in service on 127.0.0.1:
//   FirstItemLatency: from the moment the service writes the first byte of a reply's first event to
//     the moment the reply stream hands out the first text item (manual time, per reply);
//   StreamThroughput: items per second through a reply of 10,000 events, each written on its own;
//     "service_ms" is how long the stand-in took to write them, for comparison.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "core/providers/openai.hpp"
#include "loopback_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane;
namespace asio = boost::asio;

// A one-route stand-in: answers every request on a connection with the current script.
class StandIn {
public:
    enum class Script { first_item, many_items };

    std::string base_url() const { return fmt::format("http://127.0.0.1:{}/v1", server_.port()); }
    // These four are atomic because the benchmark's thread and the serving code share them: script
    // and events go in, the two times come out.
    std::atomic<Script> script{Script::first_item};
    std::atomic<int> events{10000};
    std::atomic<int64_t> first_byte_ns{0};
    std::atomic<int64_t> write_ns{0};

private:
    // send() may take only part of the bytes, so it is repeated from the offset reached.
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // process.
    static bool send_all(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // One server-sent event as one HTTP chunk: the size in hex, then the data. For "[DONE]" the
    // event is "data: [DONE]" and two newlines, 14 bytes, so the size line reads e.
    static std::string chunk(const std::string& data) {
        std::string event = "data: " + data + "\n\n";
        return fmt::format("{:x}\r\n{}\r\n", event.size(), event);
    }

    // Serves one connection, request after request, until recv reports its end or an error, and
    // then closes it.
    void serve(int c) {
        std::string buf;
        char tmp[65536];
        for (;;) {
            size_t head;
            while ((head = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0) return (void)::close(c);
                buf.append(tmp, static_cast<size_t>(n));
            }
            size_t length = 0;
            // Leaving out the first letter finds both Content-Length and content-length. The text
            // searched for is 15 characters long, hence the 15 below; a match after the head is
            // part of the body and is ignored, which leaves the length at 0.
            auto cl = buf.find("ontent-Length: ");
            if (cl == std::string::npos) cl = buf.find("ontent-length: ");
            if (cl != std::string::npos && cl < head) length = std::stoul(buf.substr(cl + 15));
            while (buf.size() < head + 4 + length) {
                ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
                if (n <= 0) return (void)::close(c);
                buf.append(tmp, static_cast<size_t>(n));
            }
            // Removes the head, the 4 bytes of the blank line and the body. A body left behind
            // would be read as the start of the next request.
            buf.erase(0, head + 4 + length);

            send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
            const std::string text = R"({"choices":[{"delta":{"content":"token"},"index":0}]})";
            if (script == Script::first_item) {
                // Let the client take the answer and start waiting for the first item.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Stored before the send, so it is set by the time the client can see the item,
                // and the measured span includes the send itself.
                first_byte_ns = Clock::now().time_since_epoch().count();
                send_all(c, chunk(text));
            } else {
                auto start = Clock::now();
                for (int i = 0, n = events; i < n; ++i) send_all(c, chunk(text));
                // Stored before the closing event goes out, so a client that has read the reply to
                // its end finds the time of that same reply.
                write_ns = (Clock::now() - start).count();
            }
            // The empty chunk ends the body without closing the connection, which can then carry
            // the next request.
            send_all(c, chunk("[DONE]") + "0\r\n\r\n");
        }
    }

    LoopbackServer server_{[this](int c) { serve(c); }};  // last: it stops first
};

// Runs one coroutine to its end on the calling thread and returns its result; get() rethrows what
// it threw. The restart lets the same context serve one iteration after another.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
    auto done = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return done.get();
}

ChatRequest request() {
    ChatRequest req;
    req.model = "bench-model";
    req.messages = {ModelMessage{Role::user, {TextPart{"go"}}}};
    return req;
}

std::shared_ptr<OpenAiProvider> provider_for(const StandIn& service) {
    ProviderConfig config;
    config.kind = ProviderKind::openai_compat;
    config.base_url = service.base_url();
    return new_openai_provider("bench", config, "sk-bench", HttpClient::create(), std::make_shared<ProviderCaches>());
}

void FirstItemLatency(benchmark::State& state) {
    StandIn service;
    service.script = StandIn::Script::first_item;
    auto provider = provider_for(service);
    asio::io_context io;
    for (auto _ : state) {
        // The lambda is called on the spot, and its closure lives until the end of this full
        // expression. That covers the whole run(), so the coroutine can use its captures
        // throughout.
        int64_t seen_ns = run(io, [&]() -> asio::awaitable<int64_t> {
            ChatRequest req = request();
            auto stream = co_await provider->chat(std::move(req));
            auto first = co_await stream->next();
            // Taken right after the first item, before the rest of the reply is read.
            int64_t at = Clock::now().time_since_epoch().count();
            benchmark::DoNotOptimize(first);
            // Reads the reply to its end, so that nothing of it is left over for the next
            // iteration.
            while (co_await stream->next()) {
            }
            co_return at;
        }());
        // Nanoseconds to the seconds the library expects: a difference of 150000 becomes 0.00015,
        // shown as 150 microseconds.
        state.SetIterationTime(static_cast<double>(seen_ns - service.first_byte_ns.load()) / 1e9);
    }
}
BENCHMARK(FirstItemLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void StreamThroughput(benchmark::State& state) {
    StandIn service;
    service.script = StandIn::Script::many_items;
    service.events = static_cast<int>(state.range(0));
    auto provider = provider_for(service);
    asio::io_context io;
    int64_t items = 0;
    double service_ms = 0;
    for (auto _ : state) {
        items += run(io, [&]() -> asio::awaitable<int64_t> {
            ChatRequest req = request();
            auto stream = co_await provider->chat(std::move(req));
            int64_t n = 0;
            while (auto e = co_await stream->next()) ++n;
            co_return n;
        }());
        service_ms += static_cast<double>(service.write_ns.load()) / 1e6;
    }
    state.SetItemsProcessed(items);
    // The mean per reply, to set beside the time of an iteration: what lies above it is not
    // explained by the service's writing.
    state.counters["service_ms"] = service_ms / static_cast<double>(state.iterations());
}
BENCHMARK(StreamThroughput)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
