/*
 * Turns SQLite calls into owning C++ values and failed result codes into thrown Errors.
 * Database::prepare lends out a compiled statement and empties its slot in the cache;
 * Statement::release fills the slot again or finalizes the statement. Both sides share the cache
 * through a shared_ptr, so a Statement may outlive its Database: closing marks the cache closed,
 * and a late statement then finalizes itself. Error texts are read from the connection, so they
 * must be taken before another call on it replaces them.
 */
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/common/error.hpp"

namespace corvane::sql {

namespace {

// Together with std::equal_to<> this lets the cache be searched with a string_view, without
// building a std::string for each prepare.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The most texts a connection keeps a statement for; texts past it are compiled on each prepare.
constexpr size_t kMostKeptTexts = 256;

}  // namespace

// A connection's compiled statements by their text: a null slot is a text whose statement is in
// use (or was finalized). Slots stay where they are until the cache ends, so a statement out of it
// keeps a pointer to its own.
struct StatementCache {
    // Statements hold pointers to these values. They survive a rehash because unordered_map keeps
    // its elements in place; erasing an entry would leave a statement with a dangling slot.
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> kept;
    bool closed = false;
};

// A null handle is what sqlite3_open_v2 leaves when it cannot allocate a connection, hence the
// fallback text.
std::string last_error(sqlite3* db) {
    const char* text = db ? sqlite3_errmsg(db) : nullptr;
    return text ? std::string(text) : std::string("out of memory");
}

bool table_has_column(Database& db, std::string_view table, std::string_view column) {
    auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (st.step()) {
        if (st.column_type(0) != ColumnType::Text) continue;
        if (st.text(0) == column) return true;
    }
    return false;
}

namespace {

[[noreturn]] void fail(sqlite3* db) { throw Error(last_error(db)); }

// Only for calls that report success as SQLITE_OK; sqlite3_step answers with SQLITE_ROW or
// SQLITE_DONE and is judged in step().
void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) fail(db);
}

