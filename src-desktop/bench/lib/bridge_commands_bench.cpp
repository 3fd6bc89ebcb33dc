// Two commands of the real binary, driven over its bridge, each against the bare work it stands on,
// side by side in one run:
// - open_agent_thread of a thread of 1,000 turns, from the request line written to the
//   "synchronized" line read, cold (the first open after the start, nothing of the thread loaded)
//   and warm (the thread opened before). The baseline ("direct") is Engine::subscribe_thread in
//   this process on the same database, its subscriber writing each item's JSON into a string of its
//   own: the engine's work and the serialisation, with no pipe, no second process and no reader.
//   Beside the times, for the cold open, the binary's peak resident memory during the open above
//   what it held before it ("app_peak_MB", its high-water mark reset before the request) and its
//   minor page faults ("app_faults_k");
// - open_repository of a repository of 10,000 files with 500 modified, from the request line to
//   its answer, against the git commands it runs started directly with the same concurrency
//   (the top level first, then the git folder, the common folder twice and the status with its
//   unpublished probe, all at once).
//
// The pairs alternate which form goes first, iteration by iteration, and report the medians and the
// median of the per-pair ratios (binary / in-process):
//
//   bench_lib --benchmark_filter=Bridge
//
// VANTREL_BENCH_APP names another build of the binary to drive (an earlier one, to compare before
// and after in one run).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/stream.hpp"
#include "agent/engine/decide/closing.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/projection/projection.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

#ifndef VANTREL_BINARY
#error "VANTREL_BINARY names the application binary the benchmarks drive"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace contract = agent::engine::contract;
namespace dispatch = agent::engine::dispatch;
using agent::engine::policy::Caller;
using agent::engine::time::DateTimeUtc;
using Clock = std::chrono::steady_clock;

constexpr std::string_view identifier = "app.vantrel.desktop";
constexpr int turn_count = 1000;
constexpr int file_count = 10'000;
constexpr int modified_count = 500;
constexpr std::string_view thread_id = "bench-thread";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

void must(bool ok, const std::string& what) {
  if (!ok) die(what);
}

runtime::Runtime& shared_runtime() {
  static runtime::Runtime runtime;
  return runtime;
}

