// The provider runtime's two costs that a user feels, each beside the least the same work can cost:
//
//   TurnStartCold   the "provider-turn.start" effect of a thread without a session: the runtime
//                   reads the thread, records the session, launches the fake Codex program through
//                   the adapter's start (spawn, initialize, thread/start), sends the turn and
//                   records it, until the fake has answered the turn. The run's before checkpoint
//                   is already taken, so no git runs.
//   BareSpawnTurn   the same fake spawned bare, the same handshake and turn written raw on its
//                   pipe, each answer read.
//   TurnStartWarm   the same effect when the session is already live.
//
//   DeltasIntoEngine  one Codex turn of 100,000 text deltas over 20 messages and 10 commands,
//                     played back by `cat` through the connection, the Codex pump and the
//                     runtime's session reader into the engine on a SQLite file, until the end of
//                     the session is recorded.
//   RawPipeParse      the same lines read raw from the child's pipe and parsed.

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/adapter/harness.hpp"
#include "agent/codex/pump.hpp"
#include "agent/codex/session.hpp"
#include "agent/codex/state.hpp"
#include "agent/engine/checkpoints/checkpoints.hpp"
#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/event.hpp"
#include "agent/engine/contract/observation.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/projection/projection.hpp"
#include "agent/engine/provider/launcher.hpp"
#include "agent/engine/provider/runtime.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"

#include "../../../support/codex_turn.hpp"

namespace {

namespace fs = std::filesystem;
namespace contract = agent::engine::contract;
namespace provider = agent::engine::provider;
using namespace std::chrono_literals;

// --- Places --------------------------------------------------------------------------------------

fs::path temp_folder(const char* name) {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's mutable buffer.
  // canonical then returns the resolved absolute path of the new directory.
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return fs::canonical(pattern);
}

// tests/support/fake_agent, found by walking up from this binary (built inside the source tree).
fs::path fake_agents() {
  // A non-empty environment variable wins; otherwise the search walks up from the running binary.
  if (const char* given = std::getenv("VANTREL_FAKE_AGENT_DIR"); given && *given) return given;
  std::error_code ec;
  // The loop starts at the directory of /proc/self/exe and climbs one parent at a time, stopping
  // before the root. If the link cannot be read, ec is set and the path is empty, so the loop
  // never runs and the throw below is reached.
  for (fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path(); !at.empty() && at != at.root_path();
       at = at.parent_path()) {
    if (fs::exists(at / "tests" / "support" / "fake_agent" / "fake_agent.py", ec)) {
      return at / "tests" / "support" / "fake_agent";
    }
  }
  throw std::runtime_error("tests/support/fake_agent not found; set VANTREL_FAKE_AGENT_DIR");
}

// Writes one line per entry, each ended by a line feed, so the fake reads one JSON step per line.
// Binary mode keeps the line feeds as written.
void write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& line : lines) out << line << '\n';
}

// --- The fake Codex's scenario: the opening, then `turns` turns ---------------------------------

std::vector<std::string> codex_scenario(int turns) {
  // In the opening, the fake expects initialize and answers it, expects the initialized
  // notification without replying, then expects thread/start and answers with thread id th-1.
  std::vector<std::string> steps = {
      R"({"expect":{"method":"initialize"}})",
      R"({"send":{"id":"$id","jsonrpc":"2.0","result":{"userAgent":"codex/0.1"}}})",
      R"({"expect":{"method":"initialized"}})",
      R"({"expect":{"method":"thread/start"}})",
      R"({"send":{"id":"$id","jsonrpc":"2.0","result":{"thread":{"id":"th-1"},"model":"gpt-5"}}})",
  };
  // Each turn adds three steps: expect turn/start, answer it with turn id u<i>, and send
  // turn/completed straight away. So codex_scenario(1) has 5 + 3 = 8 steps.
  for (int i = 0; i < turns; ++i) {
    const std::string turn = "u" + std::to_string(i);
    steps.push_back(R"({"expect":{"method":"turn/start"}})");
    steps.push_back(R"({"send":{"id":"$id","jsonrpc":"2.0","result":{"turn":{"id":")" + turn + R"("}}}})");
    steps.push_back(R"({"send":{"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":")" + turn +
                    R"(","status":"completed"}}}})");
  }
  return steps;
}

