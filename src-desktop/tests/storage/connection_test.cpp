/*
 * Checks Connection against a real SQLite file in a fresh temporary folder. The fixture opens the
 * connection and creates table t. The tests cover several areas: C++ values bound to ?N parameters
 * and read back with their column types; failures carrying SQLite's own message text; the
 * statement cache lending a statement and getting it back reset; transaction guards that roll back
 * unless committed, including after a failed COMMIT; and Connection::open with names SQLite
 * rejects or accepts. prepare hands out a lent handle used through (*stmt)->, while
 * prepare_uncached returns a statement used through stmt->.
 */
#include "storage/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <limits>

#include "test_support.hpp"

namespace storage {
namespace storage_connection_test {
namespace {

using test::RawDb;
using test::TempDir;

// Each test gets its own folder and file. Column u is UNIQUE so that a repeated text value can be
// used to provoke a constraint failure.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir / "c.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    conn.emplace(std::move(*opened));
    ASSERT_TRUE(conn->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v ANY, u TEXT UNIQUE);"));
  }

  // Counts rows by stepping once and reading the single count column. Table t is counted unless
  // another name is given.
  std::int64_t count(std::string_view table = "t") {
    auto stmt = conn->prepare_uncached(std::string("SELECT count(*) FROM ") + std::string(table));
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  TempDir dir;
  std::optional<Connection> conn;
};

// Each insert binds one value to ?1 and keeps its rowid, so every value can later be read back
// alone by its id and checked for both type and content.
TEST_F(ConnectionTest, BoundValuesComeBackWithTheirTypes) {
  const std::array<std::byte, 4> bytes{std::byte{0}, std::byte{0xff}, std::byte{0}, std::byte{7}};
  auto insert = [&](auto value) {
    auto done = conn->execute("INSERT INTO t (v) VALUES (?1)", value);
    EXPECT_TRUE(done) << done.error().message();
    return conn->last_insert_rowid();
  };
  // The explicit length of 3 makes the embedded NUL part of the value. Reading back compares all
  // three bytes, so text must be bound by its size and not cut at the first NUL.
  const auto text_id = insert(std::string_view("a\0b", 3));
  const auto literal_id = insert("literal");
  const auto min_id = insert(std::numeric_limits<std::int64_t>::min());
  // 4,000,000,000 is above the 32-bit signed maximum of 2,147,483,647, so it reads back unchanged
  // only if it is stored as a 64-bit integer.
  const auto u32_id = insert(std::uint32_t{4'000'000'000u});
  const auto double_id = insert(0.1);
  const auto true_id = insert(true);
  const auto blob_id = insert(std::span<const std::byte>(bytes));
  const auto null_id = insert(nullptr);
  const auto none_id = insert(std::optional<std::string>());
  const auto some_id = insert(std::optional<std::string>("x"));
  // Empty values without a data pointer are still empty text and an empty blob, not NULL.
  const auto empty_text_id = insert(std::string_view());
  const auto empty_blob_id = insert(std::span<const std::byte>());

  auto stmt = conn->prepare("SELECT v FROM t WHERE id = ?1");
  ASSERT_TRUE(stmt);
  // The previous step left the statement on a row, so it is reset before the id is rebound. Each
  // id matches exactly one row, so the step must return true.
  auto read = [&](std::int64_t id) {
    (*stmt)->reset();
    (*stmt)->bind(1, id);
    EXPECT_EQ((*stmt)->step(), true);
  };
  read(text_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Text);
  EXPECT_EQ((*stmt)->column_text(0), std::string_view("a\0b", 3));
  read(literal_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Text);
  EXPECT_EQ((*stmt)->column_text(0), "literal");
  read(min_id);
  EXPECT_EQ((*stmt)->column_int64(0), std::numeric_limits<std::int64_t>::min());
  read(u32_id);
  EXPECT_EQ((*stmt)->column_int64(0), 4'000'000'000);
  read(double_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Float);
  EXPECT_EQ((*stmt)->column_double(0), 0.1);
  read(true_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Integer);
  EXPECT_EQ((*stmt)->column_int64(0), 1);
  read(blob_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Blob);
  auto blob = (*stmt)->column_blob(0);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), bytes.begin(), bytes.end()));
  read(null_id);
  EXPECT_TRUE((*stmt)->column_is_null(0));
  read(none_id);
  EXPECT_TRUE((*stmt)->column_is_null(0));
  read(some_id);
  EXPECT_EQ((*stmt)->column_text(0), "x");
  read(empty_text_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Text);
  EXPECT_EQ((*stmt)->column_text(0), "");
  read(empty_blob_id);
  EXPECT_EQ((*stmt)->column_type(0), ColumnType::Blob);
  EXPECT_TRUE((*stmt)->column_blob(0).empty());
}

// Each case compares the whole message: the "the database failed: " prefix followed by SQLite's
// text, or a text of the connection's own for the unsigned case. The bind-index case passes two
// values for one parameter. The unsigned case is 2^63 = 9223372036854775808, one above the signed
// 64-bit maximum.
TEST_F(ConnectionTest, FailuresCarrySqliteMessages) {
  struct Case {
    const char* name;
    std::expected<void, StorageError> result;
    const char* message;
  };
  // This first "dup" row makes the later insert of the same text break the UNIQUE constraint.
  ASSERT_TRUE(conn->execute("INSERT INTO t (u) VALUES (?1)", "dup"));
  Case cases[] = {
      {"syntax", conn->execute("SELEC 1"), "the database failed: near \"SELEC\": syntax error"},
      {"constraint", conn->execute("INSERT INTO t (u) VALUES (?1)", "dup"),
       "the database failed: UNIQUE constraint failed: t.u"},
      {"bind index", conn->execute("INSERT INTO t (u) VALUES (?1)", "a", "b"),
       "the database failed: column index out of range"},
      {"unsigned too large", conn->execute("INSERT INTO t (v) VALUES (?1)", std::uint64_t{1} << 63),
       "the database failed: parameter 1: integer too large for a 64-bit signed column"},
      {"batch", conn->exec("INSERT INTO t (u) VALUES ('ok'); INSERT INTO nowhere VALUES (1);"),
       "the database failed: no such table: nowhere"},
  };
  // After these cases t holds two rows: the first "dup" and the batch's "ok". The second "dup",
  // the bind-index and the unsigned inserts added nothing.
  for (auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().kind, StorageError::Database) << c.name;
    EXPECT_EQ(c.result.error().message(), c.message) << c.name;
  }
  // A batch runs its statements in order and stops at the failing one.
  EXPECT_EQ(count(), 2);
  // A failed bind is not carried into the next use of the cached statement.
  EXPECT_TRUE(conn->execute("INSERT INTO t (u) VALUES (?1)", "fresh"));
}

// Dropping a lent handle returns its statement to the cache, reset and with its bindings cleared.
// Preparing the same text again then yields the identical sqlite3_stmt, which starts over from row
// one.
TEST_F(ConnectionTest, CachedStatementIsReusedAndReturnedClean) {
  ASSERT_TRUE(conn->exec("INSERT INTO t (v) VALUES (1), (2), (3);"));
  sqlite3_stmt* first = nullptr;
  {
    auto stmt = conn->prepare("SELECT ?1, v FROM t ORDER BY v");
    ASSERT_TRUE(stmt);
    // The raw pointer is kept only to compare statement identity after the handle is gone.
    first = (*stmt)->raw();
    (*stmt)->bind(1, "bound");
    ASSERT_EQ((*stmt)->step(), true);  // left in the middle of its rows
    // An open read cursor alone does not make in_transaction report true.
    EXPECT_TRUE(conn->in_transaction() == false);
  }
  auto again = conn->prepare("SELECT ?1, v FROM t ORDER BY v");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->raw(), first);
  // Starts from the first row, with the earlier binding gone.
  ASSERT_EQ((*again)->step(), true);
  // A NULL in column 0 shows the earlier "bound" value was cleared, and v = 1 in column 1 shows
  // stepping restarted from the first row.
  EXPECT_TRUE((*again)->column_is_null(0));
  EXPECT_EQ((*again)->column_int64(1), 1);

