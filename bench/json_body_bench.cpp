// Reading request bodies of the largest size the general route limit lets through (2 MiB): a
// record read straight from the text, and the same text read as a free JSON value.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "server/api/records/chat_records.hpp"
#include "core/record/json_body.hpp"

namespace corvane {
namespace {

// A SendBody of about 2 MiB: a long message with escapes, many attachments and unknown members.
std::string big_body() {
    std::string text;
    while (text.size() < 1'000'000) text += "Line with \\\"quotes\\\", tabs\\t and letters \\u00e9 here.\\n";
    std::string body = "{\"text\":\"" + text + "\",\"attachments\":[";
    for (int i = 0; i < 20'000; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "-notes.txt\"";
    body += "],\"extra\":[";
    for (int i = 0; i < 20'000; ++i) body += (i ? "," : "") + std::string("{\"k\":[1,2.5,true,null]}");
    return body + "],\"agent\":\"ann\"}";
}

const std::string& body() {
    static const std::string b = big_body();
    return b;
}

void BM_ReadRecordBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_json_body<SendBody>("application/json", body()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ReadRecordBody)->Unit(benchmark::kMillisecond);

void BM_ReadFreeValueBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(read_json_value_body("application/json", body()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ReadFreeValueBody)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