// --- The application side: an engine on a SQLite file, the runtime, a launcher -------------------

using Launch = std::function<boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>>(
    agent::adapter::LaunchRequest request)>;

class BenchLauncher : public provider::Launcher {
 public:
  // Each benchmark sets this function before any effect runs; launch_for_engine only forwards to
  // it.
  Launch launch;
  boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> launch_for_engine(
      agent::adapter::LaunchRequest request) override {
    // Calls the stored function first to obtain the awaitable, then awaits it, with the request
    // moved in.
    boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> launching = launch(std::move(request));
    co_return co_await std::move(launching);
  }
  // Every instance id maps to the same harness.
  std::optional<agent::model::AgentHarness> harness_of(std::string_view) override {
    return agent::model::AgentHarness::codex;
  }
  boost::asio::awaitable<void> stop_thread_browser(std::string) override { co_return; }
  boost::asio::awaitable<std::optional<std::string>> request_target_context(std::filesystem::path) override {
    // This fixed context prefix is the same one BareSpawnTurn writes into its raw turn/start text,
    // so both paths send the same input.
    co_return std::string("<vantrel_request_target>note</vantrel_request_target>\n\n");
  }
};

class App {
 public:
  // Members are initialised in declaration order, which matches this list. The database is opened
  // inside folder_ before the engine takes it, and the provider runtime gets the checkpoints
  // folder and the folder itself.
  App()
      : folder_(temp_folder("vantrel-provider-bench")),
        runtime_(runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 4}),
        database_(open(folder_ / "state.sqlite")),
        engine_(database_, runtime_, options()),
        launcher_(std::make_shared<BenchLauncher>()),
        provider_(provider::ProviderRuntime::create(launcher_, runtime_,
                                                    provider::Options{folder_ / "checkpoints", folder_, {}, {}})) {
    // No executor is installed: the benchmark performs the effects itself, one at a time.
    fs::create_directories(folder_ / "repo");
  }
  // Stops every provider session while the runtime can still run them, then shuts the runtime
  // down, then removes the folder. Removal errors are swallowed in ec.
  ~App() {
    provider_->stop_all_blocking();
    runtime_.shutdown();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Throws when the open fails, so no benchmark runs without a database.
  static storage::Database open(const fs::path& file) {
    auto db = storage::Database::open(file);
    if (!db) throw std::runtime_error(db.error().message());
    return std::move(*db);
  }
  static agent::engine::dispatch::EngineOptions options() {
    agent::engine::dispatch::EngineOptions o;
    // Every instance id reports the same harness name to the engine.
    o.instance_harness = [](std::string_view) -> std::optional<std::string> { return "codex"; };
    return o;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void dispatch(contract::AgentCommand command) {
    // Dispatches as the Window caller. Any error becomes an exception, which ends the benchmark.
    auto sent = run(engine_.dispatch(std::move(command), agent::engine::policy::Caller::Window));
    if (!sent) throw std::runtime_error(sent.error().message());
  }

  void create_thread(const std::string& thread_id) {
    contract::command::ThreadCreate c;
    // The command id comes from the thread id, so each thread's create is distinct. The worktree
    // is the shared repo folder made in the constructor.
    c.command_id = "create-" + thread_id;
    c.thread_id = thread_id;
    c.title = "Bench";
    c.model_selection = contract::ModelSelection{"codex-1", "gpt-5", {}};
    c.worktree_path = (folder_ / "repo").string();
    dispatch(contract::AgentCommand(std::move(c)));
  }

  // A new run of the thread, starting, whose before checkpoint is already recorded (no git).
  std::string starting_run(const std::string& thread_id, const std::string& message_id) {
    // After the message is dispatched, the newest run in the projection is taken as the run it
    // started. Throws when there is no projection or no run.
    contract::command::MessageDispatch m;
    m.command_id = "send-" + thread_id + "-" + message_id;
    m.thread_id = thread_id;
    m.message_id = message_id;
    m.text = "Fix the build";
    dispatch(contract::AgentCommand(std::move(m)));
    auto p = run(engine_.projection(thread_id));
    if (!p || !*p || (*p)->runs.empty()) throw std::runtime_error("no run");
    const contract::Run run_record = (*p)->runs.back();
    // For each checkpoint scope of this run, emits a checkpoint_captured observation carrying a
    // before row with tree "tree", stamped with the observation time. If the run is not found,
    // nothing is emitted. This is why the turn start needs no git.
    agent::engine::dispatch::ObserveFn checkpoint = [run_id = run_record.id](const contract::ThreadProjection& t,
                                                                               agent::engine::time::DateTimeUtc now) {
      std::vector<contract::Observation> out;
      const contract::Run* r = agent::engine::projection::run(t, run_id);
      for (const auto& scope : t.checkpoint_scopes) {
        if (r != nullptr && scope.run_id == run_id) {
          out.push_back(contract::Observation::in_run(
              *r, contract::DomainEventBody::make<contract::DomainEventType::checkpoint_captured>(
                      agent::engine::checkpoints::row(scope, *r, agent::engine::checkpoints::before, "tree", {}, now))));
        }
      }
      return out;
    };
    // Records those observations on the thread through the engine.
    auto recorded = run(engine_.observe(thread_id, std::move(checkpoint)));
    if (!recorded) throw std::runtime_error(recorded.error().message());
    return run_record.id;
  }

  std::expected<void, std::string> start_turn(const std::string& thread_id, const std::string& run_id) {
    // Builds the stored effect by hand and passes it straight to the provider runtime's execute.
    // The benchmark performs each effect itself because App installs no executor.
    agent::engine::store::StoredEffect effect{"effect-" + run_id, thread_id,
                                              agent::engine::effects::request::ProviderTurnStart{run_id}};
    return run(provider_->execute(engine_, std::move(effect)));
  }

  // The fields are public so the benchmarks and the launch functions can reach the runtime,
  // engine, launcher and provider.
  fs::path folder_;
  runtime::Runtime runtime_;
  storage::Database database_;
  agent::engine::dispatch::Engine engine_;
  std::shared_ptr<BenchLauncher> launcher_;
  std::shared_ptr<provider::ProviderRuntime> provider_;
};

// Launches through the Codex adapter's own start, on the fake program and the given scenario file.
Launch codex_launch(App& app, fs::path scenario, fs::path log) {
  // Captures app by reference, so App must outlive every launch made through this function;
  // scenario and log are captured by value.
  return [&app, scenario, log](agent::adapter::LaunchRequest request)
             -> boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> {
    agent::adapter::StartSpec setup;
    setup.executor = app.runtime_.executor();
    setup.instance.id = request.instance_id;
    setup.instance.harness = agent::model::AgentHarness::codex;
    // The fake program's folder is looked up again on each launch.
    setup.program = (fake_agents() / "fake_codex").string();
    setup.worktree = request.worktree;
    setup.env_set = {{"FAKE_AGENT_SCENARIO", scenario.string()}, {"FAKE_AGENT_LOG", log.string()}};
    setup.mode = request.mode;
    setup.selection = request.selection;
    // The request's kill handle callback is passed through as the spawn hook.
    setup.on_spawn = request.on_kill_handle;
    auto starting = agent::codex::start(std::move(setup));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Converts the adapter's start result into what the launcher returns, with steers marked live.
    co_return agent::adapter::Launched{.cursor = std::move(started->cursor),
                                       .harness = agent::adapter::Harness::Codex{started->session},
                                       .output = std::move(started->output),
                                       .resumed = started->resumed,
                                       .steers_live = true};
  };
}

// --- Turn start -----------------------------------------------------------------------------------

void TurnStartCold(benchmark::State& st) {
  // Each iteration creates a new thread (t1, t2, …) and its starting run while timing is paused,
  // so only start_turn is measured. The stop and wait_closed afterwards are also untimed, so every
  // iteration begins with no live session.
  App app;
  const fs::path scenario = app.folder_ / "scenario.jsonl";
  write_lines(scenario, codex_scenario(1));
  // Logging to /dev/null discards the fake's log.
  app.launcher_->launch = codex_launch(app, scenario, "/dev/null");
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string thread_id = "t" + std::to_string(++n);
    app.create_thread(thread_id);
    const std::string run_id = app.starting_run(thread_id, "m1");
    st.ResumeTiming();
    auto started = app.start_turn(thread_id, run_id);
    st.PauseTiming();
    if (!started) st.SkipWithError(started.error().c_str());
    app.run(app.provider_->stop(thread_id));
    app.run(app.provider_->wait_closed(thread_id));
    st.ResumeTiming();
  }
}
BENCHMARK(TurnStartCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void TurnStartWarm(benchmark::State& st) {
  // The scenario holds turns + 1 turns: one for the first start before the loop, and more than
  // enough for the 100 timed iterations, which use at most 100 further turns.
  constexpr int turns = 200;
  App app;
  const fs::path scenario = app.folder_ / "scenario.jsonl";
  write_lines(scenario, codex_scenario(turns + 1));
  app.launcher_->launch = codex_launch(app, scenario, "/dev/null");
  app.create_thread("t1");
  // This first start launches the session outside timing, so every timed start finds it already
  // live.
  if (!app.start_turn("t1", app.starting_run("t1", "m0"))) {
    st.SkipWithError("no session");
    return;
  }
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // The turn before has completed (the fake completes each turn at once): a new run starts.
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      auto p = app.run(app.engine_.projection("t1"));
      if (p && *p && !contract::is_in_flight((*p)->runs.back().status)) break;
      std::this_thread::sleep_for(1ms);
    }
    // Message ids m1, m2 and so on start a new run on the same thread each time.
    const std::string run_id = app.starting_run("t1", "m" + std::to_string(++n));
    st.ResumeTiming();
    auto started = app.start_turn("t1", run_id);
    if (!started) st.SkipWithError(started.error().c_str());
  }
}
BENCHMARK(TurnStartWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// One line read from the child: blocking, byte by byte up to the line feed.
std::string read_line(int fd) {
  // Makes one read call per byte and stops at the line feed, which is left out. On end of file or
  // a read error it returns whatever was collected.
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// write may accept only part of the text, so the loop drops what was written and retries. A result
// of zero or less throws.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put <= 0) throw std::runtime_error("write");
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

void BareSpawnTurn(benchmark::State& st) {
  const fs::path folder = temp_folder("vantrel-provider-bench");
  const fs::path scenario = folder / "scenario.jsonl";
  write_lines(scenario, codex_scenario(1));
  for (auto _ : st) {
    // Giving the child its own process group lets kill_group below stop the fake together with
    // anything it started.
    auto child = os::Command((fake_agents() / "fake_codex").string())
                     .current_dir(folder)
                     .env("FAKE_AGENT_SCENARIO", scenario.string())
                     .env("FAKE_AGENT_LOG", "/dev/null")
                     .own_process_group()
                     .std_in(os::Stdio::Piped)
                     .std_out(os::Stdio::Piped)
                     .spawn();
    if (!child) {
      st.SkipWithError("spawn");
      break;
    }
    const int in = child->std_in().get();
    const int out = child->std_out().get();
    // The requests carry ids 1, 2 and 3. The initialized notification has no id and gets no
    // answer, so only two lines are read before turn/start.
    write_all(in, R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"vantrel","title":"Vantrel","version":"0.1.3"}}})" "\n");
    benchmark::DoNotOptimize(boost::json::parse(read_line(out)));
    write_all(in, R"({"jsonrpc":"2.0","method":"initialized"})" "\n");
    write_all(in, R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"cwd":")" + folder.string() +
                      R"(","model":"gpt-5","approvalPolicy":"untrusted"}})" "\n");
    benchmark::DoNotOptimize(boost::json::parse(read_line(out)));
    write_all(in, R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"<vantrel_request_target>note</vantrel_request_target>\n\nCurrent user request:\nFix the build"}],"model":"gpt-5"}})" "\n");
    // The first line after turn/start is expected to be the answer carrying u0. Only that id is
    // checked; the turn/completed line that follows is never read.
    const std::string answer = read_line(out);
    if (answer.find("\"u0\"") == std::string::npos) st.SkipWithError("no turn answer");
    st.PauseTiming();
    (void)child->kill_group(SIGKILL);
    pollfd exit{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
    ::poll(&exit, 1, -1);
    (void)child->try_wait();
    st.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BareSpawnTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

// --- A long turn into the engine ------------------------------------------------------------------

using bench_support::lines_per_turn;
using bench_support::turn_file;

// A Codex session whose program is `cat` playing the turn back: the connection, the pump and the
// session as the adapter's start leaves them, without its opening exchange.
Launch playback_launch(App& app) {
  // cat writes the recorded turn file to its stdout and exits. The connection therefore sees the
  // whole turn and then the end of the stream.
  return [&app](agent::adapter::LaunchRequest request)
             -> boost::asio::awaitable<std::expected<agent::adapter::Launched, agent::AgentError>> {
    auto spawned = agent::jsonrpc::Connection::spawn(
        app.runtime_.executor(),
        agent::jsonrpc::SpawnSpec{.program = "cat", .args = {turn_file().string()}, .cwd = request.worktree});
    if (!spawned) co_return agent::fail(spawned.error().message());
    auto& [connection, incoming] = *spawned;
    // Hands the connection's kill handle back through the request before the pump starts.
    request.on_kill_handle(connection->kill_handle());
    // The pump state is keyed to th-1, the same id the returned cursor carries.
    auto state = std::make_shared<agent::codex::PumpState>("th-1", 1);
    auto [sender, receiver] = agent::adapter::make_output_queue();
    // The pump reads the child's incoming lines and feeds the output queue, whose receiving end is
    // returned as the session's output.
    agent::codex::spawn_pump(app.runtime_.executor(), connection, state, std::move(incoming), std::move(sender));
    auto session = std::make_shared<agent::codex::CodexSession>("", connection, state, request.selection);
    co_return agent::adapter::Launched{.cursor = {.id = "th-1", .harness = agent::model::AgentHarness::codex},
                                       .harness = agent::adapter::Harness::Codex{session},
                                       .output = std::move(receiver),
                                       .steers_live = true};
  };
}

void DeltasIntoEngine(benchmark::State& st) {
  (void)turn_file();
  App app;
  app.launcher_->launch = playback_launch(app);
  int n = 0;
  std::size_t stored = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string thread_id = "t" + std::to_string(++n);
    app.create_thread(thread_id);
    const std::string run_id = app.starting_run(thread_id, "m1");
    auto p = app.run(app.engine_.projection(thread_id));
    st.ResumeTiming();
    // Starts the session directly from the projection read above, and this is the only timed step
    // besides the wait.
    auto live = app.run(app.provider_->start_session(app.engine_, **p, run_id));
    if (!live) {
      st.SkipWithError(live.error().message().c_str());
      break;
    }
    // The session ends when `cat` has played the whole turn; its end is recorded after the last
    // text was applied.
    while (!app.run(app.provider_->wait_closed(thread_id))) {
    }
    st.PauseTiming();
    auto after = app.run(app.engine_.projection(thread_id));
    const contract::Run& done = (*after)->runs.back();
    if (done.status != contract::RunStatus::completed) st.SkipWithError("the run did not complete");
    // Only the last iteration's item count survives; it is reported below as the items counter.
    stored = (*after)->turn_items.size();
    st.ResumeTiming();
  }
  st.counters["items"] = static_cast<double>(stored);
  // Counts lines_per_turn items for each iteration, so the rate is played-back lines per second.
  st.SetItemsProcessed(st.iterations() * lines_per_turn);
}
BENCHMARK(DeltasIntoEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The raw baseline lives in the shared support code, next to the turn file it reads.
void RawPipeParse(benchmark::State& st) { bench_support::raw_pipe_parse(st); }
BENCHMARK(RawPipeParse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
