// A thin layer over the SQLite C API: an owned connection, prepared statements with typed binds and
// checked column reads, and a transaction guard. Every failure throws Error carrying the database
// engine's own message. SQL text is always fixed; values only ever travel as bound parameters.
//
// A connection keeps the statements it compiled: a Statement that ends goes back to its
// connection's cache (reset, its bindings cleared), and the next prepare of the same text takes it
// again instead of compiling it anew. A text prepared while its kept statement is in use gets one
// of its own.
#pragma once
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::sql {

class Database;
struct StatementCache;

// What a column of the current row holds.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text);  // none binds NULL
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, double value);
    template <std::integral T>
    Statement& bind(int index, T value) {
        return bind_int64(index, static_cast<int64_t>(value));
    }

    // Binds the arguments to parameters 1, 2, 3 ... in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 1;
        (bind(index++, args), ...);
        return *this;
    }

    // Runs the statement one step: true when a row is ready to read, false when it has finished.
    bool step();
    // Runs the statement to its end, ignoring any rows.
    void run();
    // Makes the statement ready to run again; the bound values stay.
    void reset();

    int column_count() const;
    ColumnType column_type(int col) const;
    // Text of a column that must hold text (NULL or another type throws).
    std::string text(int col) const;
    // The same without a copy: valid until the statement steps, resets or ends.
    std::string_view text_view(int col) const;
    // Text of a column that holds text or NULL (none); another type throws.
    std::optional<std::string> optional_text(int col) const;
    // A column that must hold an integer.
    int64_t int64(int col) const;
    double real(int col) const;
    bool is_null(int col) const { return column_type(col) == ColumnType::Null; }

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement& bind_int64(int index, int64_t value);
    [[noreturn]] void wrong_type(int col, const char* expected) const;
    // Hands the statement back to its connection's cache, or finalizes it.
    void release() noexcept;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<StatementCache> cache_;  // where it goes back to when it ends; none: finalized
    sqlite3_stmt** slot_ = nullptr;          // its text's place in that cache
};

// One connection. Closed when the value is destroyed. A connection and its statements must be used by
// one thread at a time: a caller that shares one between threads guards it (the chat store's mutex).
class Database {
public:
    // Opens the file for reading and writing, creating it when missing (its folder must exist).
    // A statement that finds the database locked keeps retrying for `busy_timeout_ms`.
    static Database open(const std::filesystem::path& path, int busy_timeout_ms = 5000);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs a fixed batch of statements (no parameters, no rows read).
    void exec(const char* sql);
    // Prepares one statement: the one kept for this text when it is free (see the top of the file).
    Statement prepare(std::string_view sql);

    // Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    bool in_transaction() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Database(sqlite3* db);
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran. A transaction
// therefore ends either wholly written or not at all, also when an exception leaves the scope.
class Transaction {
public:
    explicit Transaction(Database& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();

private:
    Database& db_;
    bool open_ = false;
};

// The database engine's message for the connection's latest failure.
std::string last_error(sqlite3* db);

// Whether `table` (a fixed name of the caller's own schema, never outside input) has `column`.
bool table_has_column(Database& db, std::string_view table, std::string_view column);

}  // namespace corvane::sql
