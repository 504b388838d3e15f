// The model lists of the page's menus through the running node: 200 installed local models (small
// GGUF headers with a chat template, so that the tools question reads a sidecar) and five
// OpenAI-compatible model services, each a local stand-in on 127.0.0.1 offering four models. One
// keep-alive connection asks a route again and again.
//
//   BM_Route/models   GET /api/models: p50 and p99 of one request, in ms (aim: p50 < 3 ms)
//   BM_Route/local    GET /api/local: p50 and p99 (aim: p50 < 5 ms)
//   BM_Route/own      GET /api/models?own=1, the question another computer asks, for comparison
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>


#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/state/state.hpp"
#include "core/local/models_dir.hpp"
#include "route_latency.hpp"
#include "server/api/http_core.hpp"
#include "server/node.hpp"
#include "support/gguf_builder.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

constexpr int kWarmUp = 20;
constexpr int kRequests = 300;
constexpr int kLocalModels = 200;
constexpr int kServices = 5;

// A model service: GET /v1/models offers four models.
std::unique_ptr<http::HttpServer> fake_model_service() {
    return std::make_unique<http::HttpServer>([](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path.ends_with("/models"))
            co_return http::text_response(
                200,
                R"({"object":"list","data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"},{"id":"o3"},{"id":"text-model"}]})",
                "application/json");
        co_return http::text_response(404, R"({"error":{"message":"no such route"}})", "application/json");
    });
}

struct RunningNode {
    std::filesystem::path dir;
    std::vector<std::unique_ptr<http::HttpServer>> services;
    std::unique_ptr<NodeProcess> node;

    RunningNode() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-models-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        AppPaths paths = resolve_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.providers.clear();
        for (int i = 0; i < kServices; ++i) {
            services.push_back(fake_model_service());
            ProviderConfig p;
            p.base_url = "http://127.0.0.1:" + std::to_string(services.back()->port()) + "/v1";
            config.providers["svc" + std::to_string(i)] = p;
        }
        save_app_config(config, paths);
        const std::filesystem::path models = models_dir(paths);
        std::filesystem::create_directories(models);
        for (int i = 0; i < kLocalModels; ++i)
            test::GgufBuilder()
                .text("general.architecture", "llama")
                .u32("llama.block_count", 32)
                .u32("llama.context_length", 8192)
                .text("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}{{ tools }}")
                .write(models / ("model-" + std::to_string(i) + "-Q4_K_M.gguf"));
        auto engine = load_engine(paths);
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, bench::offline_node_options(), 4);
    }
    ~RunningNode() {
        node.reset();
        remove_all_quietly(dir);
    }
};

RunningNode& running() {
    static RunningNode instance;
    return instance;
}

void BM_Route(benchmark::State& state, std::string target) {
    bench::measure_route(state, running().node->port(), target, {}, kRequests, kWarmUp);
}
BENCHMARK_CAPTURE(BM_Route, models, std::string("/api/models"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Route, own, std::string("/api/models?own=1"))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Route, local, std::string("/api/local"))->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
