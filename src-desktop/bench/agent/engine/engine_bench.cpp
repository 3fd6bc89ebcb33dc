// The engine against plain SQLite, side by side in one run:
// - dispatching a message command (decide, one commit, publish) against one raw transaction that
//   writes the same rows with the same pragmas on the caller's own connection (the baseline the
//   dispatch is held to), and against the same raw transaction run as a job on the storage thread
//   (what the hand-off between threads costs, apart from the engine's own work);
// - loading a thread of 10,000 events (read and fold) against only reading and parsing the texts;
// - 100 threads dispatching at once against the same commands one after the other, and against the
//   storage thread running the bare transactions.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/projection/projection.hpp"
#include "runtime/runtime.hpp"
#include "storage/call.hpp"
#include "storage/database.hpp"

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace fs = std::filesystem;
using agent::engine::policy::Caller;

std::optional<std::string> resolve(std::string_view instance) {
  if (instance == "codex-1") return "codex";
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// Removes a benchmark's folder. A failure is reported and the run goes on: a benchmark must not
// abort over its scratch files.
void remove_folder(const fs::path& dir) {
  std::error_code error;
  fs::remove_all(dir, error);
  if (error) std::fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), error.message().c_str());
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-" + name + "-" + std::to_string(::getpid()));
  remove_folder(dir);
  fs::create_directories(dir);
  return dir;
}

