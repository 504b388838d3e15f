// The chat store: opening, the backup copy, chats, messages, the key-value table and the sync log.
// The operations for peers are in store_sync.cpp.
#include "core/store/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <thread>


#include "core/store/store_internal.hpp"
#include "core/common/files.hpp"
#include "core/common/json_strict.hpp"
#include "core/common/uuid.hpp"
#include "core/record/json_or_null.hpp"

namespace corvane {

using nlohmann::json;
using store_detail::index_message;
using store_detail::locked;
using store_detail::read_message;
using store_detail::searched_message;

namespace {

// Executed at every open; each statement changes nothing on a current file.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  agent TEXT NOT NULL,
  project TEXT,
  title TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  origin_node TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  model TEXT,
  kind TEXT NOT NULL DEFAULT 'text',
  data TEXT,
  created_at TEXT NOT NULL,
  origin_node TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id, created_at);
-- Append-only change log: the unit of node-to-node sync.
CREATE TABLE IF NOT EXISTS sync_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  entity TEXT NOT NULL,     -- 'session' | 'message' | 'agent_memory' | 'team_memory'
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL,         -- 'upsert' | 'delete' | 'append'
  payload TEXT NOT NULL     -- JSON
);
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
-- Deleted sessions, so a peer that still has one removes it instead of resurrecting it.
CREATE TABLE IF NOT EXISTS tombstones (
  id TEXT PRIMARY KEY,
  ts TEXT NOT NULL
);
)";

// Indexes of our own beside the schema: they change no result, only how fast one comes. The changes
// after a time (for a peer's mailbox) read only the newest messages instead of sorting them all; a
// short list of the newest chats reads only those.
constexpr const char* kExtraIndexes =
    "CREATE INDEX IF NOT EXISTS idx_messages_created ON messages(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_agent_updated ON sessions(agent, updated_at);";

// The chat search's index, beside the schema: the lower-cased text of every message a chat search
// reads (kind "text", role neither "system" nor "tool"), as trigrams. Its rows are numbered by an
// INTEGER PRIMARY KEY of its own, so that nothing that renumbers the messages' implicit rowids (a
// VACUUM) can set it out of step. A message is indexed by the store operation that adds it, in the
// same transaction; the trigger forgets it in the transaction that deletes it, whatever deletes it
// (a chat's deletion cascades to its messages).
constexpr const char* kSearchIndex = R"(
CREATE TABLE IF NOT EXISTS message_search_rows (
  n INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  body TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS message_search USING fts5(
  body, content='message_search_rows', content_rowid='n', tokenize='trigram case_sensitive 1', detail=none);
CREATE TRIGGER IF NOT EXISTS message_search_forget AFTER DELETE ON messages BEGIN
  INSERT INTO message_search(message_search, rowid, body)
    SELECT 'delete', n, body FROM message_search_rows WHERE id = old.id;
  DELETE FROM message_search_rows WHERE id = old.id;
END;
)";

// Makes the search index when the file has none yet (a new file, or one written by an older
// version) and fills it from the messages, all in one transaction.
void ensure_search_index(sql::Database& db) {
    auto exists = [&db] {
        auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_search_rows'");
        return st.step();
    };
    if (exists()) return;
    sql::Transaction tx(db);
    if (exists()) return;  // another connection made it meanwhile
    db.exec(kSearchIndex);
    auto messages = db.prepare("SELECT id, role, content, kind FROM messages");
    while (messages.step()) {
        const std::optional<std::string> kind = messages.optional_text(3);
        if (searched_message(messages.text(1), kind.value_or("text"))) index_message(db, messages.text(0), messages.text(2));
    }
    tx.commit();
}

// The chats' digests for peers, beside the schema: per chat id the number of its messages and the
// newest message time (as MAX compares them), kept by triggers in the transaction of every change to
// the messages, whoever makes it (a chat's deletion cascades to its messages), so that a manifest
// reads one row per chat instead of every message. An id without messages has no row.
constexpr const char* kDigestObjects[] = {"chat_digests", "chat_digest_add", "chat_digest_remove", "chat_digest_move"};
constexpr const char* kChatDigests = R"(
CREATE TABLE IF NOT EXISTS chat_digests (
  session_id TEXT PRIMARY KEY,
  msg_count INTEGER NOT NULL,
  last_msg TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS chat_digest_add AFTER INSERT ON messages BEGIN
  INSERT INTO chat_digests(session_id, msg_count, last_msg) VALUES (new.session_id, 1, new.created_at)
    ON CONFLICT(session_id) DO UPDATE SET msg_count = msg_count + 1,
      last_msg = (SELECT MAX(created_at) FROM messages WHERE session_id = new.session_id);
END;
CREATE TRIGGER IF NOT EXISTS chat_digest_remove AFTER DELETE ON messages BEGIN
  UPDATE chat_digests SET msg_count = msg_count - 1,
      last_msg = COALESCE((SELECT MAX(created_at) FROM messages WHERE session_id = old.session_id), '')
    WHERE session_id = old.session_id;
  DELETE FROM chat_digests WHERE session_id = old.session_id AND msg_count <= 0;
END;
CREATE TRIGGER IF NOT EXISTS chat_digest_move AFTER UPDATE OF session_id, created_at ON messages BEGIN
  UPDATE chat_digests SET msg_count = msg_count - 1,
      last_msg = COALESCE((SELECT MAX(created_at) FROM messages WHERE session_id = old.session_id), '')
    WHERE session_id = old.session_id;
  DELETE FROM chat_digests WHERE session_id = old.session_id AND msg_count <= 0;
  INSERT INTO chat_digests(session_id, msg_count, last_msg) VALUES (new.session_id, 1, new.created_at)
    ON CONFLICT(session_id) DO UPDATE SET msg_count = msg_count + 1,
      last_msg = (SELECT MAX(created_at) FROM messages WHERE session_id = new.session_id);
END;
)";

