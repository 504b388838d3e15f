#include <gtest/gtest.h>

#include <optional>

#include "core/common/error.hpp"
#include "core/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using sql::ColumnType;
using sql::Database;

int64_t count_rows(Database& db) {
    auto st = db.prepare("SELECT COUNT(*) FROM t");
    st.step();
    return st.int64(0);
}

TEST(Sqlite, BindsAndReadsEachTypeAndChecksColumnTypes) {
    TempDir dir;
    auto db = Database::open(dir / "a.db");
    db.exec("CREATE TABLE t (a, b, c, d);");
    auto ins = db.prepare("INSERT INTO t(a, b, c, d) VALUES (?1, ?2, ?3, ?4)");
    ins.bind_all(std::string("it's; DROP TABLE t; --"), int64_t{-7}, 2.5, std::optional<std::string>{});
    ins.run();
    EXPECT_EQ(db.changes(), 1);

    auto st = db.prepare("SELECT a, b, c, d FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "it's; DROP TABLE t; --");  // a bound value is data, never SQL
    EXPECT_EQ(st.int64(1), -7);
    EXPECT_DOUBLE_EQ(st.real(2), 2.5);
    EXPECT_EQ(st.column_type(3), ColumnType::Null);
    EXPECT_EQ(st.optional_text(3), std::nullopt);
    EXPECT_EQ(st.optional_text(0), "it's; DROP TABLE t; --");
    // A required text column holding NULL or a number is an error naming the column, not a value.
    try {
        (void)st.text(3);
        FAIL() << "NULL read as text";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "column 3 (d) holds NULL, expected text");
    }
    EXPECT_THROW((void)st.text(1), Error);
    EXPECT_THROW((void)st.int64(0), Error);
    EXPECT_FALSE(st.step());
}

TEST(Sqlite, ReportsTheEnginesOwnMessages) {
    TempDir dir;
    auto db = Database::open(dir / "a.db");
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY);");
    auto expect_error = [](auto&& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no error, expected: " << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    };
    expect_error([&] { db.prepare("SELEC 1"); }, "near \"SELEC\": syntax error");
    expect_error([&] { db.prepare("SELECT * FROM missing"); }, "no such table: missing");
    expect_error([&] { db.prepare("SELECT 1; SELECT 2"); }, "only one statement can be prepared at a time");
    db.prepare("INSERT INTO t(k) VALUES ('x')").run();
    expect_error([&] { db.prepare("INSERT INTO t(k) VALUES ('x')").run(); }, "UNIQUE constraint failed: t.k");
    expect_error([&] { Database::open(dir / "no" / "such" / "folder.db"); }, "unable to open database file");
}

TEST(Sqlite, TransactionCommitsOrRollsBackWhole) {
    TempDir dir;
    auto db = Database::open(dir / "a.db");
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY);");
    {
        sql::Transaction tx(db);
        db.prepare("INSERT INTO t(k) VALUES ('a')").run();
        db.prepare("INSERT INTO t(k) VALUES ('b')").run();
        tx.commit();
    }
    EXPECT_EQ(count_rows(db), 2);

    // An exception between statements undoes the ones before it.
    EXPECT_THROW(
        {
            sql::Transaction tx(db);
            db.prepare("INSERT INTO t(k) VALUES ('c')").run();
            db.prepare("INSERT INTO t(k) VALUES ('a')").run();  // constraint failure
            tx.commit();
        },
        Error);
    EXPECT_EQ(count_rows(db), 2);
    EXPECT_FALSE(db.in_transaction());

    // A second connection sees nothing of an open transaction, and waits for its write lock.
    auto other = Database::open(dir / "a.db", 50);
    {
        sql::Transaction tx(db);
        db.prepare("INSERT INTO t(k) VALUES ('d')").run();
        EXPECT_EQ(count_rows(other), 2);
        EXPECT_THROW(sql::Transaction busy(other), Error);  // "database is locked" after 50 ms
    }
    EXPECT_EQ(count_rows(other), 2);
}

// A connection keeps what it compiled: the same text comes back as the same statement, begun anew
// (no values bound, no read held); one in use is not handed out twice; a statement out when its
// connection moves keeps working, and one out when it ends is finalized cleanly after it.
TEST(Sqlite, KeepsCompiledStatementsAndHandsThemOutFresh) {
    TempDir dir;
    auto db = Database::open(dir / "a.db");
    db.exec("CREATE TABLE t (k TEXT PRIMARY KEY);");
    db.prepare("INSERT INTO t(k) VALUES ('a')").run();
    db.prepare("INSERT INTO t(k) VALUES ('b')").run();

    sqlite3_stmt* first = nullptr;
    {
        auto st = db.prepare("SELECT ?1, ?2");
        first = st.handle();
        st.bind_all("x", int64_t{2});
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "x");
    }
    {
        auto again = db.prepare("SELECT ?1, ?2");
        EXPECT_EQ(again.handle(), first);
        again.bind(2, int64_t{3});
        ASSERT_TRUE(again.step());
        EXPECT_TRUE(again.is_null(0));  // the earlier value is gone
        EXPECT_EQ(again.int64(1), 3);

        // While it is out, the same text gets a statement of its own.
        auto twin = db.prepare("SELECT ?1, ?2");
        EXPECT_NE(twin.handle(), first);
        twin.bind(1, "y");
        ASSERT_TRUE(twin.step());
        EXPECT_EQ(twin.text(0), "y");
        EXPECT_EQ(again.int64(1), 3);
    }

    // A statement dropped halfway through its rows lets go of its read: another connection writes.
    {
        auto rows = db.prepare("SELECT k FROM t ORDER BY k");
        ASSERT_TRUE(rows.step());
    }
    auto other = Database::open(dir / "a.db", 50);
    {
        sql::Transaction tx(other);
        other.prepare("INSERT INTO t(k) VALUES ('c')").run();
        tx.commit();
    }
    EXPECT_EQ(count_rows(db), 3);

    // A moved connection keeps its statements; one out when the connection ends is finalized after it.
    Database moved = std::move(db);
    EXPECT_EQ(count_rows(moved), 3);
    std::optional<sql::Statement> late = moved.prepare("SELECT k FROM t ORDER BY k");
    { Database gone = std::move(moved); }
    late.reset();
}

}  // namespace
}  // namespace corvane
