// Crash safety of the engine's commits. A child process (this test binary, re-run with one test
// selected) dispatches a steady stream of commands on several threads at once while an executor
// works through their effects; the parent kills it with SIGKILL at random moments, many times.
// After every kill the parent reads the database file with plain SQL and checks that nothing was
// half written, then reopens the engine, recovers, and checks what recovery did.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/decide/decide.hpp"
#include "agent/engine/decide/decide_test_support.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/ingest/ingested.hpp"
#include "agent/engine/projection/projection.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "support/quiet_runtime.hpp"

namespace agent_engine_dispatch_crash_test {

namespace {

namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
namespace projection = agent::engine::projection;
namespace store = agent::engine::store;
namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using agent::engine::time::DateTimeUtc;

constexpr const char* child_variable = "VANTREL_ENGINE_CRASH_DB";
constexpr int thread_count = 4;

fs::path command_log(const fs::path& db) { return db.string() + ".commands"; }

// ---- The child ---------------------------------------------------------------------------------

// Takes a little time over each effect so that kills also land while effects are running.
class SlowExecutor : public dispatch::EffectExecutor {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> execute(dispatch::Engine,
                                                                  store::StoredEffect) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
    co_return std::expected<void, std::string>{};
  }
};

// Appends one line per command before it is dispatched; O_APPEND keeps concurrent lines whole.
void log_command(int fd, const contract::AgentCommand& command) {
  std::string line = contract::to_json(command);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd, line.data() + done, line.size() - done);
    if (wrote <= 0) std::abort();
    done += static_cast<std::size_t>(wrote);
  }
}

boost::asio::awaitable<void> drive(dispatch::Engine engine, int fd, std::string thread_id, unsigned seed) {
  std::mt19937 random(seed);
  auto send = [&](contract::AgentCommand command) -> boost::asio::awaitable<void> {
    log_command(fd, command);
    auto dispatching = engine.dispatch(std::move(command), Caller::Window);
    (void)co_await std::move(dispatching);
  };

  auto create = decide_test::create(thread_id);
  auto creating = send(contract::AgentCommand(std::move(create)));
  co_await std::move(creating);

  const std::string prefix = std::to_string(::getpid()) + "-" + thread_id + "-";
  for (std::uint64_t i = 0;; ++i) {
    const std::string id = prefix + std::to_string(i);
    const unsigned pick = random() % 10;
    if (pick < 6) {
      auto message = decide_test::message("m" + id, "Step " + std::to_string(i),
                                          pick < 4 ? decide_test::queue_after()
                                                   : contract::DispatchMode(contract::dispatch::StartImmediately{}));
      message.command_id = "c" + id;
      message.thread_id = thread_id;
      auto sending = send(contract::AgentCommand(std::move(message)));
      co_await std::move(sending);
    } else if (pick < 9) {
      auto reading = engine.projection(thread_id);
      auto read = co_await std::move(reading);
      if (!read || !*read) continue;
      const contract::Run* active = agent::engine::projection::run_in_flight(**read);
      if (active == nullptr) continue;
      contract::command::RunInterrupt interrupt;
      interrupt.command_id = "c" + id;
      interrupt.thread_id = thread_id;
      interrupt.run_id = active->id;
      auto sending = send(contract::AgentCommand(std::move(interrupt)));
      co_await std::move(sending);
    } else {
      contract::command::MetadataUpdate rename;
      rename.command_id = "c" + id;
      rename.thread_id = thread_id;
      rename.title = "Title " + std::to_string(i);
      auto sending = send(contract::AgentCommand(std::move(rename)));
      co_await std::move(sending);
    }
  }
}

