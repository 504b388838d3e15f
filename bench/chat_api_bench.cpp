// The chat routes through the running node on a large store (bench/big_store.hpp): the node serves
// on 127.0.0.1 with one model service (a local fake offering "openai/gpt-x", the chats' model), and
// one keep-alive connection asks a route again and again. Each route stands beside the direct store
// call it wraps.
//
//   BM_Route/sessions        GET /api/sessions: p50 and p99 of one request, in ms
//   BM_Route/messages        GET /api/sessions/<id>/messages of a chat of 500 messages
//   BM_Route/messages_memory the same answer's bytes served from memory by a plain HTTP server of the
//                            same kind (the floor of the route: the HTTP round trip alone)
//   BM_ListSessions          ChatStore::list_sessions alone
//   BM_ChatListMade          the list's text made anew after a write to the store (what a request
//                            pays when the kept list is out of date), without the HTTP round trip
//
// CORVANE_BENCH_NO_SERVICE=1 starts the node without the model service: no model is offered here,
// so every chat is asked where it is served (the list's slowest case).
//   BM_ExportMessages        ChatStore::export_session_messages of the 500 alone
//   BM_ChatFile/upload       POST /api/sessions/<id>/files of 50 MB, one request at a time
//   BM_ChatFile/download     GET /api/sessions/<id>/files/<name> of that file
//   BM_ChatFileDirect/...    save_chat_file and read_chat_file alone
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>


#include "bench_env.hpp"
#include "bench_node.hpp"
#include "big_store.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "route_latency.hpp"
#include "core/config/config_file.hpp"
#include "core/config/paths.hpp"
#include "core/chat/chat_list.hpp"
#include "core/state/state.hpp"
#include "core/chat_files/chat_files.hpp"
#include "server/api/http_core.hpp"
#include "server/api/records/answer_records.hpp"
#include "server/node.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

constexpr int kWarmUp = 20;
constexpr int kRequests = 300;

// The model service: GET /v1/models offers one model.
http::HttpServer fake_model_service() {
    return http::HttpServer([](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path.ends_with("/models"))
            co_return http::text_response(200, R"({"object":"list","data":[{"id":"gpt-x","object":"model"}]})",
                                          "application/json");
        co_return http::text_response(404, R"({"error":{"message":"no such route"}})", "application/json");
    });
}

struct RunningNode {
    std::filesystem::path dir;
    http::HttpServer models = fake_model_service();
    bench::BigStoreFacts facts;
    std::unique_ptr<NodeProcess> node;

    RunningNode() {
        dir = bench::scratch_folder("corvane-chat-bench");
        AppPaths paths = resolve_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.providers.clear();
        if (bench::env_size("CORVANE_BENCH_NO_SERVICE", 0) == 0) {
            ProviderConfig p;
            p.base_url = "http://127.0.0.1:" + std::to_string(models.port()) + "/v1";
            config.providers["openai"] = p;
        }
        save_app_config(config, paths);
        auto engine = load_engine(paths);
        facts = bench::fill_big_store(paths.account_dir / "mossgate.db", config.node.id);
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, bench::offline_node_options(), 4);
    }
    ~RunningNode() {
        node.reset();
        remove_all_quietly(dir);
    }
    std::shared_ptr<EngineState> engine() { return current_engine_state(node->context()->handle); }
};

RunningNode& running() {
    static RunningNode instance;
    return instance;
}

// One keep-alive connection asking `target`: the latencies of kRequests requests after a warm-up.
void ask_route(benchmark::State& state, const std::string& target, std::string request = {}, int requests = kRequests,
               int warm_up = kWarmUp) {
    bench::measure_route(state, running().node->port(), target, std::move(request), requests, warm_up);
}

void BM_Route(benchmark::State& state, const char* which) {
    auto& n = running();
    const std::string what(which);
    ask_route(state, what == "sessions" ? "/api/sessions" : "/api/sessions/" + n.facts.chat_ids[0] + "/messages");
}
BENCHMARK_CAPTURE(BM_Route, sessions, "sessions")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Route, messages, "messages")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RouteFromMemory(benchmark::State& state) {
    auto& n = running();
    const std::string bytes = message_rows_answer(n.engine()->chat_store.export_session_messages(n.facts.chat_ids[0]));
    http::HttpServer plain([&bytes](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::text_response(200, bytes, "application/json");
    });
    bench::measure_route(state, plain.port(), "/api/sessions/" + n.facts.chat_ids[0] + "/messages", {}, kRequests,
                         kWarmUp);
}
BENCHMARK(BM_RouteFromMemory)->Name("BM_Route/messages_memory")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ListSessions(benchmark::State& state) {
    auto engine = running().engine();
    for (auto _ : state) benchmark::DoNotOptimize(engine->chat_store.list_sessions(std::nullopt));
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

void BM_ChatListMade(benchmark::State& state) {
    auto& n = running();
    std::shared_ptr<const EngineState> engine = n.engine();
    const std::string own_id = engine->chat_store.node_id();
    ChatListCache cache;
    int64_t tick = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine->chat_store.kv_set("bench.tick", std::to_string(++tick));
        state.ResumeTiming();
        auto text = cache.get(engine, std::nullopt, std::nullopt, {}, own_id, chat_list_text);
        benchmark::DoNotOptimize(chat_list_answer(*text, std::vector<HomeState>(text->homes.size())));
    }
}
BENCHMARK(BM_ChatListMade)->Unit(benchmark::kMillisecond);

void BM_ExportMessages(benchmark::State& state) {
    auto& n = running();
    auto engine = n.engine();
    for (auto _ : state) benchmark::DoNotOptimize(engine->chat_store.export_session_messages(n.facts.chat_ids[0]));
}
BENCHMARK(BM_ExportMessages)->Unit(benchmark::kMillisecond);

constexpr size_t kFileBytes = 50 * 1024 * 1024;

void BM_ChatFile(benchmark::State& state, const char* which) {
    auto& n = running();
    const std::string path = "/api/sessions/" + n.facts.chat_ids[0] + "/files";
    const std::string host = "Host: 127.0.0.1:" + std::to_string(n.node->port()) + "\r\n";
    if (std::string_view(which) == "upload") {
        std::string request = "POST " + path + " HTTP/1.1\r\n" + host +
                              "content-type: application/octet-stream\r\nx-filename: big.bin\r\ncontent-length: " +
                              std::to_string(kFileBytes) + "\r\n\r\n";
        request.append(kFileBytes, 'x');
        ask_route(state, path, std::move(request), 10, 1);
    } else {
        save_chat_file(n.engine()->app_paths, n.facts.chat_ids[0], "big.bin", std::string(kFileBytes, 'x'));
        ask_route(state, path, "GET " + path + "/big.bin HTTP/1.1\r\n" + host + "\r\n", 10, 1);
    }
}
BENCHMARK_CAPTURE(BM_ChatFile, upload, "upload")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatFile, download, "download")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChatFileDirect(benchmark::State& state, const char* which) {
    auto& n = running();
    const AppPaths paths = n.engine()->app_paths;
    const std::string bytes(kFileBytes, 'x');
    save_chat_file(paths, n.facts.chat_ids[0], "direct.bin", bytes);
    for (auto _ : state) {
        if (std::string_view(which) == "save") benchmark::DoNotOptimize(save_chat_file(paths, n.facts.chat_ids[0], "direct.bin", bytes));
        else benchmark::DoNotOptimize(read_chat_file(paths, n.facts.chat_ids[0], "direct.bin"));
    }
}
BENCHMARK_CAPTURE(BM_ChatFileDirect, save, "save")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatFileDirect, read, "read")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
