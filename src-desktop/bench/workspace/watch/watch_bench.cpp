// How soon a burst of changes reaches the front end: 10,000 files changed in 100 folders of a
// repository, from the last write to the last "repo:changed", less the quiet time the debouncer
// waits on purpose. Side by side with the least any watcher must do for the same burst: a bare
// inotify reader of the same folders that reads every event of it, then one direct
// `git check-ignore -z --stdin` of the 10,000 paths.
//
//   bench_workspace --benchmark_filter=Burst      (medians of both, the median ratio, and the
//                                                  margin left to the goal of 1.5 times the bare
//                                                  form plus one tick)

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "os/fd.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "workspace/watch/watcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int folder_count = 100;
constexpr int files_per_folder = 100;
constexpr int file_count = folder_count * files_per_folder;
const workspace::watch::WatchTimings timings{};

void git(const fs::path& dir, std::vector<std::string> args) {
  os::Command command("git");
  command.args(args).current_dir(dir);
  auto run = os::run_blocking(std::move(command));
  if (!run || !run->status.success()) throw std::runtime_error("git " + args.front() + " failed");
}

void write_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("short write");
  ::close(fd);
}

fs::path file_path(const fs::path& repo, int i) {
  return repo / ("d" + std::to_string(i / files_per_folder)) / ("f" + std::to_string(i % files_per_folder) + ".txt");
}

// Changes every file; answers when the last write ended.
Clock::time_point burst(const fs::path& repo, int round) {
  const std::string text = "round " + std::to_string(round) + "\n";
  for (int i = 0; i < file_count; ++i) write_file(file_path(repo, i), text);
  return Clock::now();
}

struct Fixture {
  fs::path root;
  fs::path repo;

  Fixture() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    std::string pattern = (fs::temp_directory_path() / "vantrel-watch-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = fs::canonical(pattern);
    repo = root / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    write_file(repo / ".gitignore", "*.log\nbuild/\n");
    for (int d = 0; d < folder_count; ++d) fs::create_directories(repo / ("d" + std::to_string(d)));
    burst(repo, 0);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "files"});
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

// ---- The bare form ----

// Reads the events of the repository's folders until every file has been closed after writing;
// answers when the last of them was read.
class BareReader {
 public:
  explicit BareReader(const fs::path& repo) : fd_(::inotify_init1(IN_CLOEXEC)) {
    const std::uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
    folders_[::inotify_add_watch(fd_.get(), repo.c_str(), mask)] = repo;
    for (int d = 0; d < folder_count; ++d) {
      const fs::path folder = repo / ("d" + std::to_string(d));
      folders_[::inotify_add_watch(fd_.get(), folder.c_str(), mask)] = folder;
    }
    thread_ = std::thread([this] { read(); });
  }
  ~BareReader() {
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point finished() {
    thread_.join();
    return finished_;
  }
  std::vector<std::string> paths() const { return {written_.begin(), written_.end()}; }

 private:
  void read() {
    alignas(inotify_event) char buffer[256 * 1024];
    while (written_.size() < static_cast<std::size_t>(file_count)) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_CLOSE_WRITE) && event->len > 0) {
          const fs::path path = folders_[event->wd] / event->name;
          written_.insert(path.lexically_relative(fixture().repo).string());
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    finished_ = Clock::now();
  }

  os::Fd fd_;
  std::unordered_map<int, fs::path> folders_;
  std::set<std::string> written_;
  std::thread thread_;
  Clock::time_point finished_;
};

