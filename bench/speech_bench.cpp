// The speech routes of a node on two io threads in this process, against the local stand-in of an
// OpenAI-compatible speech server (tests/support/fake_speech_services.hpp), each beside the same
// request made straight to the stand-in with the node's HTTP client:
//
//   BM_Transcribe/node     POST /api/speech/transcribe of a 2 MiB recording, over one keep-alive
//                          connection; the node posts it on as a form
//   BM_Transcribe/direct   the same form posted to the stand-in with libcurl
//   BM_Speak/node          POST /api/speech/speak, answered by the stand-in with 1 MB of audio
//   BM_Speak/direct        the same speech request posted to the stand-in
//
// Counters: p50_ms and p99_ms of a round trip, and big_allocs, the allocations of 1 MiB or more per
// request in this whole process (node, client and stand-in), which tells how often the recording or
// the audio is held anew on the way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/http_client.hpp"
#include "core/config/config_file.hpp"
#include "core/state/state.hpp"
#include "server/node.hpp"
#include "support/fake_speech_services.hpp"

namespace {
std::atomic<uint64_t> g_big_allocations{0};
constexpr std::size_t kBig = 1 << 20;
}  // namespace

void* operator new(std::size_t size) {
    if (size >= kBig) g_big_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvane {
namespace {

constexpr int kRequests = 200;
constexpr int kWarmUp = 20;
constexpr std::size_t kRecordingBytes = 2 * 1024 * 1024;
constexpr std::size_t kAudioBytes = 1000 * 1000;

struct SpeechBenchNode {
    fs::path dir;
    AppPaths paths;
    test::FakeSpeechServices services;
    std::string recording = std::string(kRecordingBytes, 'r');
    std::unique_ptr<NodeProcess> node;

    SpeechBenchNode() {
        spdlog::set_level(spdlog::level::warn);
        services.server.on("POST", "/openai/v1/audio/speech",
                           test::FakeReply::pieces({std::string(kAudioBytes, 'a')}, "audio/mpeg"));
        dir = bench::scratch_folder("corvane-speech-bench");
        paths = bench::keyed_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.speech.stt_kind = config.speech.tts_kind = "openai-compat";
        config.speech.stt_url = config.speech.tts_url = services.openai_base();
        save_app_config(config, paths);
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    }
    ~SpeechBenchNode() {
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

SpeechBenchNode& bench_node() {
    static SpeechBenchNode node;
    return node;
}

std::string post(const std::string& target, const std::string& type, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kSpeakBody = R"({"text": "Read this reply aloud, please.", "voice": "nova"})";

void through_node(benchmark::State& state, std::string request) {
    SpeechBenchNode& b = bench_node();
    const uint64_t before = g_big_allocations.load();
    bench::measure_route(state, b.node->port(), "", std::move(request), kRequests, kWarmUp);
    state.counters["big_allocs"] =
        static_cast<double>(g_big_allocations.load() - before) / (state.iterations() * (kRequests + kWarmUp));
}

void BM_Transcribe_node(benchmark::State& state) {
    through_node(state, post("/api/speech/transcribe", "audio/webm", bench_node().recording));
}

void BM_Speak_node(benchmark::State& state) { through_node(state, post("/api/speech/speak", "application/json", kSpeakBody)); }

// The same request sent straight to the stand-in, `make` giving a fresh copy each time.
template <class Make>
void direct(benchmark::State& state, Make make) {
    bench_node();
    auto client = HttpClient::create();
    std::vector<double> latencies;
    uint64_t allocations = 0;
    for (auto _ : state) {
        latencies.clear();
        for (int i = 0; i < kRequests + kWarmUp; ++i) {
            HttpRequest request = make();
            const uint64_t before = g_big_allocations.load();
            const auto begin = std::chrono::steady_clock::now();
            HttpResult result = client->send_blocking(std::move(request));
            const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
            allocations += g_big_allocations.load() - before;
            if (result.status != 200) state.SkipWithError("the stand-in did not answer 200");
            if (i >= kWarmUp) latencies.push_back(us);
        }
    }
    state.counters["p50_ms"] = bench::percentile(latencies, 0.5) / 1000.0;
    state.counters["p99_ms"] = bench::percentile(latencies, 0.99) / 1000.0;
    state.counters["big_allocs"] = static_cast<double>(allocations) / (state.iterations() * (kRequests + kWarmUp));
}

void BM_Transcribe_direct(benchmark::State& state) {
    direct(state, [] {
        HttpRequest request;
        request.method = "POST";
        request.url = bench_node().services.openai_base() + "/v1/audio/transcriptions";
        // The recording as the node holds it: one buffer, handed over.
        request.form.push_back({"file", bench_node().recording, "speech.webm", "audio/webm"});
        request.form.push_back({"response_format", "json", std::nullopt, std::nullopt});
        request.form.push_back({"model", "whisper-1", std::nullopt, std::nullopt});
        return request;
    });
}

void BM_Speak_direct(benchmark::State& state) {
    direct(state, [] {
        HttpRequest request;
        request.method = "POST";
        request.url = bench_node().services.openai_base() + "/v1/audio/speech";
        request.headers.push_back({"content-type", "application/json"});
        request.body = R"({"input":"Read this reply aloud, please.","model":"tts-1","response_format":"mp3","voice":"nova"})";
        return request;
    });
}

BENCHMARK(BM_Transcribe_node)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Transcribe_direct)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Speak_node)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Speak_direct)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
