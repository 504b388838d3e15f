// The media tools and settings routes:
//
//   BM_TryCloud           POST /api/media/try with the kind's cloud service an image API fake that
//                         answers at once with a 1 MB picture; p50 and p99 in ms, fake_p50_ms (the
//                         same picture request sent straight to the fake), fresh_client_p50_ms (the
//                         same with a new client for each request) and added_p50_ms (aim: at most
//                         3 ms added at p50); try_media_p50_ms and image_api_p50_ms, the making and
//                         the image API client alone
//   BM_OtherComputerBody  the request to another computer built from four 5 MB pictures (read,
//                         Base64, JSON); MB_per_s of body (aim: 200 or more) and peak_x, the peak
//                         memory added as a multiple of the body (aim: at most 3)
//   BM_ToolDefinitions    media_tool_definitions with 200 workflow files; p50 and p99 in ms (aim:
//                         under 5 ms)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/common/http_client.hpp"
#include "core/common/text.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/media/cloud_images.hpp"
#include "core/media/making.hpp"
#include "server/api/node_context.hpp"
#include "core/media/media_tools.hpp"
#include "peak_memory.hpp"
#include "route_latency.hpp"
#include "server/node.hpp"
#include "support/fake_http_server.hpp"

namespace corvane {
namespace {

fs::path scratch_dir(const char* name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

double p50_ms(const std::vector<double>& micros) { return bench::percentile(micros, 0.5) / 1000.0; }

void BM_TryCloud(benchmark::State& state) {
    const fs::path dir = scratch_dir("corvane-media-tools-bench");
    test::FakeHttpServer images;
    const std::string answer =
        nlohmann::json{{"data", {{{"b64_json", base64_encode(std::string(1'000'000, 'p'))}}}}}.dump();
    images.on("POST", "/v1/images/generations", test::FakeReply::json(200, answer));
    AppPaths paths = resolve_data_folder(dir / "data");
    AppConfig config = load_app_config(paths);
    config.providers.clear();
    config.media.image_model = "cloud";
    config.media.cloud["image"] = CloudMedia{"compatible", images.url(), "", "key"};
    save_app_config(config, paths);
    auto node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 4);

    const std::string body = R"({"kind":"image","prompt":"a fox","tags":"a fox"})";
    const std::string request = "POST /api/media/try HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    bench::measure_route(state, node->port(), "/api/media/try", request, 100, 10);

    // The fake's own time: the same request straight to it, whole answer read.
    const auto client = HttpClient::create();
    std::vector<double> direct;
    for (int i = 0; i < 110; ++i) {
        HttpRequest ask;
        ask.method = "POST";
        ask.url = images.url() + "/v1/images/generations";
        ask.body = R"({"model":"gpt-image-1","prompt":"a fox","n":1,"size":"1024x1024","response_format":"b64_json"})";
        const auto began = std::chrono::steady_clock::now();
        HttpResult got = client->send_blocking(std::move(ask));
        benchmark::DoNotOptimize(got.body);
        if (i >= 10) direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    state.counters["fake_p50_ms"] = p50_ms(direct);
    // The same with a client made for each request, as every outside call makes its own.
    std::vector<double> fresh;
    for (int i = 0; i < 60; ++i) {
        HttpRequest ask;
        ask.method = "POST";
        ask.url = images.url() + "/v1/images/generations";
        ask.body = "{}";
        const auto began = std::chrono::steady_clock::now();
        HttpResult got = HttpClient::create()->send_blocking(std::move(ask));
        benchmark::DoNotOptimize(got.body);
        if (i >= 10) fresh.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    state.counters["fresh_client_p50_ms"] = p50_ms(fresh);
    state.counters["added_p50_ms"] = state.counters["p50_ms"] - state.counters["fake_p50_ms"];

    // The parts of it: the making alone on the node's runtime, and the image API client alone.
    auto engine = current_engine_state(node->context()->handle);
    BlockingPool& blocking = *node->context()->blocking;
    auto timed = [&](auto make) {
        std::vector<double> out;
        for (int i = 0; i < 60; ++i) {
            const auto began = std::chrono::steady_clock::now();
            boost::asio::co_spawn(node->io(), make(), boost::asio::use_future).get();
            if (i >= 10) out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
        }
        return p50_ms(out);
    };
    state.counters["try_media_p50_ms"] = timed([&] {
        return try_media(engine, blocking, nlohmann::json{{"kind", "image"}, {"prompt", "a fox"}});
    });
    state.counters["image_api_p50_ms"] = timed([&] {
        MediaConfig media;
        media.images_url = images.url();
        return make_image_via_api(engine->http_client, media, Secrets{}, "a fox", "1024x1024");
    });
    node.reset();
    remove_all_quietly(dir);
}
BENCHMARK(BM_TryCloud)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OtherComputerBody(benchmark::State& state) {
    const fs::path dir = scratch_dir("corvane-media-body-bench");
    nlohmann::json params{{"prompt", "four pictures"}, {"images", nlohmann::json::array()}};
    for (int i = 0; i < 4; ++i) {
        std::string bytes(5'000'000, '\0');
        for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i) & 0xff);
        const fs::path file = dir / ("p" + std::to_string(i) + ".png");
        write_file(file, bytes);
        params["images"].push_back(file.string());
    }
    size_t size = 0;
    double seconds = 0;
    int64_t peak_kb = 0;
    for (auto _ : state) {
        bench::reset_peak_rss();
        const int64_t before = bench::status_kb("VmRSS:");
        const auto began = std::chrono::steady_clock::now();
        std::string body = other_computer_body(params, "image");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        peak_kb = bench::status_kb("VmHWM:") - before;
        size = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["MB_per_s"] = static_cast<double>(size) / 1e6 / seconds;
    state.counters["peak_x"] = static_cast<double>(peak_kb) * 1024.0 / static_cast<double>(size);
    remove_all_quietly(dir);
}
BENCHMARK(BM_OtherComputerBody)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_ToolDefinitions(benchmark::State& state) {
    const fs::path dir = scratch_dir("corvane-media-defs-bench");
    AppPaths paths{dir / "account", dir / "data"};
    write_default_workflows(paths);
    const std::string image = read_file(workflows_dir(paths) / "image.json");
    for (int i = 0; i < 200; ++i) write_file(workflows_dir(paths) / ("flow-" + std::to_string(i) + ".json"), image);
    MediaConfig media;
    media.comfy_url = "http://127.0.0.1:8188";
    std::vector<double> micros;
    for (auto _ : state) {
        micros.clear();
        for (int i = 0; i < 100; ++i) {
            const auto began = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(media_tool_definitions(media, paths));
            micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
        }
    }
    state.counters["p50_ms"] = p50_ms(micros);
    state.counters["p99_ms"] = bench::percentile(micros, 0.99) / 1000.0;
    remove_all_quietly(dir);
}
BENCHMARK(BM_ToolDefinitions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