// Opens the engine's database, waiting while a connection that has just been let go, or the
// application's, still holds it.
storage::Database open_database(const fs::path& path) {
  for (int attempt = 0;; ++attempt) {
    auto db = storage::Database::open(path);
    if (db) return std::move(*db);
    if (attempt >= 500) die("database: " + db.error().message());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Child processes -----------------------------------------------------------------------------

// The environment of every child: the benchmark's own home and XDG folders, git untranslated and
// without prompts.
std::vector<std::string> child_environment(const fs::path& root) {
  std::vector<std::string> env{
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "GIT_CONFIG_NOSYSTEM=1",
  };
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

// The binary driven: VANTREL_BENCH_APP when set, otherwise the one built beside the benchmark.
const char* app_binary() {
  static const char* const binary = [] {
    const char* chosen = std::getenv("VANTREL_BENCH_APP");
    return chosen != nullptr && *chosen != '\0' ? chosen : VANTREL_BINARY;
  }();
  return binary;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Reads one line at a time from a descriptor, keeping what it read past the line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; empty optional at the end of the stream.
  std::optional<std::string_view> next() {
    if (consumed_ > 0) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
    std::size_t searched = 0;
    for (;;) {
      const auto end = buffer_.find('\n', searched);
      if (end != std::string::npos) {
        consumed_ = end + 1;
        return std::string_view(buffer_).substr(0, end);
      }
      searched = buffer_.size();
      const ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk_, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  char chunk_[1 << 16];
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// The application binary with pipes on its standard input and output.
class App {
 public:
  explicit App(const fs::path& root) {
    int in[2];
    int out[2];
    must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipes");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    std::vector<std::string> argv_text{app_binary()};
    auto env_text = child_environment(root);
    auto argv = pointers(argv_text);
    auto env = pointers(env_text);
    must(::posix_spawn(&pid_, app_binary(), &actions, nullptr, argv.data(), env.data()) == 0,
         std::string("start ") + app_binary());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_.emplace(from_);
    // Commands are taken once the windows exist.
    until([](std::string_view line) { return line.starts_with(R"({"window":)"); }, "the first window line");
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ~App() {
    if (pid_ > 0) {
      send(R"({"menu":"torva-quit"})");
      until([](std::string_view line) { return line.starts_with(R"({"exit":)"); }, "the exit line");
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(to_);
    ::close(from_);
  }

  void send(std::string_view line) const {
    std::string text(line);
    text.push_back('\n');
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(to_, text.data() + at, text.size() - at);
      must(n > 0, "write to the application");
      at += static_cast<std::size_t>(n);
    }
  }

  // Reads lines until one satisfies `done`, which is answered.
  std::string until(const std::function<bool(std::string_view)>& done, const char* what) {
    for (;;) {
      auto line = reader_->next();
      if (!line) die(std::string("the application ended before ") + what);
      if (done(*line)) return std::string(*line);
    }
  }

  // Sends a command and reads up to its answer: its "ok" value as JSON text, or a failure.
  std::string call(std::string_view command, std::string_view args) {
    const std::string id = std::to_string(next_id_++);
    send(R"({"id":)" + id + R"(,"cmd":")" + std::string(command) + R"(","args":)" + std::string(args) + "}");
    const std::string head = R"({"id":)" + id + ",";
    const std::string line = until([&](std::string_view l) { return l.starts_with(head); }, "an answer");
    auto value = boost::json::parse(line);
    const auto* ok = value.as_object().if_contains("ok");
    if (ok == nullptr) die(std::string(command) + " failed: " + line);
    return boost::json::serialize(*ok);
  }

  std::uint64_t take_id() { return next_id_++; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::optional<LineReader> reader_;
  std::uint64_t next_id_ = 1;
};

// Starts git as the git layer does (its read command line and variables), reads its output to the
// end and waits for it.
std::string run_git(const fs::path& dir, const fs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{"git", "-c", "core.quotepath=false"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  auto env_text = child_environment(root);
  env_text.insert(env_text.end(), {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"});
  auto argv = pointers(argv_text);
  auto env = pointers(env_text);
  int out[2];
  must(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), env.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  must(rc == 0, "start git");
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  must(WIFEXITED(status) && WEXITSTATUS(status) == 0, "git " + args.front());
  return bytes;
}

void setup_git(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = "git";
  for (const auto& a : args) line += " '" + a + "'";
  must(std::system(("cd '" + dir.string() + "' && " + line + " >/dev/null 2>&1").c_str()) == 0, line);
}

// Sizes reported beside the times: the thread's stored events and the snapshot line's bytes.
std::size_t stored_events = 0;
std::size_t snapshot_line_bytes = 0;

// ---- The binary's memory -------------------------------------------------------------------------

// A "Vm…:" figure of /proc/<pid>/status in KiB.
std::size_t status_kib(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return static_cast<std::size_t>(std::stoull(line.substr(key.size() + 1)));
  }
  die("no " + std::string(key) + " in /proc/" + std::to_string(pid) + "/status");
}

// The minor page faults of the process so far (the tenth field of /proc/<pid>/stat).
std::size_t minor_faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks: fields are counted after its closing parenthesis.
  std::size_t at = text.rfind(')');
  must(at != std::string::npos, "/proc/<pid>/stat");
  for (int field = 2; field < 10; ++field) at = text.find(' ', at + 1);
  return static_cast<std::size_t>(std::stoull(text.substr(at + 1)));
}

// What one open cost the binary in memory: the peak resident size above the size before it, and
// the minor page faults.
struct MemoryProbe {
  pid_t pid;
  std::size_t rss_before_kib = 0;
  std::size_t faults_before = 0;

  explicit MemoryProbe(pid_t p) : pid(p) {
    // Writing "5" resets the high-water mark to the current resident size.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    rss_before_kib = status_kib(pid, "VmRSS");
    faults_before = minor_faults(pid);
  }
  double peak_growth_mb() const {
    const std::size_t peak = status_kib(pid, "VmHWM");
    return peak > rss_before_kib ? static_cast<double>(peak - rss_before_kib) * 1024 / 1e6 : 0.0;
  }
  double faults_k() const { return static_cast<double>(minor_faults(pid) - faults_before) / 1e3; }
};

std::vector<double> cold_peak_mb;
std::vector<double> cold_faults_k;

// ---- The benchmark's folders -----------------------------------------------------------------------

struct Folders {
  fs::path root;
  fs::path data;
  fs::path small_repo;  // the chat thread's worktree
  fs::path large_repo;  // 10,000 files, 500 of them modified

  Folders() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bridge-bench-XXXXXX").string();
    must(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root = fs::canonical(pattern);
    for (const char* sub : {"home", "data", "config", "state"}) fs::create_directories(root / sub);
    data = root / "data" / identifier;
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);

    small_repo = root / "small";
    fs::create_directories(small_repo);
    setup_git(small_repo, {"init", "-q", "-b", "main"});
    std::ofstream(small_repo / "README.md") << "# Small\n";
    setup_git(small_repo, {"add", "-A"});
    setup_git(small_repo, {"commit", "-q", "-m", "first"});

    large_repo = root / "large";
    fs::create_directories(large_repo);
    setup_git(large_repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < file_count; ++i) {
      const fs::path file = large_repo / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream out(file);
      for (int line = 0; line < 20; ++line) out << "line " << line << " of file " << i << "\n";
    }
    setup_git(large_repo, {"add", "-A"});
    setup_git(large_repo, {"commit", "-q", "-m", "generated"});
    for (int k = 0; k < modified_count; ++k) {
      const int i = k * (file_count / modified_count);
      std::ofstream(large_repo / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt"),
                    std::ios::app)
          << "a changed line\n";
    }
    setup_git(large_repo, {"-c", "core.untrackedCache=false", "update-index", "-q", "--refresh"});

    build_thread();
    stored_events = count_events();
    // One start first: it retires the turn starts left open by the build above, so that every
    // timed start finds the same folder, and brings the binary and the files into the page cache.
    App warmup(root);
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path database() const { return data / "state.sqlite"; }

  std::size_t count_events() const {
    sqlite3* db = nullptr;
    must(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "count events");
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM engine_events WHERE thread_id = ?1", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, thread_id.data(), static_cast<int>(thread_id.size()), SQLITE_STATIC);
    must(sqlite3_step(stmt) == SQLITE_ROW, "count events");
    const auto n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
  }

  static dispatch::EngineOptions engine_options() {
    dispatch::EngineOptions o;
    o.instance_harness = [](std::string_view instance) -> std::optional<std::string> {
      if (instance == "claude") return "claude";
      return std::nullopt;
    };
    return o;
  }

  // A thread of 1,000 turns on the small repository: each turn a message, the agent's reasoning, a
  // command with its output and an answer, then its end.
  void build_thread() const {
    dispatch::Engine engine(open_database(database()), shared_runtime(), engine_options());
    auto send = [&](contract::AgentCommand command) {
      auto sent = shared_runtime().block_on(engine.dispatch(std::move(command), Caller::Window));
      must(sent.has_value(), "dispatch");
    };
    contract::command::ThreadCreate create;
    create.command_id = "create-" + std::string(thread_id);
    create.thread_id = thread_id;
    create.title = "Parser fixes";
    create.model_selection = contract::ModelSelection{"claude", "opus", {}};
    create.worktree_path = small_repo.string();
    send(contract::AgentCommand(std::move(create)));

    const std::string prose =
        "I looked at the failing test and the fixture: the parser drops the last line when the input does not "
        "end with a newline. The loop stops at the end of the stream before it hands the pending line on, so "
        "the fix is to flush what is left after the loop. Here is the change, with a test that feeds both "
        "forms.\n\n```cpp\nwhile (std::getline(in, line)) lines.push_back(line);\n```\n";
    const std::int64_t base_ms = 1'760'000'000'000;
    for (int turn = 0; turn < turn_count; ++turn) {
      const std::string n = std::to_string(turn);
      contract::command::MessageDispatch message;
      message.command_id = "send-m" + n;
      message.thread_id = thread_id;
      message.message_id = "m" + n;
      message.text = "Turn " + n + ": fix the failing parser test and add a case for input without a final newline.";
      send(contract::AgentCommand(std::move(message)));

      auto read = shared_runtime().block_on(engine.projection(std::string(thread_id)));
      must(read && *read, "projection");
      const contract::Run* active = agent::engine::projection::run_in_flight(**read);
      must(active != nullptr, "a run in flight");
      const contract::Run run = *active;

      // Numbered after the thread's items, as the provider's items are.
      dispatch::ObserveFn items = [&](const contract::ThreadProjection& projection, DateTimeUtc) {
        std::uint32_t ordinal = agent::engine::decide::next_ordinal(projection);
        std::vector<contract::Observation> out;
        auto item = [&](std::string kind, contract::TurnItemBody body) {
          contract::TurnItem t;
          t.id = "item-" + n + "-" + kind;
          t.thread_id = thread_id;
          t.run_id = run.id;
          t.node_id = run.root_node_id;
          t.provider_turn_id = "turn-" + n;
          t.ordinal = ordinal++;
          t.status = contract::WorkStatus::completed;
          t.started_at = DateTimeUtc::from_ms(base_ms + turn * 60'000);
          t.completed_at = DateTimeUtc::from_ms(base_ms + turn * 60'000 + 20'000);
          t.updated_at = *t.completed_at;
          t.body = std::move(body);
          out.push_back(contract::Observation::in_run(
              run, contract::DomainEventBody::make<contract::DomainEventType::turn_item_updated>(std::move(t))));
        };
        contract::ReasoningBody reasoning;
        reasoning.text = prose.substr(0, 160);
        item("reasoning", contract::TurnItemBody(reasoning));
        contract::CommandExecutionBody command;
        command.input = "cargo test -p parser";
        command.output = "running 42 tests\ntest parse::trailing_line ... FAILED\ntest result: FAILED. 41 passed; 1 failed\n";
        command.exit_code = 101;
        item("command", contract::TurnItemBody(command));
        contract::AssistantMessageBody answer;
        answer.message_id = "answer-" + n;
        answer.text = prose;
        item("answer", contract::TurnItemBody(answer));
        return out;
      };
      auto observed = shared_runtime().block_on(engine.observe(std::string(thread_id), std::move(items)));
      must(observed.has_value(), "observe");

      contract::command::RunInterrupt stop;
      stop.command_id = "stop-" + n;
      stop.thread_id = thread_id;
      stop.run_id = run.id;
      send(contract::AgentCommand(std::move(stop)));
    }
    auto read = shared_runtime().block_on(engine.projection(std::string(thread_id)));
    must(read && *read, "the thread as built");
    const contract::ThreadProjection& built = **read;
    must(built.runs.size() == turn_count && built.turn_items.size() >= 3 * turn_count,
         "the thread as built: " + std::to_string(built.runs.size()) + " runs, " +
             std::to_string(built.turn_items.size()) + " items");
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

// ---- Measuring pairs -------------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each iteration measures both forms once, alternating which goes first; `app` and `direct` return
// their own timed span in milliseconds (their set-up and tear-down untimed).
void paired(benchmark::State& state, const std::function<double()>& app, const std::function<double()>& direct,
            bool thread_sizes = false) {
  std::vector<double> app_ms;
  std::vector<double> direct_ms;
  std::vector<double> ratios;
  bool app_first = true;
  for (auto _ : state) {
    double a = 0;
    double d = 0;
    if (app_first) {
      a = app();
      d = direct();
    } else {
      d = direct();
      a = app();
    }
    app_first = !app_first;
    app_ms.push_back(a);
    direct_ms.push_back(d);
    ratios.push_back(a / d);
    state.SetIterationTime((a + d) / 1000.0);
  }
  if (thread_sizes) {
    state.counters["events"] = static_cast<double>(stored_events);
    state.counters["snapshot_MB"] = static_cast<double>(snapshot_line_bytes) / 1e6;
  }
  if (!cold_peak_mb.empty()) {
    state.counters["app_peak_MB"] = median(cold_peak_mb);
    state.counters["app_faults_k"] = median(cold_faults_k);
    cold_peak_mb.clear();
    cold_faults_k.clear();
  }
  state.counters["app_ms"] = median(app_ms);
  state.counters["direct_ms"] = median(direct_ms);
  state.counters["ratio"] = median(ratios);
}

// ---- open_agent_thread -------------------------------------------------------------------------------

// Writes the request and reads up to the "synchronized" line (timed), then its answer and the
// closing of the subscription (untimed). With `memory`, what the open cost the binary in memory is
// kept for the report.
double open_thread_over_bridge(App& app, std::uint64_t channel, bool memory = false) {
  const std::uint64_t id = app.take_id();
  const std::string request = R"({"id":)" + std::to_string(id) + R"(,"cmd":"open_agent_thread","args":{"threadId":")" +
                              std::string(thread_id) + R"(","events":{"$channel":)" + std::to_string(channel) + "}}}";
  const std::string channel_head = R"({"channel":)" + std::to_string(channel) + ",";
  std::size_t snapshot_bytes = 0;
  std::optional<MemoryProbe> probe;
  if (memory) probe.emplace(app.pid());
  const auto start = Clock::now();
  app.send(request);
  app.until(
      [&](std::string_view line) {
        if (!line.starts_with(channel_head)) return false;
        if (line.size() > 200) {
          snapshot_bytes = line.size();
          return false;
        }
        return line.find(R"("kind":"synchronized")") != std::string_view::npos;
      },
      "the synchronized line");
  const double elapsed = ms_since(start);
  if (probe) {
    cold_peak_mb.push_back(probe->peak_growth_mb());
    cold_faults_k.push_back(probe->faults_k());
  }
  must(snapshot_bytes > 1'000'000, "a snapshot line of the whole thread");
  snapshot_line_bytes = snapshot_bytes;
  const std::string head = R"({"id":)" + std::to_string(id) + ",";
  const std::string answer = app.until([&](std::string_view l) { return l.starts_with(head); }, "the answer");
  auto value = boost::json::parse(answer);
  const auto* subscription = value.as_object().if_contains("ok");
  if (subscription == nullptr) die("open_agent_thread failed: " + answer);
  app.call("close_agent_thread",
           R"({"threadId":")" + std::string(thread_id) + R"(","subscription":)" + boost::json::serialize(*subscription) +
               "}");
  return elapsed;
}

// An application started on the folders with the thread's worktree open; the start is untimed.
std::unique_ptr<App> started_app() {
  auto app = std::make_unique<App>(folders().root);
  app->call("open_repository", R"({"path":")" + folders().small_repo.string() + R"(","restore":true})");
  return app;
}

// In process: subscribing, with a subscriber that writes every item's JSON, up to "synchronized".
double open_thread_in_process(dispatch::Engine& engine) {
  std::size_t bytes = 0;
  bool synchronized = false;
  dispatch::Subscriber subscriber = [&](const contract::ThreadStreamItem& item) {
    const std::string text = contract::to_json(item);
    bytes += text.size();
    if (std::holds_alternative<contract::stream::Synchronized>(item)) synchronized = true;
    return true;
  };
  const auto start = Clock::now();
  auto subscribed =
      shared_runtime().block_on(engine.subscribe_thread(std::string(thread_id), std::nullopt, std::move(subscriber)));
  const double elapsed = ms_since(start);
  must(subscribed && *subscribed && synchronized && bytes > 1'000'000, "subscribe");
  engine.unsubscribe_thread(thread_id, **subscribed);
  return elapsed;
}

std::unique_ptr<dispatch::Engine> fresh_engine() {
  return std::make_unique<dispatch::Engine>(open_database(folders().database()), shared_runtime(),
                                            Folders::engine_options());
}

// The first open after a start: the engine reads and folds the thread's events.
void BM_BridgeOpenThreadCold(benchmark::State& state) {
  folders();
  paired(
      state,
      [] {
        auto app = started_app();
        return open_thread_over_bridge(*app, 1, true);
      },
      [] {
        auto engine = fresh_engine();
        return open_thread_in_process(*engine);
      },
      true);
}
BENCHMARK(BM_BridgeOpenThreadCold)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Opens of a thread opened before: its projection is in memory.
void BM_BridgeOpenThreadWarm(benchmark::State& state) {
  folders();
  auto app = started_app();
  auto engine = fresh_engine();
  std::uint64_t channel = 1;
  open_thread_over_bridge(*app, channel++);
  open_thread_in_process(*engine);
  paired(
      state, [&] { return open_thread_over_bridge(*app, channel++); },
      [&] { return open_thread_in_process(*engine); }, true);
}
BENCHMARK(BM_BridgeOpenThreadWarm)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- open_repository ---------------------------------------------------------------------------------

// The git commands of an opening, started directly: the top level, then the four queries at once
// (the status followed by its unpublished probe, the branch having no upstream).
double open_repository_directly() {
  const fs::path& repo = folders().large_repo;
  const fs::path& root = folders().root;
  const auto start = Clock::now();
  const std::string top = run_git(repo, root, {"rev-parse", "--show-toplevel"});
  const fs::path top_path(top.substr(0, top.find('\n')));
  std::string git_dir, main_common, common, status, probe;
  {
    std::jthread a([&] { git_dir = run_git(top_path, root, {"rev-parse", "--absolute-git-dir"}); });
    std::jthread b([&] {
      main_common = run_git(top_path, root, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    });
    std::jthread c([&] { common = run_git(top_path, root, {"rev-parse", "--path-format=absolute", "--git-common-dir"}); });
    std::jthread d([&] {
      status = run_git(top_path, root, {"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"});
      probe = run_git(top_path, root, {"rev-list", "--max-count=1", "HEAD", "--not", "--remotes", "--"});
    });
  }
  const double elapsed = ms_since(start);
  must(!git_dir.empty() && !common.empty() && status.size() > 500 * 20, "git output");
  return elapsed;
}

double open_repository_over_bridge(App& app, bool restore) {
  const std::string args = R"({"path":")" + folders().large_repo.string() + R"(","restore":)" +
                           (restore ? "true" : "false") + "}";
  const auto start = Clock::now();
  const std::string info = app.call("open_repository", args);
  const double elapsed = ms_since(start);
  must(info.find(R"("branch":"main")") != std::string::npos, "the repository's head");
  return elapsed;
}

// Opened as from the project list (recorded among the recent repositories), and as restored at a
// start (not recorded).
void bridge_open_repository(benchmark::State& state, bool restore) {
  folders();
  App app(folders().root);
  open_repository_over_bridge(app, restore);
  open_repository_directly();
  paired(
      state, [&] { return open_repository_over_bridge(app, restore); }, [] { return open_repository_directly(); });
}
void BM_BridgeOpenRepository(benchmark::State& state) { bridge_open_repository(state, false); }
void BM_BridgeOpenRepositoryRestore(benchmark::State& state) { bridge_open_repository(state, true); }
BENCHMARK(BM_BridgeOpenRepository)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeOpenRepositoryRestore)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
