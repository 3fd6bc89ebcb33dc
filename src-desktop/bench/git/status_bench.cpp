// The git layer's own cost: the working-copy status and a full diff of a repository of 10,000 files
// with 500 modified, through the layer and as the same git commands started directly, side by side.
//
//   bench_git --benchmark_filter=Paired      (medians and the median ratio layer/direct)
//   bench_git --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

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
#include <vector>

#include <benchmark/benchmark.h>

#include "git/diff.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int file_count = 10'000;
constexpr int modified_count = 500;

// Starts git with the layer's exact command line and environment, reads its standard output to the
// end and waits: the baseline without the layer.
std::string run_direct(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{"git", "-c", "core.quotepath=false"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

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
  int status = 0;
  ::waitpid(pid, &status, 0);
  return bytes;
}

void must(const fs::path& dir, const std::vector<std::string>& args) {
  std::string line = "git";
  for (const auto& a : args) line += " '" + a + "'";
  if (std::system(("cd '" + dir.string() + "' && " + line + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + line);
}

struct Fixture {
  fs::path root;
  fs::path repo;

  Fixture() {
    // Git sees only what this program sets: no user configuration, the layer's environment.
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("GIT_OPTIONAL_LOCKS", "0", 1);
    ::setenv("LC_ALL", "C", 1);

    std::string pattern = (fs::temp_directory_path() / "vantrel-git-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    repo = root / "repo";
    fs::create_directories(repo);
    must(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < file_count; ++i) {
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
      std::ofstream out(file, std::ios::app);
      out << "a changed line\n";
    }
    // Fresh stat data in the index, so that every timed status does the same work.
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

const std::vector<std::string> status_args{"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"};
const std::vector<std::string> probe_args{"rev-list", "--max-count=1", "HEAD", "--not", "--remotes", "--"};
const std::vector<std::string> diff_args{"diff", "--no-ext-diff", "HEAD", "--"};

// The repository is made and read a few times before anything is timed, so that neither its
// creation nor a cold cache falls into the first benchmark.
const bool prepared = [] {
  const auto& repo = fixture().repo;
  for (int i = 0; i < 3; ++i) {
    (void)run_direct(repo, status_args);
    (void)run_direct(repo, diff_args);
  }
  return true;
}();

void BM_StatusLayer(benchmark::State& state) {
  const auto& repo = fixture().repo;
  for (auto _ : state) {
    auto status = rt().block_on(git::status::working_copy(repo));
    if (!status || status->entries.size() != modified_count) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}

// The layer runs the status and, for a branch without upstream, the unpublished probe.
void BM_StatusDirect(benchmark::State& state) {
  const auto& repo = fixture().repo;
  for (auto _ : state) {
    auto out = run_direct(repo, status_args);
    auto probe = run_direct(repo, probe_args);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(probe);
  }
}

void BM_DiffLayer(benchmark::State& state) {
  const auto& repo = fixture().repo;
  for (auto _ : state) {
    auto diff = rt().block_on([&]() -> boost::asio::awaitable<git::Result<model::FileDiff>> {
      auto out = co_await git::read(repo, git::Args(diff_args));
      if (!out) co_return std::unexpected(out.error());
      co_return git::diff::from_patch(*out);
    }());
    if (!diff || diff->patch.empty()) state.SkipWithError("unexpected diff");
    benchmark::DoNotOptimize(diff);
  }
}

void BM_DiffDirect(benchmark::State& state) {
  const auto& repo = fixture().repo;
  for (auto _ : state) {
    auto out = run_direct(repo, diff_args);
    benchmark::DoNotOptimize(out);
  }
}

// The machine's other work drifts more than the layer costs, so the paired runs alternate the two
// forms iteration by iteration and report the medians and the median of the per-pair ratios.
template <class Direct, class Layer>
void paired(benchmark::State& state, Direct direct, Layer layer) {
  std::vector<double> direct_ms;
  std::vector<double> layer_ms;
  std::vector<double> ratios;
  auto time = [](auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  bool direct_first = true;
  for (auto _ : state) {
    double d = 0;
    double l = 0;
    if (direct_first) {
      d = time(direct);
      l = time(layer);
    } else {
      l = time(layer);
      d = time(direct);
    }
    direct_first = !direct_first;
    direct_ms.push_back(d);
    layer_ms.push_back(l);
    ratios.push_back(l / d);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_ms"] = median(direct_ms);
  state.counters["layer_ms"] = median(layer_ms);
  state.counters["ratio"] = median(ratios);
}

void BM_StatusPaired(benchmark::State& state) {
  const auto& repo = fixture().repo;
  paired(
      state,
      [&] {
        benchmark::DoNotOptimize(run_direct(repo, status_args));
        benchmark::DoNotOptimize(run_direct(repo, probe_args));
      },
      [&] { benchmark::DoNotOptimize(rt().block_on(git::status::working_copy(repo))); });
}

void BM_DiffPaired(benchmark::State& state) {
  const auto& repo = fixture().repo;
  paired(
      state, [&] { benchmark::DoNotOptimize(run_direct(repo, diff_args)); },
      [&] {
        benchmark::DoNotOptimize(rt().block_on([&]() -> boost::asio::awaitable<git::Result<model::FileDiff>> {
          auto out = co_await git::read(repo, git::Args(diff_args));
          if (!out) co_return std::unexpected(out.error());
          co_return git::diff::from_patch(*out);
        }()));
      });
}

BENCHMARK(BM_StatusPaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffPaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
