// A large chat store for the benchmarks: by default 10,000 chats and 1,000,000 messages (one chat
// with 500, the rest spread evenly), each with its sync-log row, chats of 20 agents on the model
// "openai/gpt-x". CORVANE_BENCH_CHATS and CORVANE_BENCH_MESSAGES set other sizes for a quick run.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "core/common/uuid.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "store_rows.hpp"

namespace corvane::bench {

struct BigStoreFacts {
    std::vector<std::string> chat_ids;  // chat_ids[0] is the chat with 500 messages
    int64_t log_rows = 0;
    std::string recent;  // a time after all but the newest 0.1% of the messages
};

// Fills the chat store at `path` (made by open_chat_store before) in one transaction.
inline BigStoreFacts fill_big_store(const std::filesystem::path& path, const std::string& node_id) {
    BigStoreFacts out;
    const int64_t chats = env_size("CORVANE_BENCH_CHATS", 10'000);
    const int64_t messages = std::max<int64_t>(env_size("CORVANE_BENCH_MESSAGES", 1'000'000), 500);
    const auto started = std::chrono::steady_clock::now();
    auto db = sql::Database::open(path);
    sql::Transaction tx(db);
    auto add_chat = prepare_chat_insert(db);
    auto add_message = prepare_message_insert(db);
    auto add_log = db.prepare(
        "INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    auto base = *parse_rfc3339("2024-01-01T00:00:00Z");
    auto time_of = [&](int64_t step) { return base + std::chrono::milliseconds(step * 37); };

    out.chat_ids.reserve(static_cast<size_t>(chats));
    for (int64_t c = 0; c < chats; ++c) {
        Session s{new_uuid_v4(), "agent-" + std::to_string(c % 20), std::nullopt, "Chat number " + std::to_string(c),
                  {"openai", "gpt-x"}, time_of(c), time_of(c)};
        const std::string t = stored_time(s.created_at);
        add_chat.reset();
        add_chat.bind_all(s.id, s.agent, s.project, s.title, s.model.provider, s.model.model, t, t, node_id);
        add_chat.run();
        add_log.reset();
        add_log.bind_all(node_id, t, "session", s.id, "upsert", session_to_value(s).dump());
        add_log.run();
        out.chat_ids.push_back(std::move(s.id));
    }
    const std::string content(300, 'w');
    for (int64_t m = 0; m < messages; ++m) {
        // The first 500 go to chat 0; the rest round-robin over the others.
        const auto& chat = m < 500 || chats == 1 ? out.chat_ids[0] : out.chat_ids[1 + (m - 500) % (chats - 1)];
        ChatMessage msg{new_uuid_v4(), chat, m % 2 ? Role::assistant : Role::user, content, time_of(chats + m),
                        std::nullopt, "text", std::nullopt};
        const std::string t = stored_time(msg.created_at);
        add_message.reset();
        add_message.bind_all(msg.id, msg.session_id, role_text(msg.role), msg.content, msg.model, msg.kind, nullptr, t,
                             node_id);
        add_message.run();
        add_log.reset();
        add_log.bind_all(node_id, t, "message", msg.id, "upsert", chat_message_to_value(msg).dump());
        add_log.run();
        if (m == messages - messages / 1000 - 1) out.recent = t;
    }
    db.exec("UPDATE sessions SET updated_at = COALESCE((SELECT MAX(created_at) FROM messages m "
            "WHERE m.session_id = sessions.id), updated_at)");
    tx.commit();
    out.log_rows = chats + messages;
    std::fprintf(stderr, "store of %lld chats and %lld messages built in %.1f s (%s)\n", static_cast<long long>(chats),
                 static_cast<long long>(messages),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), path.c_str());
    return out;
}

}  // namespace corvane::bench
