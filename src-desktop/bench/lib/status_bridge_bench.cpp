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

#include "../support/git_repos.hpp"

#ifndef VANTREL_BINARY
#error "VANTREL_BINARY names the application binary the benchmark drives"
#endif

namespace {

namespace fs = std::filesystem;
using bench_support::ChangedFilesRepo;
using bench_support::paired;
using bench_support::run_git;

// The application, started headless with its own home and XDG folders below `root`, talked to over
// its JSON-lines bridge on standard input and output. Its standard error goes to /dev/null.
class Bridge {
 public:
  // Whether an answer line carries a value: `{"id":N,"ok":...}` rather than `{"id":N,"error":...}`.
  static bool succeeded(std::string_view line) {
    const auto comma = line.find(',');
    return comma != std::string_view::npos && line.substr(comma + 1).starts_with("\"ok\":");
  }

  Bridge(const fs::path& binary, const fs::path& root) {
    const fs::path home = root / "home";
    fs::create_directories(home);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("XDG_")) continue;
      env_text.emplace_back(text);
    }
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("XDG_DATA_HOME=" + (root / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env_text.push_back("XDG_STATE_HOME=" + (root / "state").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = binary.string();
    char* argv[] = {program.data(), nullptr};

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
  }

  // End of input ends the application; its remaining lines are read so that it never blocks on a
  // full pipe while it exits.
  ~Bridge() {
    ::close(input_);
    if (pid_ > 0) {
      char buffer[64 * 1024];
      while (::read(output_, buffer, sizeof buffer) > 0) {
      }
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(output_);
  }

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Writes one request and answers its answer line as written; the window lines in between are
  // passed over.
  std::string call(std::string_view cmd, const std::string& args_json) {
    const std::uint64_t id = next_id_++;
    std::string request = "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" +
                          args_json + "}\n";
    std::size_t written = 0;
    while (written < request.size()) {
      const ssize_t n = ::write(input_, request.data() + written, request.size() - written);
      if (n <= 0) throw std::runtime_error("the application stopped reading");
      written += static_cast<std::size_t>(n);
    }
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string line = read_line();
      if (line.starts_with(prefix)) return line;
    }
  }

 private:
  std::string read_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[64 * 1024];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the application's output ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::uint64_t next_id_ = 1;
};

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