// Makes the digests when the file lacks any part of them (a new file, one written by an older
// version, or one whose digests someone removed) and fills them from the messages, all in one
// transaction.
void ensure_chat_digests(sql::Database& db) {
    auto whole = [&db] {
        auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4)");
        st.bind_all(kDigestObjects[0], kDigestObjects[1], kDigestObjects[2], kDigestObjects[3]);
        st.step();
        return st.int64(0) == static_cast<int64_t>(std::size(kDigestObjects));
    };
    if (whole()) return;
    sql::Transaction tx(db);
    if (whole()) return;  // another connection made them meanwhile
    db.exec("DROP TABLE IF EXISTS chat_digests");
    db.exec(kChatDigests);
    db.exec("INSERT INTO chat_digests(session_id, msg_count, last_msg) "
            "SELECT session_id, COUNT(*), MAX(created_at) FROM messages GROUP BY session_id");
    tx.commit();
}

// Runs a migration batch as one transaction, so that it is added wholly or not at all.
void migrate(sql::Database& db, const char* batch) {
    sql::Transaction tx(db);
    db.exec(batch);
    tx.commit();
}

// Compact JSON text, members sorted by name at every level. Text that is not valid UTF-8 is
// replaced rather than failing the write.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Appends one row to the sync log. Called inside an operation, under its lock and transaction.
void append_sync_log(sql::Database& db, const std::string& node_id, const char* entity, const std::string& entity_id,
                     const char* op, const json& payload) {
    const std::string ts = stored_time(now());
    auto st = db.prepare(
        "INSERT INTO sync_log(node_id, ts, entity, entity_id, op, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    st.bind_all(node_id, ts, entity, entity_id, op, compact(payload));
    st.run();
}

// Columns: id, agent, project, title, provider, model, created_at, updated_at.
Session read_session(const sql::Statement& st) {
    Session s;
    s.id = st.text(0);
    s.agent = st.text(1);
    s.project = st.optional_text(2);
    s.title = st.text(3);
    s.model.provider = st.text(4);
    s.model.model = st.text(5);
    s.created_at = read_stored_time(st.text(6));
    s.updated_at = read_stored_time(st.text(7));
    return s;
}


}  // namespace

namespace store_detail {

// Columns: id, session_id, role, content, model, created_at, kind, data.
ChatMessage read_message(const sql::Statement& st) {
    ChatMessage m;
    m.id = st.text(0);
    m.session_id = st.text(1);
    m.role = role_from_text(st.text(2));
    m.content = st.text(3);
    m.model = st.optional_text(4);
    m.created_at = read_stored_time(st.text(5));
    auto kind = st.optional_text(6);
    m.kind = kind ? std::move(*kind) : "text";
    if (auto data = st.optional_text(7)) {
        json value = try_parse_json_strict(*data);
        if (!value.is_discarded()) m.data = std::move(value);
    }
    return m;
}

bool searched_message(std::string_view role, std::string_view kind) {
    return kind == "text" && role != "system" && role != "tool";
}

void index_message(sql::Database& db, const std::string& id, std::string_view content) {
    std::string body = search_fold(content);
    // The index reads a text only up to a NUL: what follows one would never be found.
    std::replace(body.begin(), body.end(), '\0', ' ');
    auto row = db.prepare("INSERT INTO message_search_rows(id, body) VALUES (?1, ?2)");
    row.bind_all(id, body);
    row.run();
    auto fts = db.prepare("INSERT INTO message_search(rowid, body) VALUES (?1, ?2)");
    fts.bind_all(db.last_insert_rowid(), body);
    fts.run();
}

SessionRow read_session_row(const sql::Statement& st) {
    SessionRow r;
    r.id = st.text(0);
    r.agent = st.text(1);
    r.project = st.optional_text(2);
    r.title = st.text(3);
    r.provider = st.text(4);
    r.model = st.text(5);
    r.created_at = st.text(6);
    r.updated_at = st.text(7);
    r.origin_node = st.text(8);
    return r;
}

MessageRow read_message_row(const sql::Statement& st) {
    MessageRow r;
    r.id = st.text(0);
    r.session_id = st.text(1);
    r.role = st.text(2);
    r.content = st.text(3);
    r.model = st.optional_text(4);
    r.kind = st.text(5);
    r.data = st.optional_text(6);
    r.created_at = st.text(7);
    r.origin_node = st.text(8);
    return r;
}

}  // namespace store_detail

