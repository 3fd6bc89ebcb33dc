// The cost of one page of 100 commits of a 50,000-commit history, at its start and in its middle:
// the command's body against its three git commands started directly one after another (the
// worktree list, the stash list, then the log with the same revisions), side by side.
//
//   bench_commands --benchmark_filter=History      (medians and the median ratio command/direct)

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

#include "commands/core.hpp"
#include "commands/repository/history.hpp"
#include "runtime/runtime.hpp"

// Passed to posix_spawnp so each git child inherits the variables the fixture sets with setenv,
// such as the empty global config and the fixed identity.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The history has 50,000 commits, so the page at skip 25,000 lies in its middle.
constexpr int commit_count = 50'000;
// A page is 100 commits; the direct log asks for one more, 101, and the command's page must hold
// exactly 100 or the run is skipped.
constexpr int page_size = 100;

// Starts git with the layer's command line prefix, optionally feeding standard input, reads its
// standard output to the end and waits.
std::string run_direct(const fs::path& dir, const std::vector<std::string>& args, const std::string* input = nullptr) {
  // Every direct git call begins with this prefix; core.quotepath=false makes git print non-ASCII
  // paths as they are instead of quoted.
  std::vector<std::string> argv_text{"git", "-c", "core.quotepath=false"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Both pipes are close-on-exec so the parent's ends never leak into the child; the dup2 actions
  // give the child plain copies on descriptors 0 and 1.
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Without input, standard input is /dev/null, so git can never wait on a terminal; standard
  // error is discarded either way.
  if (input)
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The whole input is written before any output is read; closing in[1] afterwards gives git end
  // of file on its standard input.
  if (input) {
    ::close(in[0]);
    std::size_t written = 0;
    while (written < input->size()) {
      const ssize_t n = ::write(in[1], input->data() + written, input->size() - written);
      // A failed or zero-length write stops feeding; the rest of the input is dropped and git
      // still gets end of file.
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  }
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
  // A signal or any nonzero exit throws with the subcommand's name, e.g. "git fast-import failed";
  // args must not be empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("git " + args.front() + " failed");
  return bytes;
}

// Strips trailing newlines and spaces, e.g. "abc\n" becomes "abc", so rev-parse output can be
// passed back as a revision.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct Fixture {
  fs::path root;
  fs::path repo;
  fs::path data;
  // The tip of main, the linked worktree's detached HEAD (main~10) and the stash's first parent;
  // page_direct passes these three as the log's revisions.
  std::string main_head;
  std::string worktree_head;
  std::string stash_base;

  // The variables are set process-wide before any git runs, so every later child, direct or from
  // the command, sees the same isolated configuration.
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

    // mkdtemp replaces the trailing XXXXXX in place, which is why it is given the string's own
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "vantrel-history-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    repo = root / "repo";
    data = root / "data";
    fs::create_directories(repo);
    fs::create_directories(data);
    // The branch is named main so the import stream's refs/heads/main is the checked-out branch.
    run_direct(repo, {"init", "-q", "-b", "main"});

    // A linear history with one small file changed by each commit, a tag every 1000 commits.
    std::string stream;
    // Commit i gets mark :i, time 1,500,000,000 + 60·i and writes file(i % 100).txt, e.g. commit
    // 250 changes file50.txt; every 1000th commit gets a tag, v1 to v50.
    for (int i = 1; i <= commit_count; ++i) {
      const std::string message = "change " + std::to_string(i) + "\n";
      const std::string content = "version " + std::to_string(i) + "\n";
      const std::string when = std::to_string(1'500'000'000 + i * 60) + " +0000";
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
      stream += "author Ann <ann@example.com> " + when + "\ncommitter Bob <bob@example.com> " + when + "\n";
      stream += "data " + std::to_string(message.size()) + "\n" + message;
      // Only the first commit lacks a parent, so the history stays linear.
      if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
      stream += "M 100644 inline file" + std::to_string(i % 100) + ".txt\ndata " + std::to_string(content.size()) +
                "\n" + content + "\n";
      if (i % 1000 == 0) stream += "reset refs/tags/v" + std::to_string(i / 1000) + "\nfrom :" + std::to_string(i) + "\n\n";
    }
    run_direct(repo, {"fast-import", "--quiet"}, &stream);
    // fast-import writes only objects and refs, so the index and working files are filled from
    // main here.
    run_direct(repo, {"reset", "-q", "--hard", "main"});
    // Packs the 50,000 imported commits so the log reads a packed repository.
    run_direct(repo, {"gc", "-q"});
    // A detached worktree and a stash, so that both lists have something to give.
    run_direct(repo, {"worktree", "add", "-q", "--detach", (root / "linked").string(), "main~10"});
    // file1.txt is tracked (commit 1 wrote it), so this change gives stash push something to save.
    std::ofstream(repo / "file1.txt") << "stashed\n";
    run_direct(repo, {"stash", "push", "-q"});
    main_head = trimmed(run_direct(repo, {"rev-parse", "main"}));
    worktree_head = trimmed(run_direct(repo, {"rev-parse", "main~10"}));
    stash_base = trimmed(run_direct(repo, {"rev-parse", "stash@{0}^1"}));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Function-local static: the repository is built on the first call and once per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

runtime::Runtime& rt() {
  static runtime::Runtime r;
  return r;
}

commands::Core& core() {
  static commands::Core c(fixture().data, {});
  // Registers the fixture repository with the core exactly once, guarded by the static, so
  // get_commits finds it open.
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
  // Run one after another, in the order the command runs them.
  auto worktrees = run_direct(f.repo, {"worktree", "list", "--porcelain", "-z"});
  auto stashes =
      run_direct(f.repo, {"stash", "list", "-z", "--no-show-signature", "--format=%gd%x00%H%x00%P%x00%at%x00%s"});
  auto log = run_direct(f.repo, {"log", "--branches", "--remotes", "--tags", "--date-order", "--no-show-signature",
                                 "--decorate=full", "-z",
                                 "--format=%H%x00%P%x00%an%x00%ae%x00%at%x00%cn%x00%ce%x00%ct%x00%D%x00%s", "-n",
                                 std::to_string(page_size + 1), "--skip", std::to_string(skip), f.main_head,
                                 f.worktree_head, f.stash_base, "--"});
  benchmark::DoNotOptimize(worktrees);
  benchmark::DoNotOptimize(stashes);
  benchmark::DoNotOptimize(log);
}

void page_command(benchmark::State& state, std::uint64_t skip) {
  // block_on drives the command to completion on the runtime; an error or a page short of 100
  // commits marks the run as skipped.
  auto page = rt().block_on(commands::repository::get_commits(core(), fixture().repo, skip, page_size));
  if (!page) {
    state.SkipWithError(page.error().c_str());
  } else if (page->commits.size() != std::size_t(page_size)) {
    state.SkipWithError("short page");
  }
  benchmark::DoNotOptimize(page);
}

// The machine's other work drifts more than the command costs, so the paired runs alternate the two
// forms iteration by iteration and report the medians and the median of the per-pair ratios.
template <class Direct, class Command>
void paired(benchmark::State& state, Direct direct, Command command) {
  // Three untimed rounds of both forms warm the caches before measuring.
  for (int i = 0; i < 3; ++i) {
    direct();
    command();
  }
  std::vector<double> direct_ms;
  std::vector<double> command_ms;
  std::vector<double> ratios;
  auto time = [](auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // Alternating which form goes first keeps either from always running on the other's warmed
  // caches.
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
    // Per-pair ratio, e.g. command 12 ms against direct 10 ms gives 1.2.
    ratios.push_back(c / d);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the upper middle for an even count: of 40 values, v[20], the 21st smallest; an empty
    // vector gives 0.
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_ms"] = median(direct_ms);
  state.counters["command_ms"] = median(command_ms);
  state.counters["ratio"] = median(ratios);
}

void BM_HistoryFirstPagePaired(benchmark::State& state) {
  paired(state, [] { page_direct(0); }, [&] { page_command(state, 0); });
}

void BM_HistoryMiddlePagePaired(benchmark::State& state) {
  paired(state, [] { page_direct(25'000); }, [&] { page_command(state, 25'000); });
}

// Forty fixed iterations in real time, since most of the work happens in child processes and not
// on this thread's CPU.
BENCHMARK(BM_HistoryFirstPagePaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistoryMiddlePagePaired)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