double bare_ms(int round) {
  BareReader reader(fixture().repo);
  const auto written = burst(fixture().repo, round);
  reader.finished();
  std::string input;
  for (const auto& path : reader.paths()) {
    input += path;
    input.push_back('\0');
  }
  os::Command check("git");
  check.args({"check-ignore", "-z", "--stdin"}).current_dir(fixture().repo);
  os::RunLimits limits;
  limits.input = std::move(input);
  auto run = os::run_blocking(std::move(check), std::move(limits));
  if (!run || run->status.code() != 1) throw std::runtime_error("check-ignore failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - written).count();
}

// ---- The watcher ----

// The application's bridge output read on a thread of its own; remembers when each
// "repo:changed" arrived.
class Events {
 public:
  Events() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_end_ = os::Fd(out[0]);
    write_end_ = os::Fd(out[1]);
    thread_ = std::thread([this] { read(); });
  }
  ~Events() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  os::Fd output() { return std::move(write_end_); }

  // The time of the last event once none has come for `silence`.
  std::optional<Clock::time_point> last_after(Clock::time_point since, Clock::duration silence) {
    for (;;) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard lock(mutex_);
      const auto last = times_.empty() ? since : times_.back();
      if (Clock::now() - std::max(last, since) < silence) continue;
      if (times_.empty() || times_.back() < since) return std::nullopt;
      return times_.back();
    }
  }

  // How many events arrived after `since`.
  std::size_t count_after(Clock::time_point since) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(times_.begin(), times_.end(), [&](auto t) { return t > since; }));
  }

 private:
  void read() {
    std::string buffer;
    char chunk[4096];
    while (!stop_) {
      pollfd p{read_end_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(read_end_.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      const auto now = Clock::now();
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        if (buffer.compare(0, 22, R"({"event":"repo:changed)") == 0) {
          std::lock_guard lock(mutex_);
          times_.push_back(now);
        }
        buffer.erase(0, nl + 1);
      }
    }
  }

  os::Fd read_end_;
  os::Fd write_end_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

struct Application {
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
  Events events;
  std::optional<shell::App> app;

  Application() {
    shell::Context context;
    context.identifier = "dev.vantrel.watch-bench";
    context.folders = os::Folders{fixture().root / "data", fixture().root / "config", fixture().root / "logs"};
    auto built = shell::Builder()
                     .bridge(os::Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), events.output())
                     .runtime(runtime)
                     .display(std::nullopt)
                     .build(std::move(context));
    if (!built) throw std::runtime_error(built.error().message());
    app.emplace(std::move(*built));
  }
};

Application& application() {
  static Application a;
  return a;
}

// The events of the watcher's last burst.
std::size_t events_of_burst = 0;

double watcher_ms(int round) {
  const fs::path repo = fixture().repo;
  auto watcher = workspace::watch::RepositoryWatcher::start(*application().app, repo, repo / ".git", repo / ".git");
  if (!watcher) throw std::runtime_error(watcher.error().message());
  const auto written = burst(repo, round);
  const auto last = application().events.last_after(written, 1500ms);
  if (!last) throw std::runtime_error("no repo:changed");
  events_of_burst = application().events.count_after(written);
  return std::chrono::duration<double, std::milli>(*last - written - timings.quiet).count();
}

void BM_BurstOf10000FilesPaired(benchmark::State& state) {
  int round = 1;
  bare_ms(round++);
  watcher_ms(round++);
  std::vector<double> bare;
  std::vector<double> watcher;
  std::vector<double> ratios;
  std::vector<double> events;
  bool bare_first = true;
  for (auto _ : state) {
    double b = 0;
    double w = 0;
    if (bare_first) {
      b = bare_ms(round++);
      w = watcher_ms(round++);
    } else {
      w = watcher_ms(round++);
      b = bare_ms(round++);
    }
    bare_first = !bare_first;
    bare.push_back(b);
    watcher.push_back(w);
    ratios.push_back(w / b);
    events.push_back(static_cast<double>(events_of_burst));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double tick = std::chrono::duration<double, std::milli>(timings.tick).count();
  state.counters["bare_ms"] = median(bare);
  state.counters["watcher_ms"] = median(watcher);
  state.counters["ratio"] = median(ratios);
  // "repo:changed" events of one burst: one per batch the debouncer released.
  state.counters["events"] = median(events);
  // Positive while the watcher stays within 1.5 times the bare form plus one tick.
  state.counters["goal_margin_ms"] = 1.5 * median(bare) + tick - median(watcher);
}

BENCHMARK(BM_BurstOf10000FilesPaired)->Iterations(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
