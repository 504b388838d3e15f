// Rows written straight into a chat store for the benchmarks that need a large one: the inserts of a
// chat and of a message, prepared once and run for every row inside one transaction.
#pragma once
#include "core/store/sqlite.hpp"

namespace corvane::bench {

// Binds: id, agent, project, title, provider, model, created_at, updated_at, origin_node.
inline sql::Statement prepare_chat_insert(sql::Database& db) {
    return db.prepare(
        "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
}

// Binds: id, session_id, role, content, model, kind, data, created_at, origin_node.
inline sql::Statement prepare_message_insert(sql::Database& db) {
    return db.prepare(
        "INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
}

}  // namespace corvane::bench