// Drops a database handle and waits until the storage thread has closed its connection, so that
// the folder is removed only after SQLite is done with it. When the last connection to the file
// closes, SQLite checkpoints and deletes the write-ahead log: its disappearance is the sign. Every
// other handle (an engine's) must be gone before.
void close_database(std::optional<storage::Database>& db, const fs::path& path) {
  db.reset();
  const fs::path wal = path.string() + "-wal";
  const auto limit = Clock::now() + std::chrono::seconds(30);
  std::error_code error;
  while (fs::exists(wal, error) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Opens the engine's database, waiting while an engine that has just been let go still holds it.
storage::Database open_db(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    auto db = storage::Database::open(path);
    if (db) return std::move(*db);
    if (attempt >= 500) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

runtime::Runtime& shared_runtime() {
  static runtime::Runtime runtime;
  return runtime;
}

dispatch::EngineOptions options() {
  dispatch::EngineOptions o;
  o.instance_harness = resolve;
  return o;
}

contract::AgentCommand create(const std::string& thread_id) {
  contract::command::ThreadCreate c;
  c.command_id = "create-" + thread_id;
  c.thread_id = thread_id;
  c.title = "Bench chat";
  c.model_selection = contract::ModelSelection{"codex-1", "gpt-5", {}};
  c.worktree_path = "/work/repo";
  return contract::AgentCommand(std::move(c));
}

contract::AgentCommand message(const std::string& thread_id, const std::string& id, bool queue) {
  contract::command::MessageDispatch c;
  c.command_id = "send-" + id;
  c.thread_id = thread_id;
  c.message_id = "m-" + id;
  c.text = "Fix the failing test in the parser and add a case for input without a final newline.";
  if (queue) {
    c.dispatch_mode = contract::dispatch::QueueAfterActive{};
  } else {
    c.dispatch_mode = contract::dispatch::StartImmediately{};
  }
  return contract::AgentCommand(std::move(c));
}

contract::AgentCommand rename(const std::string& thread_id, const std::string& id) {
  contract::command::MetadataUpdate c;
  c.command_id = "rename-" + id;
  c.thread_id = thread_id;
  c.title = "Title " + id;
  return contract::AgentCommand(std::move(c));
}

contract::AgentCommand interrupt(const std::string& thread_id, const std::string& id, std::string run_id) {
  contract::command::RunInterrupt c;
  c.command_id = "stop-" + id;
  c.thread_id = thread_id;
  c.run_id = std::move(run_id);
  return contract::AgentCommand(std::move(c));
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

std::uint64_t send(dispatch::Engine& engine, contract::AgentCommand command) {
  auto sent = shared_runtime().block_on(engine.dispatch(std::move(command), Caller::Internal));
  must(sent.has_value(), "dispatch");
  return *sent;
}

// ---- Raw SQLite with the engine's pragmas --------------------------------------------------------

struct Raw {
  sqlite3* db = nullptr;
  bool owned = true;
  // A connection of its own.
  explicit Raw(const fs::path& path) {
    must(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "open");
    // The engine's storage thread may still be closing its connection.
    sqlite3_busy_timeout(db, 10'000);
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
  }
  // The storage thread's connection, used only from inside its jobs.
  explicit Raw(storage::Connection& conn) : db(conn.raw()), owned(false) {}
  ~Raw() {
    if (owned) sqlite3_close(db);
  }
  void exec(const char* sql) const { must(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    must(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }
};

// The rows one accepted command wrote, as the engine wrote them.
struct CommandRows {
  std::vector<std::array<std::string, 6>> events;  // thread, run, command, type, time, json
  std::array<std::string, 5> receipt;                // thread, type, fingerprint, time, (unused)
  std::vector<std::array<std::string, 3>> effects;   // thread, request, time
  std::array<std::string, 3> shell;                  // thread, worktree, shell json
};

CommandRows rows_of(const fs::path& path, const std::string& command_id, const std::string& thread_id) {
  Raw raw(path);
  CommandRows rows;
  auto text = [](sqlite3_stmt* s, int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  sqlite3_stmt* s = raw.prepare(
      "SELECT thread_id, run_id, command_id, type, occurred_at, event FROM engine_events WHERE command_id = ?1");
  sqlite3_bind_text(s, 1, command_id.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) {
    rows.events.push_back({text(s, 0), text(s, 1), text(s, 2), text(s, 3), text(s, 4), text(s, 5)});
  }
  sqlite3_finalize(s);
  s = raw.prepare("SELECT thread_id, command_type, fingerprint, accepted_at FROM engine_command_receipts "
                  "WHERE command_id = ?1");
  sqlite3_bind_text(s, 1, command_id.c_str(), -1, SQLITE_TRANSIENT);
  must(sqlite3_step(s) == SQLITE_ROW, "receipt");
  rows.receipt = {text(s, 0), text(s, 1), text(s, 2), text(s, 3), ""};
  sqlite3_finalize(s);
  s = raw.prepare("SELECT thread_id, request, created_at FROM engine_effects WHERE command_id = ?1");
  sqlite3_bind_text(s, 1, command_id.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(s) == SQLITE_ROW) rows.effects.push_back({text(s, 0), text(s, 1), text(s, 2)});
  sqlite3_finalize(s);
  s = raw.prepare("SELECT thread_id, worktree_path, shell FROM engine_thread_shells WHERE thread_id = ?1");
  sqlite3_bind_text(s, 1, thread_id.c_str(), -1, SQLITE_TRANSIENT);
  must(sqlite3_step(s) == SQLITE_ROW, "shell");
  rows.shell = {text(s, 0), text(s, 1), text(s, 2)};
  sqlite3_finalize(s);
  return rows;
}

// Writes the rows of one command under a fresh command id, in one transaction, the way the
// engine's commit does: events, effects, the thread-list row and the receipt.
class RawWriter {
 public:
  explicit RawWriter(const fs::path& path) : raw_(path) { prepare(); }
  explicit RawWriter(storage::Connection& conn) : raw_(conn) { prepare(); }
  ~RawWriter() {
    for (auto* s : {begin_, commit_, event_, effect_, shell_, receipt_}) sqlite3_finalize(s);
  }

  void prepare() {
    begin_ = raw_.prepare("BEGIN IMMEDIATE");
    commit_ = raw_.prepare("COMMIT");
    event_ = raw_.prepare(
        "INSERT INTO engine_events (event_id, thread_id, run_id, command_id, type, occurred_at, event) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    effect_ = raw_.prepare(
        "INSERT INTO engine_effects (id, command_id, thread_id, request, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5)");
    shell_ = raw_.prepare(
        "INSERT INTO engine_thread_shells (thread_id, worktree_path, sequence, shell, needs_recovery) "
        "VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT (thread_id) DO UPDATE SET worktree_path = excluded.worktree_path, "
        "sequence = excluded.sequence, shell = excluded.shell, needs_recovery = excluded.needs_recovery");
    receipt_ = raw_.prepare(
        "INSERT INTO engine_command_receipts (command_id, thread_id, command_type, status, result_sequence, "
        "error, fingerprint, accepted_at) VALUES (?1, ?2, ?3, 'accepted', ?4, NULL, ?5, ?6)");
  }
  // Writes `rows` as the rows of command `id` on thread `thread`, with ids shaped as the engine
  // shapes them, so that the indexes see the same keys.
  void write(const CommandRows& rows, const std::string& id, const std::string& thread) {
    step(begin_);
    std::int64_t last = 0;
    for (std::size_t i = 0; i < rows.events.size(); ++i) {
      const auto& e = rows.events[i];
      const std::string event_id = "event:command:" + id + ":" + std::to_string(i);
      bind(event_, 1, event_id);
      bind(event_, 2, thread);
      bind(event_, 3, e[1]);
      bind(event_, 4, id);
      bind(event_, 5, e[3]);
      bind(event_, 6, e[4]);
      bind(event_, 7, e[5]);
      step(event_);
      last = sqlite3_last_insert_rowid(raw_.db);
    }
    for (std::size_t i = 0; i < rows.effects.size(); ++i) {
      const auto& e = rows.effects[i];
      const std::string effect_id = "effect:" + id + ":" + std::to_string(i);
      bind(effect_, 1, effect_id);
      bind(effect_, 2, id);
      bind(effect_, 3, thread);
      bind(effect_, 4, e[1]);
      bind(effect_, 5, e[2]);
      step(effect_);
    }
    bind(shell_, 1, thread);
    bind(shell_, 2, rows.shell[1]);
    sqlite3_bind_int64(shell_, 3, last);
    bind(shell_, 4, rows.shell[2]);
    step(shell_);
    bind(receipt_, 1, id);
    bind(receipt_, 2, thread);
    bind(receipt_, 3, rows.receipt[1]);
    sqlite3_bind_int64(receipt_, 4, last);
    bind(receipt_, 5, rows.receipt[2]);
    bind(receipt_, 6, rows.receipt[3]);
    step(receipt_);
    step(commit_);
  }

 private:
  static void bind(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  static void step(sqlite3_stmt* s) {
    must(sqlite3_step(s) == SQLITE_DONE, "raw write");
    sqlite3_reset(s);
  }

  Raw raw_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* effect_ = nullptr;
  sqlite3_stmt* shell_ = nullptr;
  sqlite3_stmt* receipt_ = nullptr;
};

// ---- 1. Dispatch of a message against one raw transaction -------------------------------------------
//
// All three are timed where their callers wait for them. A command handler awaits the dispatch in a
// coroutine on the runtime, so the dispatch is timed there, from the call to its answer; the
// benchmark's own hand-over to the runtime and back (block_on) is not part of it. The raw
// transaction on the caller's connection is timed on the benchmark's thread, which owns that
// connection; the same transaction as a storage job is awaited from a coroutine on the runtime, as
// the engine awaits its commit.

// Dispatches `command` from a coroutine on the runtime and answers how long the dispatch took there.
boost::asio::awaitable<double> timed_dispatch(dispatch::Engine& engine, contract::AgentCommand command) {
  const auto start = Clock::now();
  auto sending = engine.dispatch(std::move(command), Caller::Internal);
  auto sent = co_await std::move(sending);
  const auto end = Clock::now();
  must(sent.has_value(), "dispatch");
  co_return seconds_between(start, end);
}

// Every iteration sends the first message of a thread created beforehand (untimed), so each
// dispatch decides on the same kind of thread: a run, its attempt and node, the turn-start effect.
void BM_DispatchMessage(benchmark::State& state) {
  const fs::path dir = fresh_dir("dispatch");
  const fs::path path = dir / "state.sqlite";
  auto db = std::optional<storage::Database>(open_db(path));
  auto engine = std::optional<dispatch::Engine>(std::in_place, *db, shared_runtime(), options());
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string thread = "t" + std::to_string(n);
    send(*engine, create(thread));
    state.SetIterationTime(shared_runtime().block_on(timed_dispatch(*engine, message(thread, std::to_string(n), false))));
    ++n;
  }
  engine.reset();
  close_database(db, path);
  remove_folder(dir);
}
BENCHMARK(BM_DispatchMessage)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The rows the engine writes for creating a thread and for its first message, taken from a sample
// run of the engine on a fresh database at `path`.
std::pair<CommandRows, CommandRows> sample_rows(const fs::path& path) {
  {
    auto db = std::optional<storage::Database>(open_db(path));
    auto engine = std::optional<dispatch::Engine>(std::in_place, *db, shared_runtime(), options());
    send(*engine, create("sample"));
    send(*engine, message("sample", "sample", false));
    engine.reset();
    close_database(db, path);
  }
  return {rows_of(path, "create-sample", "sample"), rows_of(path, "send-sample", "sample")};
}

// The goal's baseline: the same rows in one transaction on the caller's own connection. As above,
// every iteration first writes, untimed, the rows of the thread's creation.
void BM_RawMessageTransaction(benchmark::State& state) {
  const fs::path dir = fresh_dir("raw");
  const fs::path path = dir / "state.sqlite";
  const auto [created, rows] = sample_rows(path);
  std::uint64_t n = 0;
  {
    RawWriter writer(path);
    for (auto _ : state) {
      const std::string thread = "t" + std::to_string(n);
      writer.write(created, "create-" + thread, thread);
      const auto start = Clock::now();
      writer.write(rows, "send-" + std::to_string(n), thread);
      state.SetIterationTime(seconds_between(start, Clock::now()));
      ++n;
    }
  }
  state.counters["events"] = static_cast<double>(rows.events.size());
  state.counters["effects"] = static_cast<double>(rows.effects.size());
  remove_folder(dir);
}
BENCHMARK(BM_RawMessageTransaction)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The same raw transaction as a job on the storage thread, awaited from a coroutine on the runtime
// and timed there: the hand-off to the storage thread and back without the engine's own work.
boost::asio::awaitable<double> write_on_storage_thread(const storage::Database& db, RawWriter& writer,
                                                       const CommandRows& rows, std::string id, std::string thread) {
  auto job = [&writer, &rows, id = std::move(id), thread = std::move(thread)](storage::Connection&) {
    writer.write(rows, id, thread);
    return std::expected<void, storage::StorageError>{};
  };
  const auto start = Clock::now();
  auto done = co_await db.call(std::move(job));
  const auto end = Clock::now();
  must(done.has_value(), "storage job");
  co_return seconds_between(start, end);
}

void BM_RawMessageOnStorageThread(benchmark::State& state) {
  const fs::path dir = fresh_dir("raw-storage");
  const fs::path path = dir / "state.sqlite";
  const auto [created, rows] = sample_rows(path);
  auto db = std::optional<storage::Database>(open_db(path));
  std::optional<RawWriter> writer;
  auto made = db->call_blocking([&writer](storage::Connection& conn) {
    writer.emplace(conn);
    return std::expected<void, storage::StorageError>{};
  });
  must(made.has_value(), "writer");
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string thread = "t" + std::to_string(n);
    shared_runtime().block_on(write_on_storage_thread(*db, *writer, created, "create-" + thread, thread));
    state.SetIterationTime(
        shared_runtime().block_on(write_on_storage_thread(*db, *writer, rows, "send-" + std::to_string(n), thread)));
    ++n;
  }
  auto closed = db->call_blocking([&writer](storage::Connection&) {
    writer.reset();
    return std::expected<void, storage::StorageError>{};
  });
  must(closed.has_value(), "close writer");
  close_database(db, path);
  remove_folder(dir);
}
BENCHMARK(BM_RawMessageOnStorageThread)->Unit(benchmark::kMicrosecond)->UseManualTime();

// ---- 2. Loading a 10,000-event thread ---------------------------------------------------------------

struct LoadFixture {
  fs::path dir = fresh_dir("load");
  fs::path path = dir / "state.sqlite";
  std::size_t events = 0;

  LoadFixture() {
    auto db = std::optional<storage::Database>(open_db(path));
    auto engine = std::optional<dispatch::Engine>(std::in_place, *db, shared_runtime(), options());
    send(*engine, create("big"));
    for (int i = 0; events < 10'000; ++i) {
      const std::string id = std::to_string(i);
      send(*engine, message("big", id, false));
      auto read = shared_runtime().block_on(engine->projection("big"));
      must(read && *read, "projection");
      const contract::Run* active = agent::engine::projection::run_in_flight(**read);
      if (active != nullptr) send(*engine, interrupt("big", id, active->id));
      if (i % 4 == 0) send(*engine, rename("big", id));
      events = count();
    }
    engine.reset();
    close_database(db, path);
  }
  // Every benchmark that opened the file has closed it by now (each closes in order before it ends).
  ~LoadFixture() { remove_folder(dir); }

  std::size_t count() const {
    Raw raw(path);
    sqlite3_stmt* s = raw.prepare("SELECT COUNT(*) FROM engine_events WHERE thread_id = 'big'");
    must(sqlite3_step(s) == SQLITE_ROW, "count");
    const auto n = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return n;
  }
};

LoadFixture& load_fixture() {
  static LoadFixture fixture;
  return fixture;
}

void BM_LoadThread(benchmark::State& state) {
  LoadFixture& fixture = load_fixture();
  auto db = std::optional<storage::Database>(open_db(fixture.path));
  for (auto _ : state) {
    // A new engine each time, so nothing is cached: read every event and fold it.
    dispatch::Engine engine(*db, shared_runtime(), options());
    std::size_t items = 0;
    dispatch::ReadFn count = [&items](const std::optional<contract::ThreadProjection>& projection) {
      if (projection) items = projection->turn_items.size();
    };
    auto read = shared_runtime().block_on(engine.read("big", std::move(count)));
    must(read.has_value() && items > 0, "load");
    benchmark::DoNotOptimize(items);
  }
  state.counters["events"] = static_cast<double>(fixture.events);
  close_database(db, fixture.path);
}
BENCHMARK(BM_LoadThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same texts read with one query and parsed into event records, without folding.
void BM_ReadAndParseEvents(benchmark::State& state) {
  LoadFixture& fixture = load_fixture();
  Raw raw(fixture.path);
  sqlite3_stmt* s = raw.prepare("SELECT event FROM engine_events WHERE thread_id = 'big' ORDER BY sequence");
  for (auto _ : state) {
    std::vector<contract::DomainEvent> events;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      auto event = contract::read_domain_event(text);
      must(event.has_value(), "parse");
      events.push_back(std::move(*event));
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(events);
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_ReadAndParseEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same texts read and parsed into generic JSON values only.
void BM_ReadAndParseJson(benchmark::State& state) {
  LoadFixture& fixture = load_fixture();
  Raw raw(fixture.path);
  sqlite3_stmt* s = raw.prepare("SELECT event FROM engine_events WHERE thread_id = 'big' ORDER BY sequence");
  for (auto _ : state) {
    std::vector<boost::json::value> values;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::string_view text(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
      values.push_back(boost::json::parse(text));
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(values);
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_ReadAndParseJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 3. 100 threads at once --------------------------------------------------------------------------

constexpr int busy_threads = 100;
constexpr int per_thread = 10;

struct ManyFixture {
  fs::path dir = fresh_dir("many");
  std::optional<storage::Database> db;
  std::optional<dispatch::Engine> engine;

  ManyFixture() {
    auto opened = std::optional<storage::Database>(open_db(dir / "state.sqlite"));
    db.emplace(std::move(*opened));
    engine.emplace(*db, shared_runtime(), options());
    for (int t = 0; t < busy_threads; ++t) send(*engine, create("c" + std::to_string(t)));
  }
  ~ManyFixture() {
    engine.reset();
    close_database(db, dir / "state.sqlite");
    remove_folder(dir);
  }
};

boost::asio::awaitable<void> rename_many(dispatch::Engine engine, std::string thread, std::string round,
                                         std::shared_ptr<std::latch> done) {
  for (int i = 0; i < per_thread; ++i) {
    auto sending = engine.dispatch(rename(thread, thread + "-" + round + "-" + std::to_string(i)), Caller::Internal);
    auto sent = co_await std::move(sending);
    must(sent.has_value(), "dispatch");
  }
  done->count_down();
}

// Every thread renames itself ten times, all threads at once.
void BM_HundredThreadsAtOnce(benchmark::State& state) {
  ManyFixture fixture;
  std::uint64_t round = 0;
  for (auto _ : state) {
    auto done = std::make_shared<std::latch>(busy_threads);
    const std::string tag = "a" + std::to_string(round++);
    for (int t = 0; t < busy_threads; ++t) {
      shared_runtime().spawn(rename_many(*fixture.engine, "c" + std::to_string(t), tag, done));
    }
    done->wait();
  }
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(round * busy_threads * per_thread), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HundredThreadsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same thousand commands, one after the other.
void BM_HundredThreadsInTurn(benchmark::State& state) {
  ManyFixture fixture;
  std::uint64_t round = 0;
  for (auto _ : state) {
    const std::string tag = "s" + std::to_string(round++);
    for (int t = 0; t < busy_threads; ++t) {
      for (int i = 0; i < per_thread; ++i) {
        const std::string thread = "c" + std::to_string(t);
        send(*fixture.engine, rename(thread, thread + "-" + tag + "-" + std::to_string(i)));
      }
    }
  }
  state.counters["commands/s"] =
      benchmark::Counter(static_cast<double>(round * busy_threads * per_thread), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HundredThreadsInTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

// The storage thread alone: a thousand bare transactions of the same rows, one after the other.
void BM_StorageThreadAlone(benchmark::State& state) {
  const fs::path dir = fresh_dir("alone");
  const fs::path path = dir / "state.sqlite";
  {
    auto db = std::optional<storage::Database>(open_db(path));
    auto engine = std::optional<dispatch::Engine>(std::in_place, *db, shared_runtime(), options());
    send(*engine, create("c"));
    send(*engine, rename("c", "sample"));
    engine.reset();
    close_database(db, path);
  }
  const CommandRows rows = rows_of(path, "rename-sample", "c");
  std::uint64_t n = 0;
  {
    RawWriter writer(path);
    for (auto _ : state) {
      for (int k = 0; k < busy_threads * per_thread; ++k) {
        writer.write(rows, "rename-raw-" + std::to_string(n), "c" + std::to_string(k % busy_threads));
        ++n;
      }
    }
  }
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  remove_folder(dir);
}
BENCHMARK(BM_StorageThreadAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
