// The cost of opening a repository of 10,000 files with 500 modified: the command's body against the
// same git commands started directly with the same concurrency (the top level first, then the git
// folder, the common folder twice and the status with its unpublished probe at once), side by side.
//
//   bench_commands --benchmark_filter=Paired      (medians and the median ratio command/direct)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "commands/core.hpp"
#include "commands/repositories.hpp"
#include "runtime/runtime.hpp"

// Handed to posix_spawnp so git children inherit the variables the fixture sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Files go into folders of 100, dir0 to dir99, each file 20 lines long.
constexpr int file_count = 10'000;
// Every 20th file is modified (10,000 / 500), i.e. file0, file20, … file9980.
constexpr int modified_count = 500;

// Starts git with the layer's command line prefix, reads its standard output to the end and waits.
std::string run_direct(const fs::path& dir, const std::vector<std::string>& args) {
  // Same prefix as the command's git calls, so both sides run identical command lines.
  std::vector<std::string> argv_text{"git", "-c", "core.quotepath=false"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps the parent's read end out of the child; the dup2 gives the child a plain
  // standard output.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The child is reaped; its exit status is not examined and the bytes read are returned as they
  // are.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return bytes;
}

// Builds a shell line quoting each argument, e.g. git 'commit' '-q' '-m' 'generated', discards its
// output and throws on any nonzero result.
void must(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = "git";
  for (const auto& a : args) line += " '" + a + "'";
  if (std::system(("cd '" + dir.string() + "' && " + line + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + line);
}

struct Fixture {
  fs::path root;
  fs::path repo;
  fs::path data;

  // Set process-wide before the first git runs, so setup, direct runs and the command all see the
  // same isolated configuration.
  Fixture() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("GIT_OPTIONAL_LOCKS", "0", 1);
    ::setenv("LC_ALL", "C", 1);

    // mkdtemp fills the XXXXXX in place, hence the string's own buffer.
    std::string pattern = (fs::temp_directory_path() / "vantrel-open-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    repo = root / "repo";
    data = root / "data";
    fs::create_directories(repo);
    fs::create_directories(data);
    must(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < file_count; ++i) {
      // i / 100 picks the folder, e.g. file 4321 goes to dir43.
      const fs::path file = repo / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream out(file);
      for (int line = 0; line < 20; ++line) out << "line " << line << " of file " << i << "\n";
    }
    must(repo, {"add", "-A"});
    must(repo, {"commit", "-q", "-m", "generated"});
    for (int k = 0; k < modified_count; ++k) {
      const int i = k * (file_count / modified_count);
      const fs::path file = repo / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
      // Appending keeps the 20 committed lines, so each of the 500 files shows one added line.
      std::ofstream out(file, std::ios::app);
      out << "a changed line\n";
    }
    // Refreshes the index's stat data so later status calls only find the 500 real changes;
    // untrackedCache is off for this call.
    must(repo, {"-c", "core.untrackedCache=false", "update-index", "-q", "--refresh"});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

runtime::Runtime& rt() {
  static runtime::Runtime r;
  return r;
}

// Built lazily once, with the fixture's data folder as its storage.
commands::Core& core() {
  static commands::Core c(fixture().data, {});
  return c;
}

const std::vector<std::string> toplevel_args{"rev-parse", "--show-toplevel"};
const std::vector<std::string> git_dir_args{"rev-parse", "--absolute-git-dir"};
const std::vector<std::string> common_args{"rev-parse", "--path-format=absolute", "--git-common-dir"};
const std::vector<std::string> status_args{"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"};
const std::vector<std::string> probe_args{"rev-list", "--max-count=1", "HEAD", "--not", "--remotes", "--"};

// The opening's git commands with its concurrency: the top level, then four at once.
void open_direct(const fs::path& repo) {
  // The top level minus its newline becomes the working directory of the four parallel calls.
  std::string top = run_direct(repo, toplevel_args);
  while (!top.empty() && top.back() == '\n') top.pop_back();
  const fs::path folder(top);
  std::string a, b, c, d, e;
  // Three threads for the single rev-parse calls; t4 runs status and then the probe in sequence.
  std::thread t1([&] { a = run_direct(folder, git_dir_args); });
  std::thread t2([&] { b = run_direct(folder, common_args); });
  std::thread t3([&] { c = run_direct(folder, common_args); });
  std::thread t4([&] {
    d = run_direct(folder, status_args);
    e = run_direct(folder, probe_args);
  });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  benchmark::DoNotOptimize(a);
  benchmark::DoNotOptimize(b);
  benchmark::DoNotOptimize(c);
  benchmark::DoNotOptimize(d);
  benchmark::DoNotOptimize(e);
}

void open_command(benchmark::State& state, bool restore) {
  // restore selects between the two benchmarks' modes of opening; block_on waits for the result
  // and an error skips the run.
  auto info = rt().block_on(commands::projects::open_repository(core(), rt(), fixture().repo, restore));
  if (!info) state.SkipWithError(info.error().c_str());
  benchmark::DoNotOptimize(info);
}

// Namespace-scope initializer: three untimed direct openings build the fixture and warm caches
// before any benchmark runs.
const bool prepared = [] {
  for (int i = 0; i < 3; ++i) open_direct(fixture().repo);
  return true;
}();

// The machine's other work drifts more than the command costs, so the paired runs alternate the two
// forms iteration by iteration and report the medians and the median of the per-pair ratios.
template <class Direct, class Command>
void paired(benchmark::State& state, Direct direct, Command command) {
  std::vector<double> direct_ms;
  std::vector<double> command_ms;
  std::vector<double> ratios;
  auto time = [](auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // Alternating the order keeps either form from always running on the other's warmed caches.
  bool direct_first = true;
  for (auto _ : state) {
    double d = 0;
    double c = 0;
    if (direct_first) {
      d = time(direct);
      c = time(command);
    } else {
      c = time(command);
      d = time(direct);
    }
    direct_first = !direct_first;
    direct_ms.push_back(d);
    command_ms.push_back(c);
    // Per-pair ratio, e.g. 30 ms command against 25 ms direct gives 1.2.
    ratios.push_back(c / d);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Upper middle for even counts: with 40 samples, v[20]; an empty vector gives 0.
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_ms"] = median(direct_ms);
  state.counters["command_ms"] = median(command_ms);
  state.counters["ratio"] = median(ratios);
}

// Restoring: the git work alone, without the recent list.
void BM_OpenRestorePaired(benchmark::State& state) {
  paired(state, [] { open_direct(fixture().repo); }, [&] { open_command(state, true); });
}

// A user's opening: the git work and the recent list written.
void BM_OpenRecordPaired(benchmark::State& state) {
  paired(state, [] { open_direct(fixture().repo); }, [&] { open_command(state, false); });
}

// Forty fixed iterations in real time, since the git work runs in child processes and other
// threads.
BENCHMARK(BM_OpenRestorePaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenRecordPaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
