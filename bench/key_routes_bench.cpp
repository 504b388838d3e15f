// The latency of the node's routes that lean on account files: a node on two io threads in this
// process, on a fresh data folder with 20 access keys, a defaults.json and the person's picture; one
// keep-alive connection from 127.0.0.1 asks one route again and again (route_latency.hpp).
//
//   BM_Route/mcp_ping      POST /mcp {"method": "ping"} with a valid key: the key check and the
//                          smallest JSON-RPC answer
//   BM_Route/node          GET /api/node: the node's information, its file-derived fields included
//   BM_Route/changes       GET /api/changes, the node's lightest route: the yardstick for the two above
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/defaults.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/team/agents.hpp"
#include "server/node.hpp"

namespace corvane {
namespace {

constexpr int kRequests = 2000;
constexpr int kWarmUp = 200;
const std::string kKey = "cvn_bench-key-19";

struct BenchNode {
    fs::path dir;
    AppPaths paths;
    std::unique_ptr<NodeProcess> node;

    BenchNode() {
        dir = bench::scratch_folder("corvane-key-routes-bench");
        paths = bench::keyed_data_folder(dir);
        save_defaults(Defaults{{"openai/gpt-x", "anthropic/claude-x"}, {}}, paths.account_dir);
        create_dirs(person_dir(paths.account_dir));
        write_avatar_in(person_dir(paths.account_dir), "png", std::string(64, 'p'));
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
    }

    ~BenchNode() {
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

BenchNode& bench_node() {
    static BenchNode node;
    return node;
}

std::string mcp_ping_request() {
    const std::string body = nlohmann::json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "ping"}}.dump();
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kKey +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_Route(benchmark::State& state, const char* target) {
    const std::string t = target;
    std::string request = t == "/mcp" ? mcp_ping_request() : std::string();
    bench::measure_route(state, bench_node().node->port(), t, std::move(request), kRequests, kWarmUp);
}
BENCHMARK_CAPTURE(BM_Route, mcp_ping, "/mcp")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Route, node, "/api/node")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Route, changes, "/api/changes")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