TEST(EngineCrashChild, Workload) {
  const char* path = std::getenv(child_variable);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  runtime::Runtime runtime;
  auto database = storage::Database::open(path);
  ASSERT_TRUE(database.has_value());
  dispatch::EngineOptions options;
  options.instance_harness = decide_test::resolve;
  dispatch::Engine engine(*database, runtime, options);
  engine.set_executor(std::make_shared<SlowExecutor>());
  ASSERT_TRUE(runtime.block_on(engine.recover()).has_value());
  ASSERT_TRUE(runtime.block_on(engine.resume_effects()).has_value());

  const int fd = ::open(command_log(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Tells the parent that start-up is over and commands are flowing.
  std::printf("ready\n");
  std::fflush(stdout);
  for (int t = 0; t < thread_count; ++t) {
    runtime.spawn(drive(engine, fd, "k" + std::to_string(t), static_cast<unsigned>(::getpid() * 31 + t)));
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- The parent's view of the file --------------------------------------------------------------

struct EventRow {
  std::int64_t sequence = 0;
  std::string thread_id;
  std::optional<std::string> command_id;
  std::string text;
};

struct ReceiptRow {
  std::string command_id;
  std::string thread_id;
  std::string status;
  std::int64_t result_sequence = 0;
};

struct EffectRow {
  std::string id;
  std::optional<std::string> command_id;
  std::string type;
  std::string status;
  std::optional<std::string> last_error;
};

struct ShellRow {
  std::string thread_id;
  std::int64_t sequence = 0;
  std::string shell;
  bool needs_recovery = false;
};

struct Snapshot {
  std::vector<EventRow> events;
  std::vector<ReceiptRow> receipts;
  std::vector<EffectRow> effects;
  std::vector<ShellRow> shells;
};

std::optional<std::string> text_or_null(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
}

std::string text(sqlite3_stmt* statement, int column) { return text_or_null(statement, column).value_or(""); }

template <class Row>
void each_row(sqlite3* db, const char* sql, Row row) {
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  EXPECT_EQ(step, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
}

// Reads the file with plain SQL. The connection may write: after a kill only a writer may replay
// the write-ahead log, and a read-only one would answer "busy" instead.
Snapshot read_file(const fs::path& path) {
  Snapshot s;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 10'000);
  each_row(db, "SELECT sequence, thread_id, command_id, event FROM engine_events ORDER BY sequence",
           [&](sqlite3_stmt* r) {
             s.events.push_back({sqlite3_column_int64(r, 0), text(r, 1), text_or_null(r, 2), text(r, 3)});
           });
  each_row(db, "SELECT command_id, thread_id, status, result_sequence FROM engine_command_receipts",
           [&](sqlite3_stmt* r) { s.receipts.push_back({text(r, 0), text(r, 1), text(r, 2), sqlite3_column_int64(r, 3)}); });
  each_row(db,
           "SELECT id, command_id, json_extract(request, '$.type'), status, last_error FROM engine_effects "
           "ORDER BY rowid",
           [&](sqlite3_stmt* r) {
             s.effects.push_back({text(r, 0), text_or_null(r, 1), text(r, 2), text(r, 3), text_or_null(r, 4)});
           });
  each_row(db, "SELECT thread_id, sequence, shell, needs_recovery FROM engine_thread_shells ORDER BY thread_id",
           [&](sqlite3_stmt* r) {
             s.shells.push_back({text(r, 0), sqlite3_column_int64(r, 1), text(r, 2), sqlite3_column_int64(r, 3) != 0});
           });
  sqlite3_close(db);
  return s;
}

std::map<std::string, contract::AgentCommand> read_commands(const fs::path& db) {
  std::map<std::string, contract::AgentCommand> commands;
  std::ifstream in(command_log(db));
  std::string line;
  while (std::getline(in, line)) {
    auto command = contract::read_agent_command(line);
    if (!command) continue;  // the last line may have been cut by the kill
    commands.emplace(std::string(command->command_id()), std::move(*command));
  }
  return commands;
}

contract::DomainEvent parse(const EventRow& row) {
  auto event = contract::read_domain_event(row.text);
  EXPECT_TRUE(event.has_value()) << row.text;
  return std::move(*event);
}

// Every commit is whole: each receipt's events are one unbroken run of sequences of its own thread
// ending at its result sequence and beginning with exactly the events its decision makes; no event
// or effect names a command without an accepted receipt; each thread-list row is the fold of its
// thread's events, with the recovery mark that fold gives.
void check_whole(const Snapshot& s, const std::map<std::string, contract::AgentCommand>& commands) {
  std::map<std::string, std::vector<std::size_t>> by_command;
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(s.events[i - 1].sequence, s.events[i].sequence);
    }
    if (s.events[i].command_id) by_command[*s.events[i].command_id].push_back(i);
  }
  std::map<std::string, const ReceiptRow*> receipts;
  for (const auto& receipt : s.receipts) receipts[receipt.command_id] = &receipt;

  for (const auto& [command_id, indexes] : by_command) {
    auto found = receipts.find(command_id);
    ASSERT_NE(found, receipts.end()) << "events without a receipt: " << command_id;
    EXPECT_EQ(found->second->status, "accepted") << command_id;
    EXPECT_EQ(s.events[indexes.back()].sequence, found->second->result_sequence) << command_id;
    for (std::size_t k = 1; k < indexes.size(); ++k) {
      EXPECT_EQ(indexes[k], indexes[k - 1] + 1) << "another commit inside " << command_id;
    }
  }
  for (const auto& effect : s.effects) {
    if (!effect.command_id) continue;
    auto found = receipts.find(*effect.command_id);
    ASSERT_NE(found, receipts.end()) << "an effect without a receipt: " << effect.id;
    EXPECT_EQ(found->second->status, "accepted");
  }

  // The decision of every accepted command, made again on its thread as it stood just before the
  // commit: one pass over the log, folding each thread as it goes.
  std::map<std::size_t, const ReceiptRow*> first_of;
  for (const auto& receipt : s.receipts) {
    auto stored = by_command.find(receipt.command_id);
    if (receipt.status != "accepted") {
      EXPECT_EQ(stored, by_command.end()) << "a refused command stored events: " << receipt.command_id;
      continue;
    }
    if (stored != by_command.end()) first_of[stored->second.front()] = &receipt;
  }
  std::size_t redecided = 0;
  std::map<std::string, std::optional<contract::ThreadProjection>> folds;
  std::map<std::string, std::int64_t> last;
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const contract::DomainEvent event = parse(s.events[i]);
    auto starts = first_of.find(i);
    if (starts != first_of.end()) {
      const ReceiptRow& receipt = *starts->second;
      auto command = commands.find(receipt.command_id);
      if (command != commands.end()) {
        const auto& stored = by_command[receipt.command_id];
        auto decision = agent::engine::decide::decide(folds[receipt.thread_id], command->second,
                                                      decide_test::resolve, event.occurred_at);
        EXPECT_TRUE(decision.has_value()) << receipt.command_id;
        if (decision) {
          EXPECT_LE(decision->events.size(), stored.size()) << receipt.command_id;
          for (std::size_t k = 0; k < decision->events.size() && k < stored.size(); ++k) {
            EXPECT_EQ(parse(s.events[stored[k]]).body.type_name(), decision->events[k].body.type_name())
                << receipt.command_id;
          }
        }
        ++redecided;
      }
    }
    projection::apply(folds[s.events[i].thread_id], event);
    last[s.events[i].thread_id] = s.events[i].sequence;
  }
  EXPECT_GT(redecided, 0u);

  for (const auto& shell : s.shells) {
    const auto& fold = folds[shell.thread_id];
    ASSERT_TRUE(fold.has_value()) << shell.thread_id;
    EXPECT_EQ(shell.sequence, last[shell.thread_id]);
    EXPECT_EQ(shell.shell, contract::to_json(projection::shell(*fold))) << shell.thread_id;
    EXPECT_EQ(shell.needs_recovery, projection::needs_recovery(*fold)) << shell.thread_id;
  }
  EXPECT_EQ(s.shells.size(), folds.size());
}

// What recovery must have done: running effects are gone; of the effects that were open, checkpoint
// captures wait again and the rest are cancelled for the restart; every recovery mark is recomputed
// from the settled threads.
void check_recovered(const Snapshot& before, const Snapshot& after) {
  std::map<std::string, const EffectRow*> was;
  for (const auto& effect : before.effects) was[effect.id] = &effect;
  for (const auto& effect : after.effects) {
    EXPECT_NE(effect.status, "running") << effect.id;
    auto old = was.find(effect.id);
    if (old == was.end()) continue;
    const bool open = old->second->status == "pending" || old->second->status == "running";
    if (!open) {
      EXPECT_EQ(effect.status, old->second->status) << effect.id;
    } else if (effect.type == "checkpoint.capture") {
      EXPECT_EQ(effect.status, "pending") << effect.id;
    } else {
      EXPECT_EQ(effect.status, "cancelled") << effect.id;
      EXPECT_EQ(effect.last_error.value_or(""), "The app restarted.") << effect.id;
    }
  }
  std::map<std::string, std::optional<contract::ThreadProjection>> folds;
  for (const auto& row : after.events) projection::apply(folds[row.thread_id], parse(row));
  for (const auto& shell : after.shells) {
    ASSERT_TRUE(folds[shell.thread_id].has_value()) << shell.thread_id;
    EXPECT_EQ(shell.needs_recovery, projection::needs_recovery(*folds[shell.thread_id])) << shell.thread_id;
    EXPECT_FALSE(shell.needs_recovery) << "recovery left work open on " << shell.thread_id;
  }
}

// Starts the child and waits until its commands flow; returns its pid and the read end of its output.
pid_t start_child(const fs::path& db) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv(child_variable, db.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=EngineCrashChild.Workload", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Wait for "ready" (or the child's end).
  std::string seen;
  char c = 0;
  while (seen.find("ready") == std::string::npos && ::read(out[0], &c, 1) == 1) seen.push_back(c);
  ::close(out[0]);
  EXPECT_NE(seen.find("ready"), std::string::npos) << seen;
  return pid;
}

TEST(EngineCrash, KilledAtRandomMomentsLeavesWholeCommitsAndRecovers) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-crash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / "state.sqlite";
  std::mt19937 random(static_cast<unsigned>(::getpid()));

  std::int64_t last_sequence = 0;
  std::size_t last_count = 0;
  std::size_t last_receipts = 0;
  constexpr int kills = 12;
  for (int round = 0; round < kills; ++round) {
    const pid_t child = start_child(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;

    const Snapshot killed = read_file(db);
    if (killed.events.empty()) {
      // On a loaded machine the kill can land before the first command commits; nothing to check yet.
      EXPECT_EQ(last_count, 0u) << "round " << round << " lost every event";
      continue;
    }
    // Nothing committed before is lost, and sequences only grow.
    std::size_t kept = 0;
    for (const auto& row : killed.events) kept += row.sequence <= last_sequence ? 1 : 0;
    EXPECT_EQ(kept, last_count) << "round " << round;
    EXPECT_GE(killed.receipts.size(), last_receipts);
    EXPECT_GE(killed.events.back().sequence, last_sequence);
    {
      SCOPED_TRACE("round " + std::to_string(round));
      check_whole(killed, read_commands(db));
    }

    // Start-up repair, as the application does it before any window shows.
    {
      runtime::Runtime runtime;
      auto database = storage::Database::open(db);
      ASSERT_TRUE(database.has_value());
      dispatch::EngineOptions options;
      options.instance_harness = decide_test::resolve;
      dispatch::Engine engine(*database, runtime, options);
      auto recovered = runtime.block_on(engine.recover());
      support::quiet_runtime(runtime, *database);
      ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
    }
    const Snapshot repaired = read_file(db);
    ASSERT_FALSE(repaired.events.empty());
    {
      SCOPED_TRACE("after recovery, round " + std::to_string(round));
      check_recovered(killed, repaired);
      check_whole(repaired, read_commands(db));
    }
    last_sequence = repaired.events.back().sequence;
    last_count = repaired.events.size();
    last_receipts = repaired.receipts.size();
  }
  EXPECT_GT(last_count, 0u) << "no round was killed while commands were committing";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

}  // namespace agent_engine_dispatch_crash_test
