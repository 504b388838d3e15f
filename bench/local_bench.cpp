// Local models' hot paths:
//   ReadGgufMeta: a header with a 250,000-entry vocabulary and 2,000 other keys (target: < 25 ms);
//   FitLabelsOverCatalogue: fit_label of every visible catalogue row plus best_catalog_id, per label
//     (target: < 1 us per label);
//   LocalModelsOverview: the whole overview with 200 installed models whose sidecars are present
//     (target: < 5 ms warm);
//   StartLocalRunnerAlreadyServed: start_local_runner for the model the runner serves (target: < 20 us);
//   FirstListingOfNewModels: the model list's first reading of 200 models that arrived without
//     sidecars (target: < 50 ms); the counter "background_ms" is the background reading that follows
//     (every header, one renderer process for the 200 templates, 200 sidecars).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/common/http_client.hpp"
#include "core/local/catalog.hpp"
#include "core/local/fit.hpp"
#include "core/local/gguf.hpp"
#include "core/local/models_dir.hpp"
#include "core/local/overview.hpp"
#include "core/local/runner.hpp"
#include "core/local/model_meta.hpp"
#include "core/local/state.hpp"
#include "core/providers/local.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Appends the object's bytes as they lie in memory, so T must be trivially copyable and the byte
// order is the host's; on a little-endian machine this is the order GGUF uses. Callers name T
// outright because the width is part of the format: put<uint32_t>(out, 3) writes the four bytes 03
// 00 00 00, while a bare 3 would go by the width of int.
template <class T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// A GGUF string is a 64-bit length followed by the bytes, with no terminator: "llama" takes 8 + 5
// = 13 bytes.
void put_string(std::string& out, const std::string& s) {
    put<uint64_t>(out, s.size());
    out += s;
}

// The start of a GGUF header of `keys` entries: the architecture and the layer count first.
std::string header_start(uint64_t keys) {
    // The order is fixed: magic, version, tensor count (none here), then the number of key
    // entries. `keys` includes the two entries written below, so a caller that appends one more
    // passes 3; a count that differs from the entries present would make a reader stop early or
    // run past the end.
    std::string out = "GGUF";
    put<uint32_t>(out, 3);
    put<uint64_t>(out, 0);
    put<uint64_t>(out, keys);
    put_string(out, "general.architecture");
    // Each entry is a key, a 32-bit value type and the value. Type 8 is a string and type 4 an
    // unsigned 32-bit number, so the width written after the type has to match it.
    put<uint32_t>(out, 8);
    put_string(out, "llama");
    put_string(out, "llama.block_count");
    put<uint32_t>(out, 4);
    put<uint32_t>(out, 32);
    return out;
}

fs::path big_header() {
    // The static makes the file once per process, however many times the library calls the
    // benchmark function while it settles on an iteration count.
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "corvane-bench-big-header.gguf";
        // Three named entries (architecture, layer count, token list) and the 2,000 filler keys
        // below.
        std::string out = header_start(3 + 2000);
        put_string(out, "tokenizer.ggml.tokens");
        // An array value: type 9, then the element type (8, strings), then the element count. The
        // elements follow without a type of their own.
        put<uint32_t>(out, 9);
        put<uint32_t>(out, 8);
        put<uint64_t>(out, 250000);
        for (int i = 0; i < 250000; ++i) put_string(out, "token" + std::to_string(i));
        for (int i = 0; i < 2000; ++i) {
            put_string(out, "other.key." + std::to_string(i));
            put<uint32_t>(out, 4);
            put<uint32_t>(out, static_cast<uint32_t>(i));
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(p, std::ios::binary) << out;
        return p;
    }();
    return path;
}

void ReadGgufMeta(benchmark::State& state) {
    // Built ahead of the loop, which keeps writing the file out of the measured time.
    const fs::path path = big_header();
    for (auto _ : state) benchmark::DoNotOptimize(read_gguf_meta(path));
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
}
BENCHMARK(ReadGgufMeta)->Unit(benchmark::kMillisecond);

// The printed time is for one pass over the whole catalogue; the time per label follows from the
// item count set below. With 10 rows a pass would count as 20 labels.
void FitLabelsOverCatalogue(benchmark::State& state) {
    const auto rows = visible_catalog();
    Hardware hw;
    hw.ram_mb = 16384;
    hw.gpu = Gpu{"card", "nvidia", 7168, false};
    for (auto _ : state) {
        for (const auto& row : rows) benchmark::DoNotOptimize(fit_label(row.size_bytes, row.active_b > 0, hw));
        benchmark::DoNotOptimize(best_catalog_id(rows, hw));
    }
    // Each pass labels every row twice (once directly, once inside best_catalog_id).
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows.size() * 2));
}
BENCHMARK(FitLabelsOverCatalogue)->Unit(benchmark::kNanosecond);

// A data folder of its own with a fixed 16 GiB computer without a graphics card.
struct BenchFolder {
    // The process id keeps parallel runs apart, but two instances in one process would share the
    // folder, so one has to be gone before the next is made.
    fs::path dir = fs::temp_directory_path() / ("corvane-bench-local-" + std::to_string(::getpid()));
    std::shared_ptr<LocalModelState> state;