// ---- opening and copying -----------------------------------------------------------------------

ChatStore open_chat_store(const std::filesystem::path& path, const std::string& node_id) {
    // The chats are the person's own: the database is made owner-only before SQLite opens it, and
    // SQLite gives its "-wal" and "-shm" companions the database's bits. Files of older versions are
    // narrowed; a companion that does not exist yet needs nothing (chmod fails, and that is fine).
    create_file_if_missing(path, {}, 0600);
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0600);
    auto db = sql::Database::open(path, 5000);
    db.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
    db.exec(kSchema);
    if (!sql::table_has_column(db, "sessions", "project")) migrate(db, "ALTER TABLE sessions ADD COLUMN project TEXT;");
    if (!sql::table_has_column(db, "messages", "kind"))
        migrate(db, "ALTER TABLE messages ADD COLUMN kind TEXT NOT NULL DEFAULT 'text'; "
                    "ALTER TABLE messages ADD COLUMN data TEXT;");
    db.exec(kExtraIndexes);
    ensure_search_index(db);
    ensure_chat_digests(db);
    return ChatStore(node_id, std::make_shared<ChatStore::Shared>(std::move(db)));
}

void copy_chat_store(const ChatStore& store, const std::filesystem::path& dest, const std::function<void()>& while_reading) {
    // The copy reads through a connection of its own, so the store's lock is held only to learn the
    // file: on a large database the copy takes minutes, and every chat, turn and peer waits on that
    // lock. The database is in WAL mode, so this reader blocks no writer, and one read transaction
    // around the whole copy makes it one consistent snapshot.
    const std::filesystem::path source_path = locked(*store.shared_, [&](sql::Database& db) {
        const char* name = sqlite3_db_filename(db.handle(), "main");
        if (!name || !*name) throw Error("the chat store has no file to copy");
        return std::filesystem::path(name);
    });
    auto source = sql::Database::open(source_path, 5000);
    source.exec("BEGIN");  // deferred: the snapshot is taken by the first read below
    {
        auto st = source.prepare("SELECT COUNT(*) FROM sqlite_master");
        st.step();
    }
    if (while_reading) while_reading();
    auto target = sql::Database::open(dest, 5000);
    sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", source.handle(), "main");
    if (!backup) throw Error(sql::last_error(target.handle()));
    for (;;) {
        // All pages in one step: it reads within the open read transaction.
        const int rc = sqlite3_backup_step(backup, -1) & 0xff;  // the primary code
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {  // the target is busy: try again
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        sqlite3_backup_finish(backup);
        throw Error(sql::last_error(target.handle()));
    }
    if (sqlite3_backup_finish(backup) != SQLITE_OK) throw Error(sql::last_error(target.handle()));
    source.exec("COMMIT");
}

void ChatStore::close() const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    sql::Database db = std::move(shared_->db);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}  // the connection closes here, also when the checkpoint threw

// ---- chats -------------------------------------------------------------------------------------

std::optional<Session> ChatStore::get_session(const std::string& id) const {
    return locked(*shared_, [&](sql::Database& db) -> std::optional<Session> {
        auto st = db.prepare(
            "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions WHERE id=?1");
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return read_session(st);
    });
}

std::vector<Session> ChatStore::list_sessions(const std::optional<std::string>& agent,
                                             std::optional<uint64_t> limit) const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare(
            "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions "
            "WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC LIMIT ?2");
        st.bind(1, agent);
        // A negative limit is none to SQLite.
        const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        st.bind(2, limit ? static_cast<int64_t>(std::min(*limit, most)) : int64_t{-1});
        std::vector<Session> out;
        while (st.step()) out.push_back(read_session(st));
        return out;
    });
}

std::vector<SessionRow> ChatStore::list_session_rows(const std::optional<std::string>& agent) const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare(
            "SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node FROM sessions "
            "WHERE (?1 IS NULL OR agent = ?1) ORDER BY updated_at DESC LIMIT ?2");
        // The statement of list_sessions, so that chats of equal times come in its order too.
        st.bind(1, agent);
        st.bind(2, int64_t{-1});
        std::vector<SessionRow> out;
        while (st.step()) out.push_back(store_detail::read_session_row(st));
        return out;
    });
}

