// The cost of opening a repository of 10,000 files with 500 modified: the command's body against the
// same git commands started directly with the same concurrency (the top level first, then the git
// folder, the common folder twice and the status with its unpublished probe at once), side by side.
//
//   bench_commands --benchmark_filter=Paired      (medians and the median ratio command/direct)

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../support/git_repos.hpp"
#include "commands/core.hpp"
#include "git/blocking.hpp"
#include "os/fd.hpp"
#include "os/folders.hpp"
#include "shell/app.hpp"
#include "commands/projects/repositories.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::paired;
using bench_support::run_git;

// The repository, and the application's data folder beside it.
struct Fixture {
  bench_support::ChangedFilesRepo files{"vantrel-open-bench"};
  fs::path repo = files.repo;
  fs::path data = files.root / "data";

  Fixture() { fs::create_directories(data); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A headless application of the shell over pipes, as the router gives it to the command: its
// runtime, the git layer's pool on it, and a reader that drains what the application writes.
struct BenchApp {
  BenchApp() : runtime(std::make_shared<runtime::Runtime>()), pool(*runtime) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    input = os::Fd(in[1]);
    output = os::Fd(out[0]);
    drain = std::thread([fd = out[0]] {
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    drain.detach();
    shell::Context context;
    context.identifier = "dev.vantrel.bench";
    context.folders = os::Folders{fixture().data, fixture().data / "config", fixture().data / "logs"};
    auto built =
        shell::Builder().bridge(os::Fd(in[0]), os::Fd(out[1])).runtime(runtime).build(std::move(context));
    if (!built) throw std::runtime_error("the application cannot be built: " + built.error().message());
    app.emplace(std::move(*built));
  }
  std::shared_ptr<runtime::Runtime> runtime;
  git::blocking::Lease pool;
  os::Fd input;
  os::Fd output;
  std::thread drain;
  std::optional<shell::App> app;
};

BenchApp& bench_app() {
  static BenchApp a;
  return a;
}

runtime::Runtime& rt() { return *bench_app().runtime; }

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
  std::string top = run_git(repo, toplevel_args);
  while (!top.empty() && top.back() == '\n') top.pop_back();
  const fs::path folder(top);
  std::string a, b, c, d, e;
  std::thread t1([&] { a = run_git(folder, git_dir_args); });
  std::thread t2([&] { b = run_git(folder, common_args); });
  std::thread t3([&] { c = run_git(folder, common_args); });
  std::thread t4([&] {
    d = run_git(folder, status_args);
    e = run_git(folder, probe_args);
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
  auto info = rt().block_on(commands::open_repository(core(), *bench_app().app, fixture().repo, restore));
  if (!info) state.SkipWithError(info.error().c_str());
  benchmark::DoNotOptimize(info);
}

// Restoring: the git work alone, without the recent list.
void BM_OpenRestorePaired(benchmark::State& state) {
  paired(state, [] { open_direct(fixture().repo); }, [&] { open_command(state, true); }, "command_ms");
}

// A user's opening: the git work and the recent list changed (its file is written after the
// answer, on the recent list's writer thread).
void BM_OpenRecordPaired(benchmark::State& state) {
  paired(state, [] { open_direct(fixture().repo); }, [&] { open_command(state, false); }, "command_ms");
}

BENCHMARK(BM_OpenRestorePaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenRecordPaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
