#pragma once

// What the git benchmarks share: git started directly as the baseline they are measured against,
// the repository of 10,000 files with 500 of them modified, and the paired timing that alternates
// the baseline with the measured form.
//
// Git sees only what these programs set (no user or system configuration, the git layer's own
// environment), so that the baseline and the measured form run the same git with the same settings.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace bench_support {

namespace fs = std::filesystem;

// The environment every git of a benchmark runs with, the application's included (it inherits it).
inline void use_git_environment() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
  ::setenv("GIT_OPTIONAL_LOCKS", "0", 1);
  ::setenv("LC_ALL", "C", 1);
}

// Starts git with the layer's command line prefix in `dir`, optionally feeding `input` on its
// standard input, reads its standard output to the end and waits. A git that fails throws: a
// baseline that failed would be measured as fast.
inline std::string run_git(const fs::path& dir, const std::vector<std::string>& args,
                           const std::string* input = nullptr) {
  std::vector<std::string> argv_text{"git", "-c", "core.quotepath=false"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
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
  if (input) {
    ::close(in[0]);
    std::size_t written = 0;
    while (rc == 0 && written < input->size()) {
      const ssize_t n = ::write(in[1], input->data() + written, input->size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  }
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn");
  }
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("git " + args.front() + " failed");
  return bytes;
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A new folder below the system's temporary folder, named after `prefix`.
inline fs::path make_temp_root(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// A repository of 10,000 committed files of 20 lines in 100 folders, 500 of them (every 20th) with
// one line appended, and fresh stat data in its index so that every timed status does the same work.
// Its branch "main" has no upstream. Everything lives below `root`, removed at the end.
struct ChangedFilesRepo {
  static constexpr int file_count = 10'000;
  static constexpr int modified_count = 500;

  fs::path root;
  fs::path repo;

  explicit ChangedFilesRepo(std::string_view prefix) {
    use_git_environment();
    root = make_temp_root(prefix);
    repo = root / "repo";
    fs::create_directories(repo);
    run_git(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < file_count; ++i) {
      const fs::path file = path_of(i);
      fs::create_directories(file.parent_path());
      std::ofstream out(file);
      for (int line = 0; line < 20; ++line) out << "line " << line << " of file " << i << "\n";
    }
    run_git(repo, {"add", "-A"});
    run_git(repo, {"commit", "-q", "-m", "generated"});
    for (int k = 0; k < modified_count; ++k) {
      std::ofstream out(path_of(k * (file_count / modified_count)), std::ios::app);
      out << "a changed line\n";
    }
    run_git(repo, {"-c", "core.untrackedCache=false", "update-index", "-q", "--refresh"});
  }
  ~ChangedFilesRepo() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  ChangedFilesRepo(const ChangedFilesRepo&) = delete;
  ChangedFilesRepo& operator=(const ChangedFilesRepo&) = delete;

  fs::path path_of(int i) const {
    return repo / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
  }
};

// The machine's other work drifts more than the measured form costs, so the paired runs warm both
// forms up, then alternate them iteration by iteration and report the medians ("direct_ms" and
// `measured_counter`) and the median of the per-pair ratios measured/direct ("ratio").
template <class Direct, class Measured>
void paired(benchmark::State& state, Direct direct, Measured measured, const char* measured_counter) {
  for (int i = 0; i < 3; ++i) {
    direct();
    measured();
  }
  std::vector<double> direct_ms;
  std::vector<double> measured_ms;
  std::vector<double> ratios;
  auto time = [](auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  bool direct_first = true;
  for (auto _ : state) {
    double d = 0;
    double m = 0;
    if (direct_first) {
      d = time(direct);
      m = time(measured);
    } else {
      m = time(measured);
      d = time(direct);
    }
    direct_first = !direct_first;
    direct_ms.push_back(d);
    measured_ms.push_back(m);
    ratios.push_back(m / d);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["direct_ms"] = median(direct_ms);
  state.counters[measured_counter] = median(measured_ms);
  state.counters["ratio"] = median(ratios);
}

}  // namespace bench_support
