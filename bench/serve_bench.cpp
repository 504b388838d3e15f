// The OpenAI-style endpoint of a running node against the model runner asked directly. The runner
// is a loopback stand-in (tests/support's fake HTTP server) that the node believes already serves
// the model, so every request goes straight to the forwarding.
//
//   BM_FirstChunk/direct|endpoint   a streamed chat on a keep-alive connection: the time from sending
//                                   the request to the first body chunk; counter p50_us (target: the
//                                   endpoint adds at most 0.5 ms at the median)
//   BM_NodeRoundTrip                a whole answer of the node's lightest route (/api/auth/check) on
//                                   a keep-alive connection: counter p50_us, the floor any route of
//                                   the node pays (no target; it puts BM_FirstChunk's figures in scale)
//   BM_Stream10k/direct|endpoint    one streamed reply of 10,000 events, each written on its own by
//                                   the runner: counter chunks_per_s (target: the endpoint reaches
//                                   95 % of the direct rate)
//
// Sizes: SERVE_BENCH_CHUNKS (10000). Only 127.0.0.1 is used.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/runner.hpp"
#include "server/node.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

const std::string kBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m.gguf","stream":true})";

std::vector<std::string> events(int count) {
    std::vector<std::string> out;
    out.reserve(count + 1);
    for (int i = 0; i < count; ++i)
        out.push_back(R"(data: {"choices":[{"delta":{"content":"word "},"index":0}]})"
                      "\n\n");
    out.push_back("data: [DONE]\n\n");
    return out;
}

// A node on a fresh data folder whose model runner is the stand-in, serving m.gguf.
struct Setup {
    TempDir dir;
    test::FakeHttpServer runner;
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;

    Setup() {
        ::setenv("MG_UPDATE_URL", "http://127.0.0.1:9", 1);
        AppPaths paths = resolve_data_folder(dir.path());
        engine = load_engine(paths);
        auto state = engine->local_runtime;
        std::ofstream(models_dir(paths) / "m.gguf", std::ios::binary) << std::string("GGUF\3\0\0\0", 8)
                                                                      << std::string(16, '\0');
        auto host = std::make_shared<ModelRunnerHost>();
        host->status = [](const std::string&) { return RunnerRun{true, {}}; };
        state->runner_host = host;
        state->runner_port = runner.port();
        state->set_current_model(CurrentModel{"m.gguf", std::nullopt});
        NodeOptions options;
        options.timings.runtime_check_delay = std::chrono::hours(1);
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, std::move(options), 2);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Sends one streamed chat and reads the answer to its end; the time to the first body chunk.
std::chrono::duration<double> one_chat(test::HttpTestClient& client, const std::string& target, double* total_s) {
    const auto begin = Clock::now();
    client.send_request("POST", target, {{"content-type", "application/json"}}, kBody);
    auto head = client.read_head();
    if (head.status != 200) throw std::runtime_error("status " + std::to_string(head.status));
    auto first = client.read_chunk();
    const auto first_at = Clock::now();
    if (!first) throw std::runtime_error("no body");
    while (client.read_chunk()) {
    }
    if (total_s) *total_s = std::chrono::duration<double>(Clock::now() - begin).count();
    return first_at - begin;
}

void run(benchmark::State& state, bool through_node, const std::vector<std::string>& reply, bool first_chunk) {
    Setup& s = setup();
    s.runner.on("POST", "/v1/chat/completions", test::FakeReply::pieces(reply));
    const uint16_t port = through_node ? s.node->port() : s.runner.port();
    const std::string target = through_node ? "/api/serve/v1/chat/completions" : "/v1/chat/completions";
    test::HttpTestClient client(port);
    one_chat(client, target, nullptr);  // warm: connections made, caches filled
    std::vector<double> samples;
    for (auto _ : state) {
        double total = 0;
        auto first = one_chat(client, target, &total);
        const double seconds = first_chunk ? first.count() : total;
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples.empty() ? 0 : samples[samples.size() / 2];
    if (first_chunk) state.counters["p50_us"] = median * 1e6;
    else state.counters["chunks_per_s"] = median > 0 ? static_cast<double>(reply.size()) / median : 0;
}

void BM_FirstChunk(benchmark::State& state) {
    static const std::vector<std::string> reply = events(3);
    run(state, state.range(0) == 1, reply, true);
}
BENCHMARK(BM_FirstChunk)->ArgName("endpoint")->Arg(0)->Arg(1)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NodeRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    test::HttpTestClient client(s.node->port());
    std::vector<double> samples;
    for (auto _ : state) {
        const auto begin = Clock::now();
        client.send_request("GET", "/api/auth/check", {}, "");
        auto head = client.read_head();
        client.read_body(head);
        const double t = std::chrono::duration<double>(Clock::now() - begin).count();
        samples.push_back(t);
        state.SetIterationTime(t);
    }
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
}
BENCHMARK(BM_NodeRoundTrip)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Stream10k(benchmark::State& state) {
    static const std::vector<std::string> reply = events(static_cast<int>(bench::env_size("SERVE_BENCH_CHUNKS", 10000)));
    run(state, state.range(0) == 1, reply, false);
}
BENCHMARK(BM_Stream10k)->ArgName("endpoint")->Arg(0)->Arg(1)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
