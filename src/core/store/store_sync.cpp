// The chat store's side of peer sync: what this computer offers (digests, tombstones, changes,
// chosen chats and their messages) and the merge of what another computer sent.
#include "core/store/store.hpp"
#include "core/store/store_internal.hpp"

namespace corvane {

using store_detail::locked;
using store_detail::read_message_row;
using store_detail::read_session_row;

std::vector<SessionDigest> ChatStore::session_digests() const {
    return locked(*shared_, [&](sql::Database& db) {
        // The digests the messages' triggers keep (store.cpp); every chat in the table's order.
        auto st = db.prepare(
            "SELECT s.id, s.updated_at, COALESCE(d.msg_count, 0), COALESCE(d.last_msg, '') FROM sessions s "
            "LEFT JOIN chat_digests d ON d.session_id = s.id");
        std::vector<SessionDigest> out;
        while (st.step()) out.push_back(SessionDigest{st.text(0), st.text(1), st.int64(2), st.text(3)});
        return out;
    });
}

namespace {

std::vector<Tombstone> read_tombstones(sql::Statement& st) {
    std::vector<Tombstone> out;
    while (st.step()) out.push_back(Tombstone{st.text(0), st.text(1)});
    return out;
}

}  // namespace

std::vector<Tombstone> ChatStore::list_tombstones() const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare("SELECT id, ts FROM tombstones");
        return read_tombstones(st);
    });
}

ChangeSet ChatStore::changes_since(const std::string& since, uint64_t message_budget) const {
    return locked(*shared_, [&](sql::Database& db) {
        ChangeSet out;
        auto chats = db.prepare(
            "SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node FROM sessions "
            "WHERE updated_at > ?1");
        chats.bind(1, since);
        while (chats.step()) out.sessions.push_back(read_session_row(chats));
        auto messages = db.prepare(
            "SELECT id, session_id, role, content, model, kind, data, created_at, origin_node FROM messages "
            "WHERE created_at > ?1 ORDER BY created_at");
        messages.bind(1, since);
        uint64_t taken = 0;
        std::optional<std::string> cut_at;
        bool more = false;
        while (messages.step()) {
            MessageRow row = read_message_row(messages);
            // Past the budget, only the messages of the same time still come: the cut falls between
            // two times, so a mark at it leaves nothing of that time behind.
            if (cut_at && row.created_at != *cut_at) {
                more = true;
                break;
            }
            taken += row.content.size() + row.data.value_or("").size() + row.id.size() + row.session_id.size() + 64;
            if (!cut_at && taken >= message_budget) cut_at = row.created_at;
            out.messages.push_back(std::move(row));
        }
        if (more) out.messages_cut_at = std::move(cut_at);
        auto tombs = db.prepare("SELECT id, ts FROM tombstones WHERE ts > ?1");
        tombs.bind(1, since);
        out.tombstones = read_tombstones(tombs);
        return out;
    });
}

namespace store_detail {

std::optional<SessionRow> session_row(sql::Database& db, const std::string& id) {
    auto st = db.prepare(
        "SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node FROM sessions "
        "WHERE id=?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_session_row(st);
}

std::vector<MessageRow> session_message_rows(sql::Database& db, const std::string& session_id) {
    auto st = db.prepare(
        "SELECT id, session_id, role, content, model, kind, data, created_at, origin_node FROM messages "
        "WHERE session_id=?1 ORDER BY created_at");
    st.bind(1, session_id);
    std::vector<MessageRow> out;
    while (st.step()) out.push_back(read_message_row(st));
    return out;
}

}  // namespace store_detail

std::vector<SessionRow> ChatStore::export_session(const std::vector<std::string>& ids) const {
    return locked(*shared_, [&](sql::Database& db) {
        std::vector<SessionRow> out;
        for (const auto& id : ids)
            if (auto row = store_detail::session_row(db, id)) out.push_back(std::move(*row));
        return out;
    });
}

std::vector<MessageRow> ChatStore::export_session_messages(const std::string& session_id) const {
    return locked(*shared_, [&](sql::Database& db) { return store_detail::session_message_rows(db, session_id); });
}

MergeResult ChatStore::apply_peer_changes(const std::vector<SessionRow>& sessions,
                                          const std::vector<MessageRow>& messages,
                                          const std::vector<Tombstone>& tombstones) const {
    return locked(*shared_, [&](sql::Database& db) {
        MergeResult result;
        if (sessions.empty() && messages.empty() && tombstones.empty()) return result;
        sql::Transaction tx(db);

        // Tombstones: recorded (the first one for an id stays) and the chat removed, however recently
        // it changed here.
        if (!tombstones.empty()) {
            auto record = db.prepare("INSERT OR IGNORE INTO tombstones(id, ts) VALUES (?1, ?2)");
            auto remove = db.prepare("DELETE FROM sessions WHERE id=?1");
            for (const auto& t : tombstones) {
                record.reset();
                record.bind_all(t.id, t.ts);
                record.run();
                remove.reset();
                remove.bind(1, t.id);
                remove.run();
                result.sessions += static_cast<uint64_t>(db.changes());
            }
        }

        // Chats: never one that has a tombstone; otherwise the newer `updated_at` wins, the local row
        // on equal times. An existing chat keeps its own created_at and origin_node.
        if (!sessions.empty()) {
            auto tombstoned = db.prepare("SELECT 1 FROM tombstones WHERE id=?1");
            auto local = db.prepare("SELECT updated_at FROM sessions WHERE id=?1");
            auto upsert = db.prepare(
                "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, "
                "origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO UPDATE SET "
                "agent=excluded.agent, project=excluded.project, title=excluded.title, provider=excluded.provider, "
                "model=excluded.model, updated_at=excluded.updated_at");
            for (const auto& s : sessions) {
                tombstoned.reset();
                tombstoned.bind(1, s.id);
                if (tombstoned.step()) continue;
                local.reset();
                local.bind(1, s.id);
                if (local.step() && local.text(0) >= s.updated_at) continue;
                upsert.reset();
                upsert.bind_all(s.id, s.agent, s.project, s.title, s.provider, s.model, s.created_at, s.updated_at,
                                s.origin_node);
                upsert.run();
                result.sessions += 1;
            }
        }

        // Messages: only into chats that exist here; a message already here is never changed.
        if (!messages.empty()) {
            auto chat_exists = db.prepare("SELECT 1 FROM sessions WHERE id=?1");
            auto insert = db.prepare(
                "INSERT OR IGNORE INTO messages(id, session_id, role, content, model, kind, data, created_at, "
                "origin_node) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
            for (const auto& m : messages) {
                chat_exists.reset();
                chat_exists.bind(1, m.session_id);
                if (!chat_exists.step()) continue;
                insert.reset();
                insert.bind_all(m.id, m.session_id, m.role, m.content, m.model, m.kind, m.data, m.created_at,
                                m.origin_node);
                insert.run();
                if (db.changes() == 0) continue;
                result.messages += 1;
                if (store_detail::searched_message(m.role, m.kind)) store_detail::index_message(db, m.id, m.content);
            }
        }

        tx.commit();
        return result;
    });
}

}  // namespace corvane
