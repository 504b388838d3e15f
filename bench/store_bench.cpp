// The chat store's hot paths on a large store: by default 10,000 chats and 1,000,000 messages (one
// chat with 500, the rest spread evenly), each with its sync-log row, built once per run in a temp
// folder. CORVANE_BENCH_CHATS and CORVANE_BENCH_MESSAGES set other sizes for a quick run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "core/store/sqlite.hpp"
#include "store_rows.hpp"
#include "core/store/store.hpp"
#include "core/common/uuid.hpp"

namespace corvane {
namespace {

int64_t env_size(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::max<int64_t>(1, std::strtoll(text, nullptr, 10));
}

struct BigStore {
    std::filesystem::path dir;
    std::optional<ChatStore> store;
    std::vector<std::string> chat_ids;  // chat_ids[0] is the chat with 500 messages
    int64_t log_rows = 0;
    std::string recent;  // a time after all but the newest 0.1% of the messages

    BigStore() {
        const int64_t chats = env_size("CORVANE_BENCH_CHATS", 10'000);
        const int64_t messages = std::max<int64_t>(env_size("CORVANE_BENCH_MESSAGES", 1'000'000), 500);
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        const auto path = chat_db_path(dir);
        store = open_chat_store(path, "bench-node");

        const auto started = std::chrono::steady_clock::now();
        auto db = sql::Database::open(path);
        sql::Transaction tx(db);
        auto add_chat = bench::prepare_chat_insert(db);
        auto add_message = bench::prepare_message_insert(db);
        auto add_log = db.prepare(
            "INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        auto base = *parse_rfc3339("2024-01-01T00:00:00Z");
        auto time_of = [&](int64_t step) { return base + std::chrono::milliseconds(step * 37); };

        chat_ids.reserve(static_cast<size_t>(chats));
        for (int64_t c = 0; c < chats; ++c) {
            Session s{new_uuid_v4(), "agent-" + std::to_string(c % 20), std::nullopt, "Chat number " + std::to_string(c),
                      {"openai", "gpt-x"}, time_of(c), time_of(c)};
            const std::string t = stored_time(s.created_at);
            add_chat.reset();
            add_chat.bind_all(s.id, s.agent, s.project, s.title, s.model.provider, s.model.model, t, t, "bench-node");
            add_chat.run();
            add_log.reset();
            add_log.bind_all("bench-node", t, "session", s.id, "upsert", session_to_value(s).dump());
            add_log.run();
            chat_ids.push_back(std::move(s.id));
        }
        const std::string content(300, 'w');
        for (int64_t m = 0; m < messages; ++m) {
            // The first 500 go to chat 0; the rest round-robin over the others.
            const auto& chat = m < 500 || chats == 1 ? chat_ids[0] : chat_ids[1 + (m - 500) % (chats - 1)];
            ChatMessage msg{new_uuid_v4(), chat, m % 2 ? Role::assistant : Role::user, content, time_of(chats + m),
                            std::nullopt, "text", std::nullopt};
            const std::string t = stored_time(msg.created_at);
            add_message.reset();
            add_message.bind_all(msg.id, msg.session_id, role_text(msg.role), msg.content, msg.model, msg.kind,
                                 nullptr, t, "bench-node");
            add_message.run();
            add_log.reset();
            add_log.bind_all("bench-node", t, "message", msg.id, "upsert", chat_message_to_value(msg).dump());
            add_log.run();
            if (m == messages - messages / 1000 - 1) recent = t;
        }
        db.exec("UPDATE sessions SET updated_at = COALESCE((SELECT MAX(created_at) FROM messages m "
                "WHERE m.session_id = sessions.id), updated_at)");
        tx.commit();
        log_rows = chats + messages;
        std::fprintf(stderr, "store of %lld chats and %lld messages built in %.1f s (%s)\n",
                     static_cast<long long>(chats), static_cast<long long>(messages),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                     path.c_str());
    }

    ~BigStore() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

BigStore& big() {
    static BigStore instance;
    return instance;
}

void BM_ListSessions(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->list_sessions(std::nullopt));
    state.counters["chats"] = static_cast<double>(b.chat_ids.size());
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

void BM_ListSessionsOfOneAgent(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->list_sessions(std::string("agent-7")));
}
BENCHMARK(BM_ListSessionsOfOneAgent)->Unit(benchmark::kMillisecond);

void BM_ReadChatOf500Messages(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->list_messages(b.chat_ids[0]));
}
BENCHMARK(BM_ReadChatOf500Messages)->Unit(benchmark::kMillisecond);

void BM_GetSession(benchmark::State& state) {
    auto& b = big();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.store->get_session(b.chat_ids[i++ % b.chat_ids.size()]));
}
BENCHMARK(BM_GetSession)->Unit(benchmark::kMicrosecond);

void BM_AppendMessage(benchmark::State& state) {
    auto& b = big();
    std::mt19937 random(7);
    const std::string content(300, 'a');
    for (auto _ : state) {
        const auto& chat = b.chat_ids[random() % b.chat_ids.size()];
        benchmark::DoNotOptimize(b.store->add_message(chat, Role::user, content, std::nullopt, "text", std::nullopt));
    }
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond);

void BM_MessageCountAndLast(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->message_count_and_last(b.chat_ids[0]));
}
BENCHMARK(BM_MessageCountAndLast)->Unit(benchmark::kMicrosecond);

void BM_SyncLogPage(benchmark::State& state) {
    auto& b = big();
    std::mt19937 random(11);
    for (auto _ : state) {
        const int64_t after = static_cast<int64_t>(random() % static_cast<uint64_t>(b.log_rows));
        benchmark::DoNotOptimize(b.store->read_sync_log(after, state.range(0)));
    }
}
BENCHMARK(BM_SyncLogPage)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SessionDigests(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->session_digests());
}
BENCHMARK(BM_SessionDigests)->Unit(benchmark::kMillisecond);

void BM_ChangesSinceRecent(benchmark::State& state) {
    auto& b = big();
    for (auto _ : state) benchmark::DoNotOptimize(b.store->changes_since(b.recent));
}
BENCHMARK(BM_ChangesSinceRecent)->Unit(benchmark::kMillisecond);

void BM_MergeThousandChats(benchmark::State& state) {
    auto& b = big();
    std::vector<SessionRow> rows(1000);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string t = stored_time(now());
        for (auto& r : rows)
            r = SessionRow{new_uuid_v4(), "agent-1", std::string("proj"), "from a peer", "openai", "gpt-x", t, t,
                           "peer-node"};
        state.ResumeTiming();
        auto result = b.store->apply_peer_changes(rows, {}, {});
        if (result.sessions != rows.size()) state.SkipWithError("not every chat was merged");
    }
}
BENCHMARK(BM_MergeThousandChats)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
