#pragma once

// Helpers of the storage tests: a private temporary folder, a plain SQLite handle to build and
// inspect database files independently of the code under test, and a bounded wait.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/temp_dir.hpp"

namespace storage::test {

using TempDir = os_test::TempDir;

// A plain SQLite connection for arranging and checking files; failures end the test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db_);
    }
    // A closing connection holds its lock for a moment after it removed the log.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    }
    sqlite3_free(error);
  }

  // Every row, each column as text ("NULL" for a null value), columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return out;
  }

  std::string one(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? std::string("<no row>") : all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Polls until the condition holds or the time is up; returns whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// SQLite deletes the write-ahead log when the last connection to the file closes cleanly, so its
// disappearance shows that the storage thread has closed its connection.
inline bool closed_cleanly(const std::filesystem::path& db_file) {
  return eventually([&] { return !std::filesystem::exists(db_file.string() + "-wal"); });
}

}  // namespace storage::test
