#include "storage/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace storage {
namespace {

StorageError error_of(sqlite3* db) { return StorageError::database(sqlite3_errmsg(db)); }

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::fail_bind(int index, std::string_view why) {
  if (!bind_error_)
    bind_error_ = StorageError::database(fmt::format("parameter {}: {}", index, why));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Statement& Statement::bind(int index, bool value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value ? 1 : 0));
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLite reads a null pointer as NULL; an empty view may carry one and must still be text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may end before the step.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::span<const std::byte> blob) {
  // As for text: an empty span may have no data pointer and is still a (zero-length) blob.
  if (blob.data() == nullptr) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check_bind(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, std::nullptr_t) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

std::expected<bool, StorageError> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(error_of(sqlite3_db_handle(stmt_)));
  }
}

std::expected<void, StorageError> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const {
  // The pointer first, then the size: the size call may convert the value and must see the final
  // form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(size)};
}

std::span<const std::byte> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(Statement owned)
    : owned_(std::make_unique<Statement>(std::move(owned))) {
  stmt_ = owned_.get();
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      owned_(std::move(other.owned_)) {}

CachedStatement::~CachedStatement() {
  if (stmt_ == nullptr || owned_) return;
  stmt_->reset();
  *in_use_ = false;
}

// ---- Transaction ----

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)rollback();
}

std::expected<void, StorageError> Transaction::commit() {
  if (conn_ == nullptr) return {};
  auto done = conn_->execute("COMMIT");
  // A failed COMMIT can leave the transaction open (a busy database); the destructor then rolls
  // it back.
  if (done || !conn_->in_transaction()) conn_ = nullptr;
  return done;
}

std::expected<void, StorageError> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || !conn->in_transaction()) return {};
  return conn->execute("ROLLBACK");
}

// ---- Connection ----

std::expected<Connection, StorageError> Connection::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(StorageError::database("the path contains a NUL byte"));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StorageError error = db != nullptr ? error_of(db) : StorageError::database(sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  cache_.clear();
  // close_v2 waits for any statement still alive elsewhere before it lets the handle go.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

StorageError Connection::error() const { return error_of(db_); }

std::expected<void, StorageError> Connection::exec(std::string_view batch) {
  const char* next = batch.data();
  const char* end = batch.data() + batch.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &stmt, &tail) != SQLITE_OK) {
      return std::unexpected(error());
    }
    next = tail;
    if (stmt == nullptr) continue;  // only white space or a comment
    Statement statement(stmt);
    if (auto done = statement.execute(); !done) return done;
  }
  return {};
}

std::expected<CachedStatement, StorageError> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    // Cached statements live as long as the connection: tell SQLite so it allocates them to last.
    auto stmt = prepare_with(sql, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    it = cache_.emplace(std::string(sql), CacheEntry{std::move(*stmt)}).first;
  } else if (it->second.in_use) {
    // The same text is already being stepped further up the stack: lend a statement of its own.
    auto stmt = prepare_uncached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return CachedStatement(std::move(*stmt));
  }
  it->second.in_use = true;
  return CachedStatement(&it->second.stmt, &it->second.in_use);
}

std::expected<Statement, StorageError> Connection::prepare_uncached(std::string_view sql) {
  return prepare_with(sql, 0);
}

std::expected<Statement, StorageError> Connection::prepare_with(std::string_view sql,
                                                                unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  if (stmt == nullptr)
    return std::unexpected(StorageError::database("the SQL text holds no statement"));
  return Statement(stmt);
}

std::expected<Transaction, StorageError> Connection::begin() {
  // Through the statement cache, like COMMIT and ROLLBACK: every commit of the engine opens one, and
  // parsing the text again each time costs about as much as running it.
  if (auto begun = execute("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(*this);
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

}  // namespace storage
