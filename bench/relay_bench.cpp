// A large answer through the account service's relay tunnel, end to end on loopback: the asking
// node's tunnel_request and its reply stream of tunnel_more chunks, the serving node's poll and its
// relayed call of its own API (a local server giving 10 MB), parts of a little over 64 KiB, and the
// fake account service between them. Reports bytes per second of the whole answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/service/account_client.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/account/relay/relay_serve.hpp"
#include "core/account/relay/tunnel_stream.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/blocking.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "support/edit_config.hpp"
#include "support/fake_account_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// The service address must be in the config before load_engine reads it, while the token is put in
// afterwards through the engine's own secrets.
std::shared_ptr<EngineState> signed_in_engine(const test::TempDir& dir, const std::string& service_url) {
    AppPaths paths = resolve_data_folder(dir.path());
    test::edit_config(paths, [&](AppConfig& c) { c.account.service_url = service_url; });
    auto engine = load_engine(paths);
    change_secrets(paths, engine->secrets, [](Secrets& s) { s["account_token"] = "token"; });
    return engine;
}

// The serving node's side of the relay, on a thread of its own: it polls the fake account service
// for relayed requests and serves each against `port` until it goes.
class RelayServing {
public:
    // Takes account by reference, so it must outlive this object; the engine and the pool are held
    // as shared pointers by the thread. Requests are served one after another, and the next poll
    // starts when the current ones are done.
    RelayServing(test::FakeAccountService& account, std::shared_ptr<EngineState> serving,
                 std::shared_ptr<BlockingPool> pool, uint16_t port)
        : thread_([this, &account, serving, pool, port] {
              auto client = HttpClient::create();
              while (!stop_) {
                  HttpRequest poll;
                  poll.method = "POST";
                  poll.url = account.service_url() + "api.php?op=tunnel_poll";
                  poll.body = json{{"node_id", "serving"}}.dump();
                  auto answer = client->send_blocking(poll);
                  if (answer.status != 200) continue;
                  const json polled = json::parse(answer.body);
                  for (const auto& r : polled["requests"])
                      test::run_async(serve_tunnel_request(serving, pool, port, r["id"], r["request"]));
              }
          }) {}
    ~RelayServing() {
        // Set before the join, or the loop would never end. The thread looks at the flag between
        // polls, so the join can wait for a poll or a relayed request still under way.
        stop_ = true;
        thread_.join();
    }

private:
    // Declared before thread_, so it is initialised when the thread starts and first reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Asks for /api/big through the relay and returns the size of the body. The first post may already
// bring chunks; the reply stream then supplies the body piece by piece.
boost::asio::awaitable<size_t> ask(std::shared_ptr<EngineState> engine, std::shared_ptr<BlockingPool> pool) {
    json request{{"node_id", "serving"}, {"method", "GET"}, {"path", "/api/big"}, {"headers", json::object()}, {"body", ""}};
    auto client = engine->account_memory->tunnel_client();
    json answer = co_await account_post(*client, engine, *pool, "tunnel_request", std::move(request), true);
    TunnelReplyState state;
    state.id = answer["id"].get<std::string>();
    state.engine = engine;
    state.blocking = pool;
    // Puts the chunks that came with the answer into the state before it is moved into the stream;
    // left out, the start of the body would be missing from the total.
    take_tunnel_chunks(state, tunnel_chunks_of(answer));
    auto body = stream_tunnel_reply(std::move(state));
    size_t total = 0;
    while (auto piece = co_await body->next_chunk()) total += piece->size();
    co_return total;
}

void BM_RelayTenMegabytes(benchmark::State& state) {
    constexpr uint64_t kSize = 10 * 1024 * 1024;
    test::FakeAccountService account;
    account.set_hold(std::chrono::milliseconds(1000));
    test::FakeHttpServer local;  // the serving node's own API
    test::FakeReply big;
    test::FakeReply::Source source;
    source.size = kSize;
    // Makes each part when it is asked for, so the source doesn't hold the 10 MB itself.
    source.read = [](uint64_t, size_t n) { return std::string(n, 'r'); };
    big.source = source;
    big.headers = {{"content-type", "application/octet-stream"}};
    local.on("GET", "/api/big", big);

    test::TempDir asking_dir, serving_dir;
    auto asking = signed_in_engine(asking_dir, account.service_url());
    auto serving = signed_in_engine(serving_dir, account.service_url());
    auto pool = std::make_shared<BlockingPool>(4);

    // Declared after everything its thread uses, so it is destroyed first and the thread is joined
    // while the service, engine, pool and local server still exist.
    RelayServing relay(account, serving, pool, local.port());
    for (auto _ : state) {
        const size_t got = test::run_async(ask(asking, pool));
        if (got != kSize) state.SkipWithError("short answer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
// Wall time, since much of the work happens on threads other than the one that runs the loop.
BENCHMARK(BM_RelayTenMegabytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Events written one by one on the serving node's event stream, 50 ms apart: how long each takes to
// reach the asking node through the relay (p50 and p95 in milliseconds).
void BM_RelayEventLatency(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t kEvents = 40;
    // The fixed size lets both ends find an event by arithmetic: number n occupies the bytes from
    // n * 32 up to (n + 1) * 32.
    constexpr size_t kEventSize = 32;  // "data: <n>" padded, then a blank line
    test::FakeAccountService account;
    account.set_hold(std::chrono::milliseconds(1000));
    test::FakeHttpServer local;
    // Guards written, which the source fills while the fake server reads from it and the asking
    // coroutine looks up on arrival.
    std::mutex mutex;
    std::vector<Clock::time_point> written(kEvents);
    test::FakeReply events;
    test::FakeReply::Source source;
    source.size = kEvents * kEventSize;
    // One event per read, so the offset names it: offset 96 is event 3.
    source.piece = kEventSize;
    source.read = [&](uint64_t offset, size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t n = offset / kEventSize;
        std::string text = "data: " + std::to_string(n);
        // "data: 7" is 7 characters, padded to 30; the two newlines added on return make it 32.
        text.resize(kEventSize - 2, ' ');
        std::lock_guard lock(mutex);
        // Stamped after the 50 ms pause and just before the event is handed over, so the pause is
        // not part of the delay.
        written[n] = Clock::now();
        return text + "\n\n";
    };
    events.source = source;
    events.headers = {{"content-type", "text/event-stream"}};
    local.on("GET", "/api/big", events);

    test::TempDir asking_dir, serving_dir;
    auto asking = signed_in_engine(asking_dir, account.service_url());
    auto serving = signed_in_engine(serving_dir, account.service_url());
    auto pool = std::make_shared<BlockingPool>(4);
    RelayServing relay(account, serving, pool, local.port());

    std::vector<double> delays;
    auto read_events = [&]() -> boost::asio::awaitable<void> {
        json request{{"node_id", "serving"}, {"method", "GET"}, {"path", "/api/big"}, {"headers", json::object()}, {"body", ""}};
        auto client = asking->account_memory->tunnel_client();
        json answer = co_await account_post(*client, asking, *pool, "tunnel_request", std::move(request), true);
        TunnelReplyState reply;
        reply.id = answer["id"].get<std::string>();
        reply.engine = asking;
        reply.blocking = pool;
        take_tunnel_chunks(reply, tunnel_chunks_of(answer));
        auto body = stream_tunnel_reply(std::move(reply));
        std::string seen;
        size_t next = 0;
        while (auto piece = co_await body->next_chunk()) {
            // One time for the whole piece: events that arrive together share their arrival.
            const Clock::time_point now = Clock::now();
            seen += *piece;
            // A piece may end inside an event or hold several. With 80 bytes seen, events 0 and 1
            // are complete at 32 and 64, and event 2 waits until 96 are there.
            while (seen.size() >= (next + 1) * kEventSize) {
                std::lock_guard lock(mutex);
                delays.push_back(std::chrono::duration<double, std::milli>(now - written[next]).count());
                ++next;
            }
        }
    };
    for (auto _ : state) test::run_async(read_events());
    // Leaves before the indexing below if the count is off, so the list there holds 40 delays for
    // the one iteration.
    if (delays.size() != kEvents * state.iterations()) {
        state.SkipWithError("events lost on the way");
        return;
    }
    std::sort(delays.begin(), delays.end());
    state.counters["p50_ms"] = delays[delays.size() / 2];
    // Whole-number arithmetic: 40 * 95 / 100 is index 38, the second largest of the 40 delays, and
    // the median above is index 20.
    state.counters["p95_ms"] = delays[delays.size() * 95 / 100];
}
BENCHMARK(BM_RelayEventLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
