#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "storage/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

enum class ColumnType { Integer, Float, Text, Blob, Null };

// Integer types that bind through the 64-bit overload after a range check.
template <class T>
concept OtherInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, std::int64_t>;

// One prepared statement. Values reach the SQL only through `bind`, by position (1 is the first
// parameter). A failed bind is kept and reported by the next `step` or `execute`, so that binds
// chain without a check after each.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  // Stored as 1 or 0.
  Statement& bind(int index, bool value);
  Statement& bind(int index, std::string_view text);
  // Without this overload a string literal would bind as a boolean.
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, std::span<const std::byte> blob);
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  // Any other integer type; an unsigned value above the 64-bit signed range is refused rather than
  // wrapped into a negative number.
  template <OtherInteger T>
  Statement& bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return fail_bind(index, "integer too large for a 64-bit signed column");
      }
    }
    return bind(index, static_cast<std::int64_t>(value));
  }
  // An absent value binds NULL.
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the arguments to parameters 1, 2, … in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Runs the statement to its next row: true when a row is ready to read, false when it is done.
  std::expected<bool, StorageError> step();
  // Runs the statement to its end, ignoring any rows.
  std::expected<void, StorageError> execute();

  int column_count() const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // Valid until the next step or reset of this statement.
  std::string_view column_text(int column) const;
  std::span<const std::byte> column_blob(int column) const;

  // Back to the start, with every parameter NULL again.
  void reset();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement& check_bind(int rc);
  Statement& fail_bind(int index, std::string_view why);

  sqlite3_stmt* stmt_ = nullptr;
  std::optional<StorageError> bind_error_;
};

// A statement lent out of a connection's cache. It goes back, reset and with its parameters
// cleared, when the lease ends, so a half-read query does not hold its read transaction open.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(Statement* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  explicit CachedStatement(Statement owned);

  Statement* stmt_ = nullptr;
  bool* in_use_ = nullptr;
  // A statement prepared for a lease while the cached one of the same text was already lent out.
  std::unique_ptr<Statement> owned_;
};

class Connection;

// A transaction opened with "BEGIN DEFERRED". It rolls back when it ends without a successful
// commit, so an early return on an error leaves nothing of it behind.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  std::expected<void, StorageError> commit();
  std::expected<void, StorageError> rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection& conn) : conn_(&conn) {}

  Connection* conn_ = nullptr;
};

// One SQLite connection, used by one thread at a time. Errors carry SQLite's own message.
class Connection {
 public:
  // Opens read-write, creating the file when it is missing; the name may be a "file:" URI. SQLite's
  // per-connection mutex is off: the owner never shares the connection between threads at once.
  static std::expected<Connection, StorageError> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements without parameters (schema text, pragmas, transaction control).
  std::expected<void, StorageError> exec(std::string_view batch);

  // The statement of this SQL text from the connection's cache, prepared on first use. Only the
  // first statement of the text is prepared.
  std::expected<CachedStatement, StorageError> prepare(std::string_view sql);
  // A statement of its own, outside the cache.
  std::expected<Statement, StorageError> prepare_uncached(std::string_view sql);

  // Prepares (cached), binds the arguments to parameters 1, 2, … and runs the statement to its end.
  template <class... Args>
  std::expected<void, StorageError> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (*stmt)->bind_all(args...);
    return (*stmt)->execute();
  }

  std::expected<Transaction, StorageError> begin();

  // SQLite's message for the last failed call on this connection.
  std::string last_error() const;
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  StorageError error() const;
  std::expected<Statement, StorageError> prepare_with(std::string_view sql, unsigned flags);
  void close() noexcept;

  struct CacheEntry {
    Statement stmt;
    bool in_use = false;
  };

  sqlite3* db_ = nullptr;
  std::map<std::string, CacheEntry, std::less<>> cache_;
};

}  // namespace storage