ChatStore::RowPage ChatStore::list_session_page(const std::optional<std::string>& agent,
                                                const std::optional<RowPlace>& after, int64_t limit) const {
    return locked(*shared_, [&](sql::Database& db) {
        // Only the terms given, so that the statement reads through the index that serves its order
        // ((agent, updated_at) or (updated_at)); the row number orders equal times as those index
        // scans do, so the pages join to the order of list_session_rows.
        std::string text =
            "SELECT id, agent, project, title, provider, model, created_at, updated_at, origin_node, rowid "
            "FROM sessions WHERE 1";
        if (agent) text += " AND agent = ?1";
        if (after) text += " AND (updated_at, rowid) < (?2, ?3)";
        text += " ORDER BY updated_at DESC, rowid DESC LIMIT ?4";
        auto st = db.prepare(text);
        if (agent) st.bind(1, *agent);
        if (after) {
            st.bind(2, after->updated_at);
            st.bind(3, after->row);
        }
        st.bind(4, limit + 1);
        RowPage page;
        int64_t last_row = 0;
        while (st.step()) {
            if (static_cast<int64_t>(page.rows.size()) == limit) {
                page.next = RowPlace{page.rows.back().updated_at, last_row};
                break;
            }
            page.rows.push_back(store_detail::read_session_row(st));
            last_row = st.int64(9);
        }
        return page;
    });
}

StoreVersion ChatStore::version() const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare("PRAGMA data_version");
        st.step();
        return StoreVersion{sqlite3_total_changes64(db.handle()), st.int64(0)};
    });
}

