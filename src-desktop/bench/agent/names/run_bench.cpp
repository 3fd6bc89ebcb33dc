// One one-shot request against the bare spawn it is made of, side by side in one run: a program
// that reads the prompt on standard input and answers at once, run (a) through names::run (its own
// folder, process group, the prompt fed and the answer read and parsed under a time limit) and
// (b) spawned directly with the same arguments, the prompt written and the output read, then
// reaped.
//
// Most of the difference is the run folder's creation and removal, so the figure depends on where
// it goes: a desktop session's $XDG_RUNTIME_DIR is in memory, a disk-backed /tmp costs a journaled
// create and remove per run. Run it both ways (XDG_RUNTIME_DIR set to an in-memory folder, and
// unset) to see each.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/names/call.hpp"
#include "agent/names/programs.hpp"
#include "agent/names/run.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A one-shot Claude that answers at once.
const fs::path& fake_program() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-names-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path program = dir / "claude";
    std::ofstream(program) << "#!/bin/sh\ncat >/dev/null\n"
                              "printf '%s' '{\"type\":\"result\",\"structured_output\":{\"title\":\"Fix login\"}}'\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }();
  return path;
}

agent::names::Call the_call() {
  return agent::names::call(agent::names::Kind::title, "Fix the login flow: the session cookie is dropped after a "
                                                       "redirect from the identity provider.");
}

agent::model::AgentInstance the_instance() {
  return {.id = "claude",
          .harness = agent::model::AgentHarness::claude,
          .display_name = "Claude",
          .executable = fake_program().string(),
          .enabled = true};
}

void BM_NamesRun(benchmark::State& state) {
  runtime::Runtime runtime;
  const auto call = the_call();
  const auto instance = the_instance();
  for (auto _ : state) {
    auto answer = runtime.block_on(agent::names::run("haiku", call, instance, [](std::uint32_t) {}));
    if (!answer) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
}

// posix_spawn with the prompt on standard input and the output read to its end, then waitpid.
std::string spawn_bare(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return output;
}

void BM_BareSpawn(benchmark::State& state) {
  const auto call = the_call();
  const auto args = agent::names::claude_args(call, "haiku");
  const std::string program = fake_program().string();
  for (auto _ : state) {
    auto output = spawn_bare(program, args, call.prompt);
    if (output.empty()) state.SkipWithError("no output");
    benchmark::DoNotOptimize(output);
  }
}

// The two alternately, one of each per iteration and both from one task on the runtime (where
// every caller of names::run is), so that a change in the machine's load hits both alike; the
// counters are the medians of each and their ratio.
void BM_NamesRunAgainstBareSpawn(benchmark::State& state) {
  runtime::Runtime runtime;
  const auto call = the_call();
  const auto instance = the_instance();
  const auto args = agent::names::claude_args(call, "haiku");
  const std::string program = fake_program().string();
  std::vector<double> run_us;
  std::vector<double> bare_us;
  auto micros = [](auto from, auto to) { return std::chrono::duration<double, std::micro>(to - from).count(); };
  auto both = [&]() -> boost::asio::awaitable<bool> {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = co_await agent::names::run("haiku", call, instance, [](std::uint32_t) {});
    const auto t1 = std::chrono::steady_clock::now();
    auto output = spawn_bare(program, args, call.prompt);
    const auto t2 = std::chrono::steady_clock::now();
    run_us.push_back(micros(t0, t1));
    bare_us.push_back(micros(t1, t2));
    co_return answer.has_value() && !output.empty();
  };
  for (auto _ : state) {
    if (!runtime.block_on(both())) state.SkipWithError("no answer");
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  const double run = median(run_us);
  const double bare = median(bare_us);
  state.counters["names_run_us"] = run;
  state.counters["bare_spawn_us"] = bare;
  state.counters["ratio"] = bare > 0 ? run / bare : 0;
}

BENCHMARK(BM_NamesRun)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_NamesRunAgainstBareSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

}  // namespace
