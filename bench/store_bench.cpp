// The chat store's hot paths on a large store (bench/big_store.hpp), built once per run in a temp
// folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "bench_env.hpp"
#include "big_store.hpp"
#include "core/common/files.hpp"
#include "core/store/store.hpp"
#include "core/common/uuid.hpp"

namespace corvane {
namespace {

struct BigStore {
    std::filesystem::path dir;
    // Optional so that the destructor can close the store before the folder under it is removed.
    std::optional<ChatStore> store;
    bench::BigStoreFacts facts;

    BigStore() {
        dir = bench::scratch_folder("corvane-bench");
        store = open_chat_store(chat_db_path(dir), "bench-node");
        facts = bench::fill_big_store(chat_db_path(dir), "bench-node");
    }

    ~BigStore() {
        store.reset();
        remove_all_quietly(dir);
    }
};

// Built on the first call and then shared by the benchmarks below, so rows written by one stay for
// those that run later. Each benchmark calls this before its timed loop, which keeps the filling
// out of the figures.
BigStore& big() {
    static BigStore instance;
    return instance;
}

void BM_ListSessions(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->list_sessions(std::nullopt));
    state.counters["chats"] = static_cast<double>(b.facts.chat_ids.size());
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

void BM_ListSessionsOfOneAgent(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->list_sessions(std::string("agent-7")));
}
BENCHMARK(BM_ListSessionsOfOneAgent)->Unit(benchmark::kMillisecond);

void BM_ReadChatOf500Messages(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->list_messages(b.facts.chat_ids[0]));
}
BENCHMARK(BM_ReadChatOf500Messages)->Unit(benchmark::kMillisecond);

void BM_GetSession(benchmark::State& state) {
    auto& b = big();
    size_t i = 0;
    // Walks the chats in turn and wraps round: with three ids the indexes go 0, 1, 2, 0. The list
    // must not be empty, since the modulo would divide by zero.
    for (auto _ : state) benchmark::DoNotOptimize(b.store->get_session(b.facts.chat_ids[i++ % b.facts.chat_ids.size()]));
}
BENCHMARK(BM_GetSession)->Unit(benchmark::kMicrosecond);

void BM_AppendMessage(benchmark::State& state) {
    auto& b = big();
    // The fixed seed gives the same sequence of chats each time the function is entered, so runs
    // stay comparable.
    std::mt19937 random(7);
    const std::string content(300, 'a');
    for (auto _ : state) {
        const auto& chat = b.facts.chat_ids[random() % b.facts.chat_ids.size()];
        // Each round leaves a row behind, so the store grows while this is measured.
        benchmark::DoNotOptimize(b.store->add_message(chat, Role::user, content, std::nullopt, "text", std::nullopt));
    }
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

void BM_MessageCountAndLast(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->message_count_and_last(b.facts.chat_ids[0]));
}
BENCHMARK(BM_MessageCountAndLast)->Unit(benchmark::kMicrosecond);

void BM_SyncLogPage(benchmark::State& state) {
    auto& b = big();
    std::mt19937 random(11);
    for (auto _ : state) {
        // Picks a start from 0 to `log_rows` - 1: with 1,000 rows, a draw of 2,500 gives 500.
        // `log_rows` is the count taken at filling and must be above zero.
        const int64_t after = static_cast<int64_t>(random() % static_cast<uint64_t>(b.facts.log_rows));
        benchmark::DoNotOptimize(b.store->read_sync_log(after, state.range(0)));
    }
}
// Each Arg arrives as `state.range(0)`, here the page limit passed to the read.
BENCHMARK(BM_SyncLogPage)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SessionDigests(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->session_digests());
}
BENCHMARK(BM_SessionDigests)->Unit(benchmark::kMillisecond);

void BM_ChangesSinceRecent(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->changes_since(b.facts.recent));
}
BENCHMARK(BM_ChangesSinceRecent)->Unit(benchmark::kMillisecond);

void BM_MergeThousandChats(benchmark::State& state) {
    auto& b = big();
    std::vector<SessionRow> rows(1000);
    for (auto _ : state) {
        // Making 1,000 ids and rows is kept off the clock, so that only the merge is timed.
        state.PauseTiming();
        const std::string t = stored_time(now());
        // Every round needs new ids; repeated ones would name chats that the store already holds
        // from the round before. All the rows share one time, used as both creation and update
        // time.
        for (auto& r : rows)
            r = SessionRow{new_uuid_v4(), "agent-1", std::string("proj"), "from a peer", "openai", "gpt-x", t, t,
                           "peer-node"};
        state.ResumeTiming();
        auto result = b.store->apply_peer_changes(rows, {}, {});
        // Guards the figure: a round that merged fewer than the 1,000 chats would look faster than
        // it is.
        if (result.sessions != rows.size()) state.SkipWithError("not every chat was merged");
    }
}
BENCHMARK(BM_MergeThousandChats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
