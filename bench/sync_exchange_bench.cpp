// The direct exchange between two real nodes on loopback: one where both computers already hold the
// same 10,000 chats and 200,000 messages (nothing to move), and a first sync that carries 1,000 chats
// with 50,000 messages to a computer that holds none. CORVANE_BENCH_CHATS / CORVANE_BENCH_MESSAGES
// size the first store for a quick run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_env.hpp"
#include "bench_node.hpp"
#include "big_store.hpp"
#include "core/assembly/state_assembly.hpp"
#include "core/common/files.hpp"
#include "core/config/config_file.hpp"
#include "core/config/secrets.hpp"
#include "core/state/state.hpp"
#include "core/store/store.hpp"
#include "core/sync/exchange.hpp"
#include "core/sync/team_key.hpp"
#include "server/api/node_context.hpp"
#include "server/node.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// One computer: a data folder in a scratch folder and its node on 127.0.0.1, its own sync loop idle.
struct BenchComputer {
    fs::path dir;
    AppPaths paths;
    std::string id;
    std::string name;
    std::shared_ptr<EngineState> engine;
    std::unique_ptr<NodeProcess> node;

    BenchComputer(const std::string& team_hex) : dir(bench::scratch_folder("corvane-sync-bench")) {
        paths = resolve_data_folder(dir);
        AppConfig config = load_app_config(paths);
        config.providers.clear();
        config.sync.enabled = false;
        save_app_config(config, paths);
        id = config.node.id;
        name = config.node.name;
        Secrets secrets = load_secrets(paths);
        secrets["sync_team_key"] = team_hex;
        save_secrets(secrets, paths);
    }
    ~BenchComputer() {
        node.reset();
        engine.reset();
        remove_all_quietly(dir);
    }

    void start() {
        engine = load_engine(paths);
        NodeOptions options = bench::offline_node_options();
        options.timings.sync_first_wait = std::chrono::hours(24);
        node = std::make_unique<NodeProcess>(engine, "127.0.0.1", 0, std::move(options), 4);
    }
    PeerConfig as_peer() const { return PeerConfig{id, name, {"127.0.0.1:" + std::to_string(node->port())}}; }

    ExchangeOutcome exchange_with(const BenchComputer& peer, const TeamKey& key) {
        auto work = sync_with_peer(engine, node->context()->blocking, key, peer.as_peer());
        return boost::asio::co_spawn(node->io(), std::move(work), boost::asio::use_future).get();
    }
};

// Two computers whose stores are the same file: `chats` chats with `messages` messages.
struct Pair {
    std::string team_hex = new_team_key();
    TeamKey key = *load_team_key(Secrets{{"sync_team_key", team_hex}});
    BenchComputer a{team_hex};
    BenchComputer b{team_hex};

    // `alike`: b starts with a copy of a's store; otherwise b's store is empty.
    Pair(int64_t chats, int64_t messages, bool alike) {
        ::setenv("CORVANE_BENCH_CHATS", std::to_string(chats).c_str(), 1);
        ::setenv("CORVANE_BENCH_MESSAGES", std::to_string(messages).c_str(), 1);
        { open_chat_store(chat_db_path(a.paths.account_dir), a.id); }
        bench::fill_big_store(chat_db_path(a.paths.account_dir), a.id);
        if (alike) fs::copy_file(chat_db_path(a.paths.account_dir), chat_db_path(b.paths.account_dir),
                                 fs::copy_options::overwrite_existing);
        a.start();
        b.start();
    }
};

void BM_ExchangeWithNothingToMove(benchmark::State& state) {
    Pair pair(bench::env_size("CORVANE_BENCH_CHATS", 10'000), bench::env_size("CORVANE_BENCH_MESSAGES", 200'000), true);
    pair.a.exchange_with(pair.b, pair.key);  // the first one sets the files alike
    for (auto _ : state) {
        const ExchangeOutcome outcome = pair.a.exchange_with(pair.b, pair.key);
        if (outcome.pulled.sessions + outcome.pushed.sessions + outcome.pulled.messages + outcome.pushed.messages != 0)
            state.SkipWithError("the stores were not alike");
    }
}
BENCHMARK(BM_ExchangeWithNothingToMove)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FirstSync(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto pair = std::make_unique<Pair>(1'000, 50'000, false);
        state.ResumeTiming();
        const ExchangeOutcome outcome = pair->b.exchange_with(pair->a, pair->key);
        state.PauseTiming();
        state.counters["chats"] = static_cast<double>(outcome.pulled.sessions);
        state.counters["messages"] = static_cast<double>(outcome.pulled.messages);
        pair.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstSync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
