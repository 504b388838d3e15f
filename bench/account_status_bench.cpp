// GET /api/account as the page asks it, on a node signed in to the fake account service: the status
// is built from memory and secrets.toml, and the token check behind it runs at most once a minute,
// so after the first request nothing goes to the account service. One keep-alive connection from
// 127.0.0.1 asks again and again (route_latency.hpp).
//
//   BM_AccountStatus   p50_ms, p99_ms of the round trip; sent = requests the account service got
//                      while measuring (expected 0)
//   BM_CachedDevices   GET /api/account/devices within the answer cache's 20 s after one read that
//                      filled it: each device gets its reach text from memory; sent expected 0
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "core/assembly/state_assembly.hpp"
#include "route_latency.hpp"
#include "core/account/service/account_computers.hpp"
#include "core/account/service/account_memory.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "server/node.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_service.hpp"
#include "support/http_test_client.hpp"

namespace corvane {
namespace {

constexpr int kRequests = 2000;
constexpr int kWarmUp = 200;

struct SignedInNode {
    test::FakeAccountService account;
    fs::path dir;
    AppPaths paths;
    std::unique_ptr<NodeProcess> node;

    SignedInNode() {
        dir = bench::scratch_folder("corvane-account-status-bench");
        paths = resolve_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.account.service_url = account.service_url();
        config.account.name = "Ada";
        config.account.wrapped_key = "sealed";
        save_app_config(config, paths);
        Secrets secrets = load_secrets(paths);
        secrets["account_token"] = "bench-token";
        nlohmann::json devices = nlohmann::json::array();
        for (int i = 0; i < 8; ++i)
            devices.push_back({{"node_id", "node-" + std::to_string(i)}, {"name", "Computer " + std::to_string(i)},
                               {"state", "connected"}, {"online", true}, {"last_seen", 1'700'000'000}});
        account.answer("devices", 200, nlohmann::json{{"devices", devices}, {"approve_new", false}}.dump());
        save_secrets(secrets, paths);
        node = std::make_unique<NodeProcess>(load_engine(paths), "127.0.0.1", 0, bench::offline_node_options(), 2);
        // The first look starts the token check; wait for it so that it is not measured.
        test::HttpTestClient(node->port()).request("GET", "/api/account", {}, "");
        test::eventually([this] { return !account.calls("me").empty(); });
    }

    ~SignedInNode() {
        node.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

SignedInNode& signed_in_node() {
    static SignedInNode signed_in;
    return signed_in;
}

void BM_AccountStatus(benchmark::State& state) {
    SignedInNode& signed_in = signed_in_node();
    const size_t before = signed_in.account.requests().size();
    bench::measure_route(state, signed_in.node->port(), "/api/account", {}, kRequests, kWarmUp);
    state.counters["sent"] = static_cast<double>(signed_in.account.requests().size() - before);
}
BENCHMARK(BM_AccountStatus)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedDevices(benchmark::State& state) {
    SignedInNode& signed_in = signed_in_node();
    auto engine = current_engine_state(signed_in.node->context()->handle);
    for (int i = 0; i < 8; i += 2)
        engine->account_memory->computers.note_node_reach("node-" + std::to_string(i), "Computer",
                                                          "reached directly at 192.168.1.2:7788");
    // The read that fills the cache; every later one within 20 s is answered from it.
    test::HttpTestClient(signed_in.node->port()).request("GET", "/api/account/devices", {}, "");
    const size_t before = signed_in.account.requests().size();
    bench::measure_route(state, signed_in.node->port(), "/api/account/devices", {}, kRequests, kWarmUp);
    state.counters["sent"] = static_cast<double>(signed_in.account.requests().size() - before);
}
BENCHMARK(BM_CachedDevices)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