  // The same text used while it is lent out gets a statement of its own, stepping independently.
  {
    auto nested = conn->prepare("SELECT ?1, v FROM t ORDER BY v");
    ASSERT_TRUE(nested);
    EXPECT_NE((*nested)->raw(), first);
    ASSERT_EQ((*nested)->step(), true);
    EXPECT_EQ((*nested)->column_int64(1), 1);
  }
  // The nested statement's steps did not move this one: its next row is v = 2.
  ASSERT_EQ((*again)->step(), true);
  EXPECT_EQ((*again)->column_int64(1), 2);
}

TEST_F(ConnectionTest, HalfReadCachedQueryDoesNotHoldTheFileOpen) {
  // An unreset statement keeps a read transaction, which would stop the WAL from being checkpointed
  // and keep a second connection from seeing a consistent file state behind it.
  ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL; INSERT INTO t (v) VALUES (1), (2);"));
  {
    auto stmt = conn->prepare("SELECT v FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_EQ((*stmt)->step(), true);
  }
  // A second, independent connection to the same file. The checkpoint it runs must find no reader
  // holding the WAL.
  RawDb other(dir / "c.sqlite");
  other.exec("INSERT INTO t (v) VALUES (3)");
  EXPECT_EQ(other.one("PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");  // not busy, fully copied
}

// begin returns a guard. Dropping the guard uncommitted rolls back, so the count is 0. A commit
// keeps the row, so the count is 1. A second begin while one is open fails with SQLite's message,
// and the outer transaction stays open until the test ends.
TEST_F(ConnectionTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn->in_transaction());
    ASSERT_TRUE(conn->execute("INSERT INTO t (v) VALUES (?1)", 1));
  }  // dropped: rolled back
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(count(), 0);

  {
    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO t (v) VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(conn->in_transaction());
  }
  EXPECT_EQ(count(), 1);

  // A begin inside an open transaction fails and leaves the outer one alone.
  auto outer = conn->begin();
  ASSERT_TRUE(outer);
  auto inner = conn->begin();
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(),
            "the database failed: cannot start a transaction within a transaction");
  EXPECT_TRUE(conn->in_transaction());
}

