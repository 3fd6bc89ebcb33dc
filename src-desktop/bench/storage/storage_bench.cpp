// One engine-like write (ten rows in one transaction) run three ways on the same kind of file: on a
// connection in the calling thread, and through the storage thread, waited for on the calling
// thread (call_blocking) or awaited from a coroutine (call). The difference is the cost of the
// hand-off. The hand-off alone is measured with a job that reads one cached row, awaited also from
// the multi-threaded runtime the engine runs on.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/runtime.hpp"
#include "storage/call.hpp"
#include "storage/database.hpp"

namespace {

using storage::Connection;
using storage::StorageError;

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

constexpr std::string_view create_table =
    "CREATE TABLE bench_rows (thread_id TEXT NOT NULL, n INTEGER NOT NULL);";
constexpr std::string_view insert_row = "INSERT INTO bench_rows (thread_id, n) VALUES (?1, ?2)";

std::expected<bool, StorageError> insert_ten(Connection& conn) {
  auto tx = conn.begin();
  if (!tx) return std::unexpected(tx.error());
  for (int i = 0; i < 10; ++i) {
    if (auto done = conn.execute(insert_row, "thread:bench", i); !done) {
      return std::unexpected(done.error());
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  return true;
}

void Direct(benchmark::State& state) {
  TempDir dir;
  auto conn = Connection::open(dir.path() / "state.sqlite");
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  // The same settings as Database::open.
  if (!conn->exec(
          "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;") ||
      !conn->exec(create_table)) {
    return state.SkipWithError("setup failed");
  }
  for (auto _ : state) {
    if (!insert_ten(*conn)) return state.SkipWithError("insert failed");
  }
}

std::optional<storage::Database> open_for_bench(benchmark::State& state, const TempDir& dir) {
  auto db = storage::Database::open(dir.path() / "state.sqlite");
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return std::nullopt;
  }
  auto made = db->call_blocking([](Connection& c) -> std::expected<bool, StorageError> {
    if (auto done = c.exec(create_table); !done) return std::unexpected(done.error());
    return true;
  });
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return std::nullopt;
  }
  return std::move(*db);
}

void ThroughThreadBlocking(benchmark::State& state) {
  TempDir dir;
  auto db = open_for_bench(state, dir);
  if (!db) return;
  for (auto _ : state) {
    if (!db->call_blocking(insert_ten)) return state.SkipWithError("insert failed");
  }
}

void ThroughThreadAwaited(benchmark::State& state) {
  TempDir dir;
  auto db = open_for_bench(state, dir);
  if (!db) return;
  boost::asio::io_context ctx;
  bool failed = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          if (!co_await db->call(insert_ten)) {
            failed = true;
            break;
          }
        }
      },
      boost::asio::detached);
  ctx.run();
  if (failed) state.SkipWithError("insert failed");
}

// The hand-off alone: a job that reads one cached row, so that the thread hop is most of the cost.
std::expected<bool, StorageError> read_one(Connection& conn) {
  auto stmt = conn.prepare("SELECT 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

void HandoffDirect(benchmark::State& state) {
  TempDir dir;
  auto conn = Connection::open(dir.path() / "state.sqlite");
  if (!conn) return state.SkipWithError(conn.error().message().c_str());
  for (auto _ : state) {
    if (!read_one(*conn)) return state.SkipWithError("read failed");
  }
}

void HandoffBlocking(benchmark::State& state) {
  TempDir dir;
  auto db = open_for_bench(state, dir);
  if (!db) return;
  for (auto _ : state) {
    if (!db->call_blocking(read_one)) return state.SkipWithError("read failed");
  }
}

void HandoffAwaited(benchmark::State& state) {
  TempDir dir;
  auto db = open_for_bench(state, dir);
  if (!db) return;
  boost::asio::io_context ctx;
  bool failed = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          if (!co_await db->call(read_one)) {
            failed = true;
            break;
          }
        }
      },
      boost::asio::detached);
  ctx.run();
  if (failed) state.SkipWithError("read failed");
}

// The hand-off as the engine makes it: awaited from a coroutine on the multi-threaded runtime, so
// that the job wakes the storage thread and the answer wakes a runtime thread. Timed inside the
// coroutine: the benchmark's own hand-over to the runtime (block_on) is not part of it.
boost::asio::awaitable<double> timed_read(const storage::Database& db) {
  const auto start = std::chrono::steady_clock::now();
  auto read = co_await db.call(read_one);
  const auto end = std::chrono::steady_clock::now();
  co_return read && *read ? std::chrono::duration<double>(end - start).count() : -1.0;
}

void HandoffFromRuntime(benchmark::State& state) {
  TempDir dir;
  auto db = open_for_bench(state, dir);
  if (!db) return;
  runtime::Runtime runtime;
  for (auto _ : state) {
    const double seconds = runtime.block_on(timed_read(*db));
    if (seconds < 0) return state.SkipWithError("read failed");
    state.SetIterationTime(seconds);
  }
}

// Wall time: the storage-thread variants spend their time on another thread.
BENCHMARK(Direct)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ThroughThreadBlocking)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ThroughThreadAwaited)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK(HandoffDirect)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(HandoffBlocking)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(HandoffAwaited)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(HandoffFromRuntime)->UseManualTime()->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
