// Interface packs: serving a pack's file, and installing a whole pack.
//
//   BM_AppJsBuiltIn      GET /app.js on a running node without a pack (the built-in file, from memory)
//   BM_AppJsFromPack     the same with a pack active whose app.js has the same bytes: p50_ms within
//                        10 % of the built-in one
//   BM_InstallPack       one update check that installs a 20 MiB pack of 2,000 files from a loopback
//                        site (fetch, hash, verify, unpack, write): under 1 s; extra_MB (the peak
//                        resident memory it added) under 3 times the archive plus its files
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "peak_memory.hpp"
#include "route_latency.hpp"
#include "core/account/service/account_client.hpp"
#include "core/common/blocking.hpp"
#include "core/common/files.hpp"
#include "core/common/signed_request.hpp"
#include "core/state/state.hpp"
#include "core/housekeeping/active_pack.hpp"
#include "core/housekeeping/pack_update.hpp"
#include "server/web_files.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"
#include "support/ui_pack_builder.hpp"

namespace corvane {
namespace {

constexpr int kRequests = 5000;
constexpr int kWarmUp = 500;

using bench::reset_peak_rss;
using bench::status_kb;

const test::TestPublisher& publisher() {
    static const test::TestPublisher instance;
    static const bool key_set = [] { return ::setenv("MG_UI_PACK_KEY", instance.key_text().c_str(), 1) == 0; }();
    (void)key_set;
    return instance;
}

// A data folder, with a pack kept in it when `with_pack`: index.html and app.js as built in.
AppPaths node_folder(bool with_pack) {
    AppPaths paths = bench::keyed_data_folder(bench::scratch_folder(with_pack ? "corvane-pack-bench" : "corvane-plain-bench"));
    if (!with_pack) return paths;
    const std::string archive = test::make_simple_pack(std::string(embedded_web_file("index.html")->bytes),
                                                       std::string(embedded_web_file("app.js")->bytes));
    const std::string sha = sha256_hex(archive);
    create_dirs(ui_pack_dir(paths.data_dir));
    write_file(ui_pack_dir(paths.data_dir) / "pack.tar.gz", archive);
    write_file(ui_pack_dir(paths.data_dir) / "active.json",
               active_pack_record_text({"1.0.0", "", 1, sha, publisher().sign("1.0.0", 1, sha)}));
    return paths;
}

void serve_app_js(benchmark::State& state, bool with_pack) {
    publisher();
    const AppPaths paths = node_folder(with_pack);
    NodeOptions options = bench::offline_node_options();
    options.timings.ui_pack_first = std::chrono::hours(24);
    {
        NodeProcess node(load_engine(paths), "127.0.0.1", 0, std::move(options), 2);
        if (with_pack && !ui_pack_file(*node.context()->ui_pack, "app.js")) state.SkipWithError("the pack was not loaded");
        bench::measure_route(state, node.port(), "/app.js", {}, kRequests, kWarmUp);
    }
    state.counters["bytes"] = static_cast<double>(embedded_web_file("app.js")->bytes.size());
    remove_all_quietly(paths.data_dir);
}

void BM_AppJsBuiltIn(benchmark::State& state) { serve_app_js(state, false); }
void BM_AppJsFromPack(benchmark::State& state) { serve_app_js(state, true); }
BENCHMARK(BM_AppJsBuiltIn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AppJsFromPack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallPack(benchmark::State& state) {
    publisher();
    // 2,000 files of incompressible bytes, so that the archive is as large as its files.
    std::mt19937_64 random(7);
    std::vector<test::PackEntryFile> files{{"index.html", "<p>pack</p>"}, {"app.js", "js"}};
    for (int i = 2; i < 2000; ++i) {
        std::string bytes(10'000, '\0');
        for (size_t j = 0; j < bytes.size(); j += 8) {
            const uint64_t r = random();
            std::memcpy(bytes.data() + j, &r, std::min<size_t>(8, bytes.size() - j));
        }
        files.push_back({"assets/f" + std::to_string(i) + ".bin", std::move(bytes)});
    }
    const std::string archive = test::make_pack_archive(files);
    if (archive.size() > kMaxPackArchiveBytes) state.SkipWithError("the pack came out too large");
    files.clear();

    // The site serves the archive from the one copy above, piece by piece, and lists the seq of the
    // iteration: nothing it holds grows with the iterations.
    test::FakeHttpServer site;
    std::atomic<uint64_t> seq{0};
    const std::string sha = sha256_hex(archive);
    site.on("GET", "/ui/p.tgz", [&archive](const test::RecordedRequest&) {
        test::FakeReply reply = test::FakeReply::text(200, "");
        reply.chunked = false;
        reply.source = test::FakeReply::Source{.size = archive.size(),
                                               .read = [&archive](uint64_t offset, size_t length) {
                                                   return archive.substr(offset, length);
                                               }};
        return reply;
    });
    site.on("GET", "/ui/pack.json", [&](const test::RecordedRequest&) {
        const uint64_t n = seq.load();
        const nlohmann::json entry{{"app", "1.0.0"}, {"seq", n}, {"sha256", sha}, {"sig", publisher().sign("1.0.0", n, sha)},
                                   {"file", "p.tgz"}};
        return test::FakeReply::json(200, nlohmann::json{{"packs", nlohmann::json::array({entry})}}.dump());
    });
    const AppPaths paths = bench::keyed_data_folder(bench::scratch_folder("corvane-install-bench"));
    {
        AppConfig config = load_app_config(paths);
        config.account.service_url = site.url() + "/account/";
        save_app_config(config, paths);
    }
    auto engine = load_engine(paths);
    const UiPackPlace place = test::run_async(ui_pack_place(engine));
    BlockingPool blocking(4);
    const int64_t before = status_kb("VmRSS:");
    reset_peak_rss();
    for (auto _ : state) {
        state.PauseTiming();
        ++seq;
        auto slot = std::make_shared<ActivePackSlot>();
        state.ResumeTiming();
        const nlohmann::json status = test::run_async(check_ui_pack(place, slot, blocking));
        if (status["seq"] != seq.load()) state.SkipWithError("the pack was not installed");
    }
    state.counters["archive_MB"] = static_cast<double>(archive.size()) / (1024.0 * 1024.0);
    state.counters["extra_MB"] = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
    engine.reset();
    remove_all_quietly(paths.data_dir);
}
BENCHMARK(BM_InstallPack)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