// A COMMIT that fails leaves the transaction open: dropping it rolls back, and the same connection
// opens and commits the next ones, each failure and success in turn.
TEST_F(ConnectionTest, AFailedCommitRollsBackAndTheNextTransactionsCommit) {
  // The foreign key is DEFERRABLE INITIALLY DEFERRED, so an orphan child row is accepted by its
  // INSERT and only refused at COMMIT.
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON;\n"
                         "CREATE TABLE parent (id INTEGER PRIMARY KEY);\n"
                         "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"));
  // Returns -1 when the count query cannot be prepared, so a failure shows up as a wrong count.
  auto rows = [&](const char* table) {
    auto stmt = conn->prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(stmt && (*stmt)->step().value_or(false));
    return stmt ? (*stmt)->column_int64(0) : -1;
  };
  // Round r inserts a child pointing at parent 100 + r (101, then 102), which never exists. After
  // the rollback the child count is r - 1, which is 0 and then 1, the 1 coming from the first
  // round's good commit. The second transaction then commits parent r and child r, giving a count
  // of r.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    {
      auto tx = conn->begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(conn->execute("INSERT INTO child (p) VALUES (?1)", 100 + round));  // no such parent
      auto committed = tx->commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), "the database failed: FOREIGN KEY constraint failed");
      // The failed COMMIT left the transaction open; it ends only when tx is dropped at the
      // closing brace.
      EXPECT_TRUE(conn->in_transaction());
    }
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(rows("child"), round - 1);

    auto tx = conn->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn->execute("INSERT INTO parent (id) VALUES (?1)", round));
    ASSERT_TRUE(conn->execute("INSERT INTO child (p) VALUES (?1)", round));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(rows("child"), round);
  }
}

// A name with an embedded NUL is refused with Database kind. A file in a missing folder is not
// created, and SQLite's open error is passed through unchanged.
TEST(ConnectionOpenTest, RefusesWhatSqliteCannotOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  auto with_nul = Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().kind, StorageError::Database);
  auto missing_folder = Connection::open(dir / "missing" / "x.sqlite");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().message(), "the database failed: unable to open database file");
}

// A URI name with a query part is accepted, and the file is created at the path part alone,
// without the query text.
TEST(ConnectionOpenTest, AcceptsUriNames) {
  TempDir dir;
  auto conn = Connection::open("file:" + (dir / "u.sqlite").string() + "?cache=private");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->exec("CREATE TABLE x (a);"));
  EXPECT_TRUE(std::filesystem::exists(dir / "u.sqlite"));
}

}  // namespace
}  // namespace storage_connection_test
}  // namespace storage