Session ChatStore::create_session(const std::string& agent, const std::optional<std::string>& project,
                                  const std::string& title, const ModelRef& model) const {
    return locked(*shared_, [&](sql::Database& db) {
        Session s{new_uuid_v4(), agent, project, title, model, now(), {}};
        s.updated_at = s.created_at;
        const std::string t = stored_time(s.created_at);
        sql::Transaction tx(db);
        auto st = db.prepare(
            "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        st.bind_all(s.id, agent, project, title, model.provider, model.model, t, t, node_id_);
        st.run();
        append_sync_log(db, node_id_, "session", s.id, "upsert", session_to_value(s));
        tx.commit();
        return s;
    });
}

void ChatStore::set_session_title(const std::string& id, const std::string& title) const {
    locked(*shared_, [&](sql::Database& db) {
        sql::Transaction tx(db);
        auto st = db.prepare("UPDATE sessions SET title=?1, updated_at=?2 WHERE id=?3");
        st.bind_all(title, stored_time(now()), id);
        st.run();
        append_sync_log(db, node_id_, "session", id, "upsert", json{{"id", id}, {"title", title}});
        tx.commit();
    });
}

void ChatStore::set_session_model(const std::string& id, const ModelRef& model) const {
    locked(*shared_, [&](sql::Database& db) {
        sql::Transaction tx(db);
        auto st = db.prepare("UPDATE sessions SET provider=?1, model=?2, updated_at=?3 WHERE id=?4");
        st.bind_all(model.provider, model.model, stored_time(now()), id);
        st.run();
        append_sync_log(db, node_id_, "session", id, "upsert", json{{"id", id}, {"model", model_ref_to_value(model)}});
        tx.commit();
    });
}

void ChatStore::move_session(const std::string& id, const std::string& agent,
                             const std::optional<std::string>& project) const {
    locked(*shared_, [&](sql::Database& db) {
        sql::Transaction tx(db);
        auto st = db.prepare("UPDATE sessions SET agent=?1, project=?2, updated_at=?3 WHERE id=?4");
        st.bind_all(agent, project, stored_time(now()), id);
        st.run();
        json payload{{"id", id}, {"agent", agent}, {"project", json_or_null(project)}};
        append_sync_log(db, node_id_, "session", id, "upsert", payload);
        tx.commit();
    });
}

namespace {

// The rows of a chat's deletion: the chat (its messages go with it), its tombstone and the sync-log
// row. Inside the caller's transaction.
void delete_chat_rows(sql::Database& db, const std::string& node_id, const std::string& id) {
    auto del = db.prepare("DELETE FROM sessions WHERE id=?1");
    del.bind(1, id);
    del.run();
    auto tomb = db.prepare("INSERT OR REPLACE INTO tombstones(id, ts) VALUES (?1, ?2)");
    tomb.bind_all(id, stored_time(now()));
    tomb.run();
    append_sync_log(db, node_id, "session", id, "delete", json{{"id", id}});
}

}  // namespace

void ChatStore::delete_session(const std::string& id) const {
    locked(*shared_, [&](sql::Database& db) {
        sql::Transaction tx(db);
        delete_chat_rows(db, node_id_, id);
        tx.commit();
    });
}

bool ChatStore::delete_session_kept(const std::string& id, const KeepChat& keep) const {
    // What `keep` throws is the caller's failure, not the store's: it leaves the scope of the lock as
    // it came (the transaction rolled back) and is thrown again outside.
    std::exception_ptr kept_failed;
    const bool found = locked(*shared_, [&](sql::Database& db) {
        sql::Transaction tx(db);
        std::optional<SessionRow> chat = store_detail::session_row(db, id);
        if (!chat) return false;
        try {
            keep(KeptChat{std::move(*chat), store_detail::session_message_rows(db, id)});
        } catch (...) {
            kept_failed = std::current_exception();
            return true;
        }
        delete_chat_rows(db, node_id_, id);
        tx.commit();
        return true;
    });
    if (kept_failed) std::rethrow_exception(kept_failed);
    return found;
}

std::optional<std::string> ChatStore::session_origin_node(const std::string& id) const {
    return locked(*shared_, [&](sql::Database& db) -> std::optional<std::string> {
        auto st = db.prepare("SELECT origin_node FROM sessions WHERE id=?1");
        st.bind(1, id);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

// ---- messages ----------------------------------------------------------------------------------

namespace {

// The chats whose messages stay in memory between reads, the chats read once that are remembered
// as such, and the size past which a chat is read from the file every time.
constexpr size_t kKeptChats = 8;
constexpr size_t kReadOnce = 16;
constexpr size_t kKeptChatBytes = size_t{4} << 20;

// A chat's messages (all of them, or those after a row number) in the order of list_messages, with
// their row numbers.
constexpr const char* kAllMessages =
    "SELECT id, session_id, role, content, model, created_at, kind, data, rowid FROM messages WHERE session_id=?1 "
    "ORDER BY created_at ASC, rowid ASC";
constexpr const char* kMessagesAfter =
    "SELECT id, session_id, role, content, model, created_at, kind, data, rowid FROM messages WHERE session_id=?1 "
    "AND rowid>?2 ORDER BY created_at ASC, rowid ASC";

size_t message_bytes(const ChatMessage& m) {
    return m.content.size() + m.id.size() + (m.data ? 256 : 0) + sizeof(ChatStore::Shared::KeptMessage);
}

// Reads the rows of `st` (kAllMessages' columns) into `out`.
void read_kept(sql::Statement& st, std::vector<ChatStore::Shared::KeptMessage>& out, size_t& bytes) {
    while (st.step()) {
        ChatStore::Shared::KeptMessage kept{st.text(5), st.int64(8), read_message(st)};
        bytes += message_bytes(kept.message);
        out.push_back(std::move(kept));
    }
}

// Whether `a` comes before `b` in the order of list_messages (kept places and rows just read alike).
template <class A, class B>
bool comes_before(const A& a, const B& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.rowid < b.rowid;
}

int64_t data_version(sql::Database& db) {
    auto version = db.prepare("PRAGMA data_version");
    version.step();
    return version.int64(0);
}

using KeptChat = ChatStore::Shared::KeptChat;
using MessageList = std::shared_ptr<std::vector<ChatMessage>>;

// Takes rows just read (in the order of list_messages) into the kept chat's messages. The list that
// may have been handed out is changed only while nobody else holds it; otherwise a new one takes
// its place. Rows that all come after the kept ones are added at the end; any others are merged in.
void take_in(KeptChat& kept, std::vector<ChatStore::Shared::KeptMessage>& fresh) {
    if (!kept.messages) kept.messages = std::make_shared<std::vector<ChatMessage>>();
    if (fresh.empty()) return;
    // Nobody else holds the list: it cannot be handed out meanwhile, since that takes the lock.
    const bool own = kept.messages.use_count() == 1;
    if (kept.places.empty() || comes_before(kept.places.back(), fresh.front())) {
        if (!own) kept.messages = std::make_shared<std::vector<ChatMessage>>(*kept.messages);
        std::vector<ChatMessage>& list = *kept.messages;
        list.reserve(list.size() + fresh.size());
        kept.places.reserve(kept.places.size() + fresh.size());
        for (auto& row : fresh) {
            kept.places.push_back({std::move(row.created_at), row.rowid});
            list.push_back(std::move(row.message));
        }
        return;
    }
    std::vector<ChatMessage>& old = *kept.messages;
    std::vector<ChatStore::Shared::Place> places;
    auto list = std::make_shared<std::vector<ChatMessage>>();
    places.reserve(kept.places.size() + fresh.size());
    list->reserve(old.size() + fresh.size());
    size_t i = 0, j = 0;
    while (i < old.size() || j < fresh.size()) {
        if (j == fresh.size() || (i < old.size() && comes_before(kept.places[i], fresh[j]))) {
            places.push_back(std::move(kept.places[i]));
            list->push_back(own ? std::move(old[i]) : old[i]);
            ++i;
        } else {
            places.push_back({std::move(fresh[j].created_at), fresh[j].rowid});
            list->push_back(std::move(fresh[j].message));
            ++j;
        }
    }
    kept.places = std::move(places);
    kept.messages = std::move(list);
}

// After add_message stored the row `rowid` of `chat_id` (and committed): a kept chat that was the
// chat's just before (`own_before`) takes the row in, read back as a read would give it, when it
// comes last in the order. Any other kept state of the chat is checked at its next read, as is one
// that another connection wrote to since (its data_version is left as it was).
void keep_added(ChatStore::Shared& shared, sql::Database& db, const std::string& chat_id, int64_t rowid,
                int64_t own_before) {
    auto found = std::find_if(shared.kept_chats.begin(), shared.kept_chats.end(),
                              [&](const KeptChat& k) { return k.chat_id == chat_id; });
    if (found == shared.kept_chats.end() || found->own != own_before) return;
    auto row = db.prepare(
        "SELECT id, session_id, role, content, model, created_at, kind, data, rowid FROM messages WHERE rowid=?1");
    row.bind(1, rowid);
    std::vector<ChatStore::Shared::KeptMessage> added;
    size_t bytes = 0;
    read_kept(row, added, bytes);
    if (added.size() != 1 || found->bytes + bytes > kKeptChatBytes ||
        (!found->places.empty() && !comes_before(found->places.back(), added.front()))) {
        shared.kept_chats.erase(found);
        return;
    }
    std::string id = added.front().message.id;
    take_in(*found, added);
    found->last_id = std::move(id);
    found->bytes += bytes;
    found->count += 1;
    found->last_rowid = rowid;
    found->own = sqlite3_total_changes64(db.handle());
}

// The chat's messages in the order of list_messages. A chat read before is checked against the
// table (no other connection's commit since, its row count, highest row number and that row's id)
// and only the rows added since are read; anything else reads the chat whole. A chat is kept from
// its second read on; the list given is then the kept one.
MessageList chat_messages(ChatStore::Shared& shared, sql::Database& db, const std::string& chat_id) {
    auto found = std::find_if(shared.kept_chats.begin(), shared.kept_chats.end(),
                              [&](const KeptChat& k) { return k.chat_id == chat_id; });
    if (found == shared.kept_chats.end()) {
        auto once = std::find(shared.read_once.begin(), shared.read_once.end(), chat_id);
        if (once == shared.read_once.end()) {
            shared.read_once.push_front(chat_id);
            if (shared.read_once.size() > kReadOnce) shared.read_once.pop_back();
            auto out = std::make_shared<std::vector<ChatMessage>>();
            auto all = db.prepare(kAllMessages);
            all.bind(1, chat_id);
            while (all.step()) out->push_back(read_message(all));
            return out;
        }
        shared.read_once.erase(once);
    }

    const int64_t others = data_version(db);
    const int64_t own = sqlite3_total_changes64(db.handle());
    if (found != shared.kept_chats.end() && found->others == others && found->own == own) {
        // Nothing was written since the kept messages were the chat's.
        shared.kept_chats.splice(shared.kept_chats.begin(), shared.kept_chats, found);
        return found->messages;
    }
    auto head = db.prepare("SELECT COUNT(*), COALESCE(MAX(rowid), 0) FROM messages WHERE session_id=?1");
    head.bind(1, chat_id);
    head.step();
    const int64_t count = head.int64(0);
    const int64_t last_rowid = head.int64(1);
    std::string last_id;
    if (count > 0) {
        auto last = db.prepare("SELECT id FROM messages WHERE rowid=?1");
        last.bind(1, last_rowid);
        if (last.step()) last_id = last.text(0);
    }

    KeptChat kept;
    bool whole = true;
    if (found != shared.kept_chats.end()) {
        kept = std::move(*found);
        shared.kept_chats.erase(found);
        if (kept.others != others) {
            // another connection wrote: the chat is read whole
        } else if (kept.count == count && kept.last_rowid == last_rowid && kept.last_id == last_id) {
            whole = false;
        } else if (count > kept.count && last_rowid > kept.last_rowid && !kept.last_id.empty()) {
            // The row that was last must still be there, and the new rows must make up the difference.
            auto still = db.prepare("SELECT id FROM messages WHERE rowid=?1 AND session_id=?2");
            still.bind_all(kept.last_rowid, chat_id);
            if (still.step() && still.text_view(0) == kept.last_id) {
                auto added = db.prepare(kMessagesAfter);
                added.bind_all(chat_id, kept.last_rowid);
                std::vector<ChatStore::Shared::KeptMessage> fresh;
                size_t bytes = 0;
                read_kept(added, fresh, bytes);
                if (kept.count + static_cast<int64_t>(fresh.size()) == count) {
                    take_in(kept, fresh);
                    kept.bytes += bytes;
                    whole = false;
                }
            }
        }
    }
    if (whole) {
        kept = KeptChat{};
        auto all = db.prepare(kAllMessages);
        all.bind(1, chat_id);
        std::vector<ChatStore::Shared::KeptMessage> rows;
        read_kept(all, rows, kept.bytes);
        take_in(kept, rows);
    }
    kept.chat_id = chat_id;
    kept.others = others;
    kept.own = own;
    kept.count = count;
    kept.last_rowid = last_rowid;
    kept.last_id = std::move(last_id);

    MessageList out = kept.messages;
    // Rows counted a moment ago are what was read: the lock is held throughout.
    if (static_cast<int64_t>(out->size()) == count && count > 0 && kept.bytes <= kKeptChatBytes) {
        shared.kept_chats.push_front(std::move(kept));
        if (shared.kept_chats.size() > kKeptChats) shared.kept_chats.pop_back();
    }
    return out;
}

}  // namespace

std::vector<ChatMessage> ChatStore::list_messages(const std::string& session_id) const {
    return locked(*shared_, [&](sql::Database& db) {
        MessageList list = chat_messages(*shared_, db, session_id);
        // A list that is not kept is nobody else's.
        if (list.use_count() == 1) return std::move(*list);
        return std::vector<ChatMessage>(*list);
    });
}

std::shared_ptr<const std::vector<ChatMessage>> ChatStore::message_snapshot(const std::string& session_id) const {
    return locked(*shared_, [&](sql::Database& db) -> std::shared_ptr<const std::vector<ChatMessage>> {
        return chat_messages(*shared_, db, session_id);
    });
}

std::pair<int64_t, std::string> ChatStore::message_count_and_last(const std::string& session_id) const {
    return locked(*shared_, [&](sql::Database& db) {
        auto count = db.prepare("SELECT COUNT(*) FROM messages WHERE session_id=?1");
        count.bind(1, session_id);
        count.step();
        std::pair<int64_t, std::string> out{count.int64(0), ""};
        auto last = db.prepare(
            "SELECT id FROM messages WHERE session_id=?1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
        last.bind(1, session_id);
        if (last.step()) out.second = last.text(0);
        return out;
    });
}

namespace {

// Inserts one message as add_message stores it (its row, its search entry, its chat's updated_at and
// its sync-log row), inside the caller's lock and transaction; gives the message and its row number.
std::pair<ChatMessage, int64_t> insert_message(sql::Database& db, const std::string& node_id,
                                               const std::string& session_id, const NewMessage& in) {
    ChatMessage m{new_uuid_v4(), session_id, in.role, in.content, now(), in.model, in.kind, std::nullopt};
    const std::string t = stored_time(m.created_at);
    std::optional<std::string> data_text;
    if (in.data) {
        m.data = json(*in.data);
        data_text = in.data->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    auto ins = db.prepare(
        "INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
    ins.bind_all(m.id, session_id, role_text(in.role), in.content, in.model, in.kind, data_text, t, node_id);
    ins.run();
    const int64_t rowid = sqlite3_last_insert_rowid(db.handle());
    if (searched_message(role_text(in.role), in.kind)) index_message(db, m.id, in.content);
    auto upd = db.prepare("UPDATE sessions SET updated_at=?1 WHERE id=?2");
    upd.bind_all(t, session_id);
    upd.run();
    append_sync_log(db, node_id, "message", m.id, "upsert", chat_message_to_value(m));
    return {std::move(m), rowid};
}

}  // namespace

ChatMessage ChatStore::add_message(const std::string& session_id, Role role, const std::string& content,
                                   const std::optional<std::string>& model, const std::string& kind,
                                   const std::optional<nlohmann::ordered_json>& data) const {
    return locked(*shared_, [&](sql::Database& db) {
        const int64_t own_before = sqlite3_total_changes64(db.handle());
        sql::Transaction tx(db);
        auto [m, rowid] = insert_message(db, node_id_, session_id, NewMessage{role, content, model, kind, data});
        tx.commit();
        try {
            keep_added(*shared_, db, session_id, rowid, own_before);
        } catch (...) {
            // The message is stored; the kept chat, out of step now, is checked at its next read.
        }
        return m;
    });
}

bool ChatStore::add_messages_removing(const std::string& session_id, const std::vector<NewMessage>& messages,
                                      const std::vector<std::string>& keys) const {
    return locked(*shared_, [&](sql::Database& db) {
        const int64_t own_before = sqlite3_total_changes64(db.handle());
        sql::Transaction tx(db);
        auto exists = db.prepare("SELECT 1 FROM sessions WHERE id=?1");
        exists.bind(1, session_id);
        const bool found = exists.step();
        std::vector<int64_t> rows;
        if (found)
            for (const NewMessage& in : messages) rows.push_back(insert_message(db, node_id_, session_id, in).second);
        auto drop = db.prepare("DELETE FROM kv WHERE k=?1");
        for (const std::string& k : keys) {
            drop.reset();
            drop.bind(1, k);
            drop.run();
        }
        tx.commit();
        // A kept chat takes in a single message at once; after more, it is checked at its next read.
        if (rows.size() == 1) {
            try {
                keep_added(*shared_, db, session_id, rows.front(), own_before);
            } catch (...) {
            }
        }
        return found;
    });
}

void ChatStore::restore_chat(const SessionRow& chat, const std::vector<MessageRow>& messages) const {
    locked(*shared_, [&](sql::Database& db) {
        sql::Transaction tx(db);
        auto ins = db.prepare(
            "INSERT INTO sessions(id, agent, project, title, provider, model, created_at, updated_at, origin_node) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        ins.bind_all(chat.id, chat.agent, chat.project, chat.title, chat.provider, chat.model, chat.created_at,
                     chat.updated_at, chat.origin_node);
        ins.run();
        auto stored = db.prepare(
            "SELECT id, agent, project, title, provider, model, created_at, updated_at FROM sessions WHERE id=?1");
        stored.bind(1, chat.id);
        stored.step();
        append_sync_log(db, node_id_, "session", chat.id, "upsert", session_to_value(read_session(stored)));

        auto add = db.prepare(
            "INSERT INTO messages(id, session_id, role, content, model, kind, data, created_at, origin_node) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        auto back = db.prepare(
            "SELECT id, session_id, role, content, model, created_at, kind, data FROM messages WHERE id=?1");
        for (const MessageRow& m : messages) {
            add.reset();
            add.bind_all(m.id, chat.id, m.role, m.content, m.model, m.kind, m.data, m.created_at, m.origin_node);
            add.run();
            if (searched_message(m.role, m.kind)) index_message(db, m.id, m.content);
            back.reset();
            back.bind(1, m.id);
            back.step();
            append_sync_log(db, node_id_, "message", m.id, "upsert", chat_message_to_value(read_message(back)));
        }
        tx.commit();
    });
}

// ---- key-value table ---------------------------------------------------------------------------

std::optional<std::string> ChatStore::kv_get(const std::string& k) const {
    return locked(*shared_, [&](sql::Database& db) -> std::optional<std::string> {
        auto st = db.prepare("SELECT v FROM kv WHERE k=?1");
        st.bind(1, k);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    });
}

void ChatStore::kv_set(const std::string& k, const std::string& v) const {
    locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare("INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
        st.bind_all(k, v);
        st.run();
    });
}

bool ChatStore::kv_add(const std::string& k, const std::string& v) const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare("INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO NOTHING");
        st.bind_all(k, v);
        st.run();
        return db.changes() > 0;
    });
}

void ChatStore::kv_remove(const std::string& k) const {
    locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare("DELETE FROM kv WHERE k=?1");
        st.bind(1, k);
        st.run();
    });
}

std::vector<std::pair<std::string, std::string>> ChatStore::kv_list_prefix(const std::string& prefix) const {
    return locked(*shared_, [&](sql::Database& db) {
        // Compared as bytes: no character of the prefix is a wildcard, and case counts.
        auto st = db.prepare(
            "SELECT k, v FROM kv WHERE substr(CAST(k AS BLOB), 1, length(CAST(?1 AS BLOB))) = CAST(?1 AS BLOB)");
        st.bind(1, prefix);
        std::vector<std::pair<std::string, std::string>> out;
        while (st.step()) out.emplace_back(st.text(0), st.text(1));
        return out;
    });
}

// ---- sync log ----------------------------------------------------------------------------------

namespace {

constexpr const char* kSyncLogRows =
    "SELECT seq, node_id, ts, entity, entity_id, op, payload FROM sync_log WHERE seq > ?1 ORDER BY seq ASC LIMIT ?2";

}  // namespace

std::vector<json> ChatStore::read_sync_log(int64_t after, int64_t limit) const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare(kSyncLogRows);
        st.bind_all(after, limit);
        std::vector<json> out;
        while (st.step()) {
            json payload = try_parse_json_strict(st.text(6));
            if (payload.is_discarded()) payload = nullptr;
            out.push_back(json{{"seq", st.int64(0)},
                               {"node_id", st.text(1)},
                               {"ts", st.text(2)},
                               {"entity", st.text(3)},
                               {"entity_id", st.text(4)},
                               {"op", st.text(5)},
                               {"payload", std::move(payload)}});
        }
        return out;
    });
}

std::string ChatStore::sync_log_json(int64_t after, int64_t limit) const {
    return locked(*shared_, [&](sql::Database& db) {
        auto st = db.prepare(kSyncLogRows);
        st.bind_all(after, limit);
        std::string out = "[";
        out.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, 100'000)) * 400);
        SyncLogEntry entry;  // one for every row, so that its texts keep their room
        entry.payload.emplace();
        while (st.step()) {
            if (out.size() > 1) out += ',';
            entry.seq = st.int64(0);
            entry.node_id.assign(st.text_view(1));
            entry.ts.assign(st.text_view(2));
            entry.entity.assign(st.text_view(3));
            entry.entity_id.assign(st.text_view(4));
            entry.op.assign(st.text_view(5));
            entry.payload->assign(st.text_view(6));
            append_sync_log_entry(out, entry);
        }
        out += ']';
        return out;
    });
}

}  // namespace corvane
