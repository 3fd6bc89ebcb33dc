// The working-copy status as the front end gets it, on a repository of 10,000 files with 500
// modified: a `get_status` request written to the running application's bridge and its answer line
// read back, against the same git commands started directly one after the other (the status, then
// the unpublished probe that a branch without upstream needs), side by side.
//
//   bench_lib --benchmark_filter=StatusBridge      (medians and the median ratio bridge/direct)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "../support/bridge.hpp"
#include "../support/git_repos.hpp"

#ifndef VANTREL_BINARY
#error "VANTREL_BINARY names the application binary the benchmark drives"
#endif

namespace {

namespace fs = std::filesystem;
using bench_support::ChangedFilesRepo;
using bench_support::paired;
using bench_support::run_git;

using bench_support::Bridge;

struct Fixture {
  ChangedFilesRepo files{"vantrel-status-bridge-bench"};
  fs::path app_root = files.root / "app";
  std::string path_args;
  Bridge app;

  Fixture() : path_args(make_path_args(files.repo)), app(VANTREL_BINARY, app_root) {
    const std::string opened = app.call("open_repository", path_args);
    if (!Bridge::succeeded(opened)) throw std::runtime_error("open_repository failed: " + opened);
    // One answer read whole, to know that the timed ones carry the full status.
    const auto answer = boost::json::parse(app.call("get_status", path_args));
    const auto& status = answer.as_object().at("ok").as_object();
    if (status.at("entries").as_array().size() != ChangedFilesRepo::modified_count)
      throw std::runtime_error("unexpected status");
  }

  static std::string make_path_args(const fs::path& repo) {
    boost::json::object args;
    args["path"] = repo.string();
    return boost::json::serialize(args);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::vector<std::string> status_args{"status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all"};
const std::vector<std::string> probe_args{"rev-list", "--max-count=1", "HEAD", "--not", "--remotes", "--"};

void status_direct() {
  const auto& repo = fixture().files.repo;
  auto out = run_git(repo, status_args);
  auto probe = run_git(repo, probe_args);
  benchmark::DoNotOptimize(out);
  benchmark::DoNotOptimize(probe);
}

// The answer line is read whole; only its start is checked, as parsing it is the front end's work.
void status_over_bridge(benchmark::State& state) {
  Fixture& f = fixture();
  std::string line = f.app.call("get_status", f.path_args);
  if (!Bridge::succeeded(line)) state.SkipWithError(line.c_str());
  benchmark::DoNotOptimize(line);
}

void BM_StatusBridgePaired(benchmark::State& state) {
  paired(state, status_direct, [&] { status_over_bridge(state); }, "bridge_ms");
}

BENCHMARK(BM_StatusBridgePaired)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
