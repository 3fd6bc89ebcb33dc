// The git layer's own cost: the working-copy status and a full diff of a repository of 10,000 files
// with 500 modified, through the layer and as the same git commands started directly, side by side.
//
//   bench_git --benchmark_filter=Paired      (medians and the median ratio layer/direct)
//   bench_git --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "git/blocking.hpp"
#include "../support/git_repos.hpp"
#include "git/diff.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "runtime/runtime.hpp"

namespace {

using bench_support::ChangedFilesRepo;
using bench_support::paired;
using bench_support::run_git;

ChangedFilesRepo& fixture() {
  static ChangedFilesRepo f("vantrel-git-bench");
  return f;
}

runtime::Runtime& rt() {
  static runtime::Runtime r;
  // The git layer's file work runs on this runtime's pool, as the application's start-up arranges.
  static git::blocking::Lease pool(r);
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
    (void)run_git(repo, status_args);
    (void)run_git(repo, diff_args);
  }
  return true;
}();

void BM_StatusLayer(benchmark::State& state) {
  const auto& repo = fixture().repo;
  for (auto _ : state) {
    auto status = rt().block_on(git::status::working_copy(repo));
    if (!status || status->entries.size() != ChangedFilesRepo::modified_count) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(status);
  }
}

// The layer runs the status and, for a branch without upstream, the unpublished probe.
void BM_StatusDirect(benchmark::State& state) {
  const auto& repo = fixture().repo;
  for (auto _ : state) {
    auto out = run_git(repo, status_args);
    auto probe = run_git(repo, probe_args);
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
    auto out = run_git(repo, diff_args);
    benchmark::DoNotOptimize(out);
  }
}

void BM_StatusPaired(benchmark::State& state) {
  const auto& repo = fixture().repo;
  paired(
      state,
      [&] {
        benchmark::DoNotOptimize(run_git(repo, status_args));
        benchmark::DoNotOptimize(run_git(repo, probe_args));
      },
      [&] { benchmark::DoNotOptimize(rt().block_on(git::status::working_copy(repo))); }, "layer_ms");
}

void BM_DiffPaired(benchmark::State& state) {
  const auto& repo = fixture().repo;
  paired(
      state, [&] { benchmark::DoNotOptimize(run_git(repo, diff_args)); },
      [&] {
        benchmark::DoNotOptimize(rt().block_on([&]() -> boost::asio::awaitable<git::Result<model::FileDiff>> {
          auto out = co_await git::read(repo, git::Args(diff_args));
          if (!out) co_return std::unexpected(out.error());
          co_return git::diff::from_patch(*out);
        }()));
      },
      "layer_ms");
}

BENCHMARK(BM_StatusPaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffPaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusLayer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