    // The proc folder comes first because an ofstream does not create missing directories.
    // 16777216 kB / 1024 gives 16384 MB. The sys folder is not created and `run` answers nothing,
    // so the hardware of the real machine does not enter the results.
    BenchFolder() {
        fs::create_directories(dir / "proc");
        std::ofstream(dir / "proc/meminfo") << "MemTotal: 16777216 kB\n";
        state = new_model_runner_state(AppPaths{dir, dir}, nullptr);
        HardwareSources sources;
        sources.proc_root = dir / "proc";
        sources.sys_root = dir / "sys";
        sources.run = [](const auto&, const auto&, auto) { return std::nullopt; };
        state->hardware.set_sources(sources);
    }
    ~BenchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A small header-only model file.
    void model(const std::string& file) const {
        // header_start already writes both of the entries it announces here, so nothing needs to
        // be appended.
        std::string out = header_start(2);
        std::ofstream(models_dir(state->paths) / file, std::ios::binary) << out;
    }
};

// Each iteration needs a new folder, since sidecars left by the one before would make the listing
// no longer a first one. Only the local_models call runs with the timer on; the setup, the wait
// for the sidecars and the teardown are paused.
void FirstListingOfNewModels(benchmark::State& st) {
    constexpr int kModels = 200;
    double background_ms = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // Held by pointer so that it can be destroyed at a chosen point, while the timer is
        // paused.
        auto owned = std::make_unique<BenchFolder>();
        BenchFolder& folder = *owned;
        std::vector<std::string> files;
        for (int i = 0; i < kModels; ++i) {
            files.push_back("model-" + std::to_string(i) + "-Q4_K_M.gguf");
            std::string out = header_start(3);
            put_string(out, "tokenizer.chat_template");
            put<uint32_t>(out, 8);
            // The model number makes the 200 templates differ from one another.
            put_string(out, "{% if messages[0].role != 'system' %}You are model " + std::to_string(i) +
                                ".\n{% endif %}{% for m in messages %}{{ m.content }}{% endfor %}");
            std::ofstream(models_dir(folder.state->paths) / files.back(), std::ios::binary) << out;
        }
        st.ResumeTiming();
        benchmark::DoNotOptimize(local_models(folder.state->paths, &folder.state->meta_cache));
        st.PauseTiming();
        // Starts after the listing has returned, so background_ms leaves out the listing itself.
        const auto began = std::chrono::steady_clock::now();
        auto all_written = [&] {
            for (const auto& file : files)
                if (!fs::exists(model_meta_path(folder.state->paths, file))) return false;
            return true;
        };
        // Polls every millisecond, which bounds how finely background_ms can resolve. After 60
        // seconds it gives up without an error, and the iteration then adds about 60000 ms to the
        // counter.
        while (!all_written() && std::chrono::steady_clock::now() - began < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        background_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        owned.reset();  // its workers are joined outside the timing
        st.ResumeTiming();
    }
    st.counters["background_ms"] = background_ms / static_cast<double>(st.iterations());
}
// The count is fixed because the library would otherwise pick it from the short timed part and
// repeat the much longer untimed setup many times.
BENCHMARK(FirstListingOfNewModels)->Unit(benchmark::kMillisecond)->Iterations(3);

void LocalModelsOverview(benchmark::State& st) {
    BenchFolder folder;
    for (int i = 0; i < 200; ++i) folder.model("model-" + std::to_string(i) + "-Q4_K_M.gguf");
    benchmark::DoNotOptimize(local_models_overview(*folder.state, OverviewSources{}));  // writes the sidecars
    for (auto _ : st) benchmark::DoNotOptimize(local_models_overview(*folder.state, OverviewSources{}));
}
BENCHMARK(LocalModelsOverview)->Unit(benchmark::kMillisecond);

// The fake host reports a running runner and its start and stop do nothing, so no process is
// launched and the measurement covers the check alone. The current model has to carry the same
// name as the one asked for, "m.gguf", or this would no longer be the already-served case.
void StartLocalRunnerAlreadyServed(benchmark::State& st) {
    BenchFolder folder;
    folder.model("m.gguf");
    fs::create_directories(folder.dir / "runtime/llama");
    // An empty file stands in for the runner's program; the fake host does not execute it.
    std::ofstream(folder.dir / "runtime/llama/llama-server") << "";
    auto host = std::make_shared<ModelRunnerHost>();
    host->status = [](const std::string&) { return RunnerRun{true, {}}; };
    host->start = [](RunnerConfig) -> boost::asio::awaitable<void> { co_return; };
    host->stop = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    folder.state->runner_host = host;
    folder.state->set_current_model(CurrentModel{"m.gguf", std::nullopt});
    boost::asio::io_context io;
    const auto client = HttpClient::create();
    for (auto _ : st) {
        boost::asio::co_spawn(io, start_local_runner(folder.state, client, "m.gguf", 8192, std::nullopt),
                              boost::asio::detached);
        // run() leaves the context stopped once its work is done, and without restart() the next
        // pass would return at once with the coroutine still waiting.
        io.restart();
        io.run();
    }
}
BENCHMARK(StartLocalRunnerAlreadyServed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