const char* type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "an integer";
        case ColumnType::Real: return "a real number";
        case ColumnType::Text: return "text";
        case ColumnType::Blob: return "a blob";
        case ColumnType::Null: return "NULL";
    }
    return "?";
}

}  // namespace

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cache_(std::move(other.cache_)), slot_(other.slot_) {
    // Without this both objects would release the same statement. The emptied one ends harmlessly,
    // since finalizing null does nothing.
    other.stmt_ = nullptr;
    other.slot_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = other.db_;
        stmt_ = other.stmt_;
        cache_ = std::move(other.cache_);
        slot_ = other.slot_;
        other.stmt_ = nullptr;
        other.slot_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    // Two statements of one text can share a slot: if A and B are both out, the first to end fills
    // it, and the second finds it occupied and is finalized. Once the cache is closed nobody would
    // finalize a statement put back.
    if (stmt_ && cache_ && !cache_->closed && *slot_ == nullptr) {
        // Ended as a fresh prepare would begin: not running (which also lets go of a read), no values.
        sqlite3_reset(stmt_);
        // A reset alone keeps the bound values, and the next user of this text would run with them
        // wherever it binds nothing.
        sqlite3_clear_bindings(stmt_);
        *slot_ = stmt_;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    cache_.reset();
    slot_ = nullptr;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
    // statement runs.
    check(db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check(db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check(db_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_int64(int index, int64_t value) {
    check(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
}

void Statement::run() {
    while (step()) {
    }
}

// The result is not checked: sqlite3_reset repeats the error of the last step, which step() has
// already thrown.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

void Statement::wrong_type(int col, const char* expected) const {
    const char* name = sqlite3_column_name(stmt_, col);
    throw Error(fmt::format("column {} ({}) holds {}, expected {}", col, name ? name : "?",
                            type_name(column_type(col)), expected));
}

std::string Statement::text(int col) const { return std::string(text_view(col)); }

std::string_view Statement::text_view(int col) const {
    if (column_type(col) != ColumnType::Text) wrong_type(col, "text");
    // The text is fetched before its size, because fetching may convert the value and the byte
    // count must describe the converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int size = sqlite3_column_bytes(stmt_, col);
    if (!data) fail(db_);  // out of memory while converting
    return std::string_view(data, static_cast<size_t>(size));
}

std::optional<std::string> Statement::optional_text(int col) const {
    if (column_type(col) == ColumnType::Null) return std::nullopt;
    return text(col);
}

int64_t Statement::int64(int col) const {
    if (column_type(col) != ColumnType::Integer) wrong_type(col, "an integer");
    return sqlite3_column_int64(stmt_, col);
}

// Integers are accepted too, so a stored 3 reads as 3.0.
double Statement::real(int col) const {
    auto type = column_type(col);
    if (type != ColumnType::Real && type != ColumnType::Integer) wrong_type(col, "a number");
    return sqlite3_column_double(stmt_, col);
}

// ---- Database ----------------------------------------------------------------------------------

Database Database::open(const std::filesystem::path& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    // No locking inside the library: a connection is used by one thread at a time (see the header).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Database out(db);  // closes the handle on every path below, also when opening failed
    // The message is copied into the Error before unwinding destroys `out` and closes the handle.
    if (rc != SQLITE_OK) fail(db);
    check(db, sqlite3_busy_timeout(db, busy_timeout_ms));
    sqlite3_extended_result_codes(db, 1);
    return out;
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Database::Database(Database&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
    if (cache_) {
        // A statement still out is finalized when it ends; close_v2 waits for it.
        cache_->closed = true;
        // Slots of statements still in use are null here, so only the idle ones are finalized.
        for (auto& [text, stmt] : cache_->kept) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        cache_.reset();
    }
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Database::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : last_error(db_);
        sqlite3_free(message);
        throw Error(text);
    }
}

Statement Database::prepare(std::string_view sql) {
    if (!cache_) throw Error("the database connection is closed");
    auto kept = cache_->kept.find(sql);
    if (kept != cache_->kept.end() && kept->second) {
        // The slot is emptied while the statement is out, so a second prepare of the same text
        // compiles its own.
        Statement out(db_, kept->second);
        kept->second = nullptr;
        out.cache_ = cache_;
        out.slot_ = &kept->second;
        return out;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    // Takes ownership before the checks below, so that each throw finalizes the statement; it has
    // no cache yet and cannot be put back.
    Statement out(db_, stmt);
    if (rc != SQLITE_OK) fail(db_);
    // SQLite reports success with a null statement for text that is empty or only a comment.
    if (!stmt) throw Error("no statement to prepare");
    // Only blanks and semicolons may follow: "SELECT 1; " passes, "SELECT 1; SELECT 2" throws.
    for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
        if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
            throw Error("only one statement can be prepared at a time");
    }
    // The new slot starts null because its statement is in use. With 256 texts kept, a new one
    // gets no slot and is finalized when it ends.
    if (kept == cache_->kept.end() && cache_->kept.size() < kMostKeptTexts)
        kept = cache_->kept.emplace(std::string(sql), nullptr).first;
    if (kept != cache_->kept.end()) {
        out.cache_ = cache_;
        out.slot_ = &kept->second;
    }
    return out;
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite switches autocommit off for the length of an explicit transaction.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction -------------------------------------------------------------------------------

Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
    // midway. If this throws, the destructor does not run and nothing is rolled back.
    db_.exec("BEGIN IMMEDIATE");
    open_ = true;
}

// Calls sqlite3_exec directly because Database::exec throws, which a destructor must not do.
Transaction::~Transaction() {
    // A failed statement may already have ended the transaction; then there is nothing to undo.
    if (open_ && db_.in_transaction()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the flag stays set and the destructor
    // rolls back.
    open_ = false;
}

}  // namespace corvane::sql
