// Start-up of the chat facade against plain SQLite, side by side in one run, on copies of one data
// folder left by an earlier run: 1,000 threads, 50 of them marked for recovery with a run still
// open, and 200 open effects (pending and running).
// - Chat::open and Chat::recover: lock, database open with its migrations check, open effects
//   retired, each marked thread read, folded, settled with its lost-work rows and its mark written,
//   workers of pending effects woken;
// - the same start on raw SQLite: lock, the same pragmas, the same retire statements, the marked
//   threads' events read and their marks written, the pending threads listed;
// - that raw start also writing what settling writes per marked thread (three events and its row,
//   in a transaction of their own), which the bare raw start leaves out.
// The copy of the folder before each start, and the close after it, are not timed.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/model/instance.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = agent::engine::host;
using agent::engine::policy::Caller;

constexpr int thread_count = 1000;
constexpr int marked_count = 50;
constexpr int extra_effects = 150;  // beside the marked threads' own turn starts: 200 in all

class BenchAgents final : public host::ChatAgents {
 public:
  std::vector<agent::model::AgentInstance> instances() const override {
    agent::model::AgentInstance codex;
    codex.id = "codex-1";
    codex.harness = agent::model::AgentHarness::codex;
    codex.enabled = true;
    return {codex};
  }
  boost::asio::awaitable<std::optional<std::string>> name(agent::names::Kind, std::string) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> stop_thread_browser(std::string) const override { co_return; }
  void offer_thread_links(std::shared_ptr<agent::links::ThreadLinks>) const override {}
};

runtime::Runtime& shared_runtime() {
  static runtime::Runtime runtime;
  return runtime;
}

// The benchmark's own folder, removed with everything in it when the program ends.
struct BenchRoot {
  BenchRoot() : path(fs::temp_directory_path() / ("vantrel-bench-chat-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

fs::path bench_root() {
  static const BenchRoot root;
  return root.path;
}

// Opens the facade, waiting while one let go just before still closes its database.
host::Chat open_chat(const fs::path& dir) {
  for (int attempt = 0;; ++attempt) {
    auto chat = host::Chat::open(dir, std::make_shared<BenchAgents>(), nullptr, shared_runtime());
    if (chat) return std::move(*chat);
    if (attempt >= 500) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "bench: %s\n", error ? error : "sqlite failed");
    std::abort();
  }
}

// The data folder of an earlier run, built once with the facade itself.
const fs::path& template_folder() {
  static const fs::path dir = [] {
    const fs::path folder = bench_root() / "template";
    fs::create_directories(folder);
    {
      host::Chat chat = open_chat(folder);
      auto& rt = shared_runtime();
      for (int i = 0; i < thread_count; ++i) {
        host::NewThread thread;
        thread.worktree = "/work/repo-" + std::to_string(i % 20);
        thread.instance_id = "codex-1";
        thread.selection.model = "gpt-5";
        thread.thread_id = "thread-" + std::to_string(i);
        if (!rt.block_on(chat.create_thread(std::move(thread), Caller::Window))) std::abort();
        if (i % (thread_count / marked_count) != 0) continue;
        // Without an executor the turn start stays pending and the run open: the thread is marked.
        host::NewMessage message;
        message.thread_id = "thread-" + std::to_string(i);
        message.text = "Fix the build and run the tests";
        message.message_id = "message-" + std::to_string(i);
        if (!rt.block_on(chat.send_message(std::move(message), Caller::Window))) std::abort();
      }
    }
    sqlite3* db = nullptr;
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (sqlite3_open((folder / "state.sqlite").c_str(), &db) == SQLITE_OK &&
          sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
        break;
      sqlite3_close(db);
      db = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (db == nullptr) std::abort();
    // Half of the turn starts were running when the earlier run stopped; other threads had steers
    // and captures open.
    exec(db, "UPDATE engine_effects SET status = 'running' WHERE rowid % 2 = 0");
    for (int i = 0; i < extra_effects; ++i) {
      const std::string thread = "thread-" + std::to_string((i * 7 + 1) % thread_count);
      const std::string request =
          i % 10 == 0 ? R"({"type":"checkpoint.capture","runId":"r","scopeId":"s"})"
                      : R"({"type":"provider-turn.steer","providerSessionId":"s","providerThreadId":"p","providerTurnId":"u","messageId":"m"})";
      exec(db, "INSERT INTO engine_effects (id, command_id, thread_id, request, status, last_error, created_at, "
               "updated_at) VALUES ('extra-" + std::to_string(i) + "', NULL, '" + thread + "', '" + request + "', '" +
               (i % 3 == 0 ? "running" : "pending") + "', NULL, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
    }
    exec(db, "COMMIT");
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return folder;
  }();
  return dir;
}

// What a start must have left: no marked thread and no open effect other than pending captures.
bool repaired(const fs::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "state.sqlite").c_str(), &db) != SQLITE_OK) return false;
  // The facade's connection closes on its own thread after the facade is dropped.
  sqlite3_busy_timeout(db, 10000);
  auto number = [db](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  };
  const auto marked = number("SELECT COUNT(*) FROM engine_thread_shells WHERE needs_recovery = 1");
  const auto running = number("SELECT COUNT(*) FROM engine_effects WHERE status = 'running'");
  const auto retired = number("SELECT COUNT(*) FROM engine_effects WHERE last_error = 'The app restarted.'");
  const bool ok = marked == 0 && running == 0 && retired == marked_count + extra_effects - extra_effects / 10;
  if (!ok) std::fprintf(stderr, "bench: %ld marked, %ld running, %ld retired\n", long(marked), long(running), long(retired));
  sqlite3_close(db);
  return ok;
}

// A fresh copy of the earlier run's folder.
fs::path copy_of_template(int n) {
  const fs::path dir = bench_root() / ("run-" + std::to_string(n));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(template_folder()))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), dir / entry.path().filename());
  return dir;
}

