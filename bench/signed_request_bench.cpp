// What a signed call between the account's computers costs each side beside the call itself: the
// caller's signature, and the receiver's check with 10,000 signatures already in its replay cache.
#include <benchmark/benchmark.h>

#include <string>

#include "core/common/signed_request.hpp"

namespace corvane {
namespace {

constexpr int64_t kNow = 1'800'000'000;
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kBody = R"({"text":"hello from the other computer","agent":"ann"})";

void BM_Sign(benchmark::State& state) {
    int64_t ts = kNow;
    for (auto _ : state) benchmark::DoNotOptimize(sign_request(kKey, "POST", "/api/models?fresh=1", "node-a", kBody, ts++));
}
BENCHMARK(BM_Sign);

void BM_VerifyWithFullCache(benchmark::State& state) {
    ReplayCache seen(kNow);
    for (int i = 0; i < 10'000; ++i) seen.take(std::to_string(i), kNow, kNow);
    uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = sign_request(kKey, "POST", "/api/models?fresh=1", "node-" + std::to_string(n++), kBody, kNow);
        state.ResumeTiming();
        SignedRequestView view{"POST", "/api/models?fresh=1", s.node, s.ts, s.sig, kBody};
        benchmark::DoNotOptimize(verify_signed_request(kKey, view, kNow, seen));
        benchmark::DoNotOptimize(reply_signature(kKey, s.sig));
    }
    state.counters["cache"] = static_cast<double>(seen.size());
}
BENCHMARK(BM_VerifyWithFullCache);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
