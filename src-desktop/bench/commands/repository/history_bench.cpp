// The cost of one page of 100 commits of a 50,000-commit history, at its start and in its middle:
// the command's body against its three git commands started directly one after another (the
// worktree list, the stash list, then the log with the same revisions), side by side.
//
//   bench_commands --benchmark_filter=History      (medians and the median ratio command/direct)

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "git/blocking.hpp"
#include "../../support/git_repos.hpp"
#include "commands/core.hpp"
#include "commands/repository/history.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using bench_support::paired;
using bench_support::trimmed;
using bench_support::run_git;

constexpr int commit_count = 50'000;
constexpr int page_size = 100;

struct Fixture {
  fs::path root;
  fs::path repo;
  fs::path data;
  std::string main_head;
  std::string worktree_head;
  std::string stash_base;

  Fixture() {
    bench_support::use_git_environment();
    root = bench_support::make_temp_root("vantrel-history-bench");
    repo = root / "repo";
    data = root / "data";
    fs::create_directories(repo);
    fs::create_directories(data);
    run_git(repo, {"init", "-q", "-b", "main"});

    // A linear history with one small file changed by each commit, a tag every 1000 commits.
    std::string stream;
    for (int i = 1; i <= commit_count; ++i) {
      const std::string message = "change " + std::to_string(i) + "\n";
      const std::string content = "version " + std::to_string(i) + "\n";
      const std::string when = std::to_string(1'500'000'000 + i * 60) + " +0000";
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
      stream += "author Ann <ann@example.com> " + when + "\ncommitter Bob <bob@example.com> " + when + "\n";
      stream += "data " + std::to_string(message.size()) + "\n" + message;
      if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
      stream += "M 100644 inline file" + std::to_string(i % 100) + ".txt\ndata " + std::to_string(content.size()) +
                "\n" + content + "\n";
      if (i % 1000 == 0) stream += "reset refs/tags/v" + std::to_string(i / 1000) + "\nfrom :" + std::to_string(i) + "\n\n";
    }
    run_git(repo, {"fast-import", "--quiet"}, &stream);
    run_git(repo, {"reset", "-q", "--hard", "main"});
    run_git(repo, {"gc", "-q"});
    // A detached worktree and a stash, so that both lists have something to give.
    run_git(repo, {"worktree", "add", "-q", "--detach", (root / "linked").string(), "main~10"});
    std::ofstream(repo / "file1.txt") << "stashed\n";
    run_git(repo, {"stash", "push", "-q"});
    main_head = trimmed(run_git(repo, {"rev-parse", "main"}));
    worktree_head = trimmed(run_git(repo, {"rev-parse", "main~10"}));
    stash_base = trimmed(run_git(repo, {"rev-parse", "stash@{0}^1"}));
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
  // The git layer's file work runs on this runtime's pool, as the application's start-up arranges.
  static git::blocking::Lease pool(r);
  return r;
}

commands::Core& core() {
  static commands::Core c(fixture().data, {});
  static const bool opened = [] {
    (*c.repositories->lock())->try_emplace(fixture().repo, commands::OpenRepository{});
    return true;
  }();
  (void)opened;
  return c;
}

// The three commands of one page, as the command runs them.
void page_direct(std::uint64_t skip) {
  const Fixture& f = fixture();
  auto worktrees = run_git(f.repo, {"worktree", "list", "--porcelain", "-z"});
  auto stashes =
      run_git(f.repo, {"stash", "list", "-z", "--no-show-signature", "--format=%gd%x00%H%x00%P%x00%at%x00%s"});
  auto log = run_git(f.repo, {"log", "--branches", "--remotes", "--tags", "--date-order", "--no-show-signature",
                                 "--decorate=full", "-z",
                                 "--format=%H%x00%P%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%D%x00%s", "-n",
                                 std::to_string(page_size + 1), "--skip", std::to_string(skip), f.main_head,
                                 f.worktree_head, f.stash_base, "--"});
  benchmark::DoNotOptimize(worktrees);
  benchmark::DoNotOptimize(stashes);
  benchmark::DoNotOptimize(log);
}

void page_command(benchmark::State& state, std::uint64_t skip) {
  auto page = rt().block_on(commands::get_commits(core(), fixture().repo.string(), skip, page_size));
  if (!page) {
    state.SkipWithError(page.error().c_str());
  } else if (page->commits.size() != std::size_t(page_size)) {
    state.SkipWithError("short page");
  }
  benchmark::DoNotOptimize(page);
}

void BM_HistoryFirstPagePaired(benchmark::State& state) {
  paired(state, [] { page_direct(0); }, [&] { page_command(state, 0); }, "command_ms");
}

void BM_HistoryMiddlePagePaired(benchmark::State& state) {
  paired(state, [] { page_direct(25'000); }, [&] { page_command(state, 25'000); }, "command_ms");
}

BENCHMARK(BM_HistoryFirstPagePaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryMiddlePagePaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