void BM_ChatOpenAndRecover(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = copy_of_template(n++);
    state.ResumeTiming();
    {
      host::Chat chat = open_chat(dir);
      auto recovered = shared_runtime().block_on(chat.recover());
      if (!recovered) state.SkipWithError(recovered.error().message().c_str());
      state.PauseTiming();
    }
    if (!repaired(dir)) {
      state.SkipWithError("the facade left work open");
      break;
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ChatOpenAndRecover)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One prepared statement run to its end, reading every text column of every row.
std::size_t run_statement(sqlite3* db, const char* sql, const std::vector<std::string>& texts = {},
                          std::vector<std::string>* first_column = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  for (std::size_t i = 0; i < texts.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    if (first_column)
      first_column->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  if (rc != SQLITE_DONE) std::abort();
  sqlite3_finalize(stmt);
  return bytes;
}

// The raw start; with `settle` it also writes what settling a marked thread writes: three event
// rows and the thread's row in one transaction, before the mark.
void raw_start(benchmark::State& state, bool settle) {
  int n = settle ? 2000 : 3000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = copy_of_template(n++);
    state.ResumeTiming();

    const int lock = ::open((dir / "state.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) std::abort();
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / "state.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
    exec(db,
         "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL "
         "DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))");
    run_statement(db, "SELECT coalesce(max(version), 0) FROM schema_migrations");
    const std::string now = "2026-06-01T00:00:00.000Z";
    exec(db, "BEGIN DEFERRED");
    run_statement(db,
                  "UPDATE engine_effects SET status = 'pending', updated_at = ?1 WHERE status = 'running' AND "
                  "json_extract(request, '$.type') = 'checkpoint.capture'",
                  {now});
    run_statement(db,
                  "UPDATE engine_effects SET status = 'cancelled', last_error = 'The app restarted.', updated_at = ?1 "
                  "WHERE status IN ('pending', 'running') AND json_extract(request, '$.type') <> 'checkpoint.capture'",
                  {now});
    exec(db, "COMMIT");
    std::vector<std::string> marked;
    run_statement(db, "SELECT thread_id FROM engine_thread_shells WHERE needs_recovery = 1", {}, &marked);
    int settled = 0;
    for (const auto& thread : marked) {
      std::vector<std::string> events;
      bytes += run_statement(db,
                             "SELECT event, sequence, command_id FROM engine_events WHERE thread_id = ?1 AND "
                             "sequence > 0 ORDER BY sequence",
                             {thread}, &events);
      if (settle) {
        exec(db, "BEGIN DEFERRED");
        for (std::size_t i = events.size() - 3; i < events.size(); ++i) {
          const std::string id = "settle-" + std::to_string(++settled);
          run_statement(db,
                        "INSERT INTO engine_events (event_id, thread_id, run_id, command_id, type, occurred_at, event) "
                        "VALUES (?1, ?2, NULL, NULL, 'run.updated', ?3, ?4)",
                        {id, thread, now, events[i]});
        }
        run_statement(db,
                      "UPDATE engine_thread_shells SET shell = shell || '', sequence = last_insert_rowid() "
                      "WHERE thread_id = ?1",
                      {thread});
        exec(db, "COMMIT");
      }
      run_statement(db, "UPDATE engine_thread_shells SET needs_recovery = 0 WHERE thread_id = ?1", {thread});
    }
    run_statement(db, "SELECT DISTINCT thread_id FROM engine_effects WHERE status = 'pending'");
    sqlite3_close(db);
    ::close(lock);
    state.PauseTiming();
    if (marked.size() != static_cast<std::size_t>(marked_count) || !repaired(dir)) {
      state.SkipWithError("the folder is not as built");
      break;
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(bytes);
}
void BM_RawSqliteStart(benchmark::State& state) { raw_start(state, false); }
BENCHMARK(BM_RawSqliteStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_RawSqliteStartWithSettleWrites(benchmark::State& state) { raw_start(state, true); }
BENCHMARK(BM_RawSqliteStartWithSettleWrites)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
