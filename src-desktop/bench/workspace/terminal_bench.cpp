// How fast a terminal's output reaches its reader: `yes | head -c 100M` in a terminal session, read
// through the registry's read (the body of read_terminal, 32 KiB answers in Base64) along
// "nextOffset" until the session has ended and every byte is read, against 64 KiB blocking reads of
// the master of a bare pseudo-terminal running the same command. The pseudo-terminal turns each
// "\n" into "\r\n", so both move 150 MiB.
//
//   bench_workspace --benchmark_filter=TerminalOutput   (medians, the median ratio session/raw, and
//                                                        the answers and truncated answers of the reads)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "os/process.hpp"
#include "os/pty.hpp"
#include "workspace/terminal/terminals.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* script = "yes | head -c 100M";
constexpr std::uint64_t expected_bytes = 100ULL * 1024 * 1024 * 3 / 2;

struct SessionRead {
  std::uint64_t bytes = 0;
  int answers = 0;
  int truncated = 0;
};

SessionRead read_session(const workspace::terminal::Terminals& terminals, const fs::path& folder) {
  auto started = terminals.start_command(folder, "/bin/sh", {"/bin/sh", {"-c", script}, {}}, 80, 24, nullptr);
  if (!started) throw std::runtime_error(started.error());
  SessionRead out;
  std::uint64_t after = 0;
  for (;;) {
    auto read = terminals.read(folder, started->id, after);
    if (!read || !*read) throw std::runtime_error("the session is gone");
    const model::TerminalOutput& answer = **read;
    ++out.answers;
    if (answer.truncated) ++out.truncated;
    after = answer.next_offset;
    if (answer.bytes.empty()) {
      if (answer.terminal.exited) break;
      std::this_thread::sleep_for(200us);  // caught up: the producer sets the pace
    }
  }
  out.bytes = after;
  if (!terminals.close_terminal(folder, started->id)) throw std::runtime_error("the session did not close");
  return out;
}

std::uint64_t read_raw(const fs::path& folder) {
  auto pty = os::open_pty({.rows = 24, .cols = 80});
  if (!pty) throw std::runtime_error("no pseudo-terminal");
  const int master = pty->master.get();
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) & ~O_NONBLOCK);
  auto child =
      os::Command("/bin/sh").args({"-c", script}).current_dir(folder).controlling_terminal(pty->slave_path).spawn();
  if (!child) throw std::runtime_error(child.error().message());
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child and its pipeline are gone
  }
  while (true) {
    auto status = child->try_wait();
    if (!status || *status) break;
    std::this_thread::sleep_for(1ms);
  }
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_TerminalOutputPaired(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path();
  workspace::terminal::Terminals terminals;
  std::vector<double> raw_ms;
  std::vector<double> session_ms;
  std::vector<double> ratios;
  int answers = 0;
  int truncated = 0;
  auto time = [](auto&& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  bool raw_first = true;
  for (auto _ : state) {
    double raw = 0;
    double session = 0;
    SessionRead read;
    std::uint64_t raw_bytes = 0;
    auto run_raw = [&] { raw_bytes = read_raw(folder); };
    auto run_session = [&] { read = read_session(terminals, folder); };
    if (raw_first) {
      raw = time(run_raw);
      session = time(run_session);
    } else {
      session = time(run_session);
      raw = time(run_raw);
    }
    raw_first = !raw_first;
    if (raw_bytes != expected_bytes || read.bytes != expected_bytes) {
      state.SkipWithError("a run did not move every byte");
      break;
    }
    raw_ms.push_back(raw);
    session_ms.push_back(session);
    ratios.push_back(session / raw);
    answers += read.answers;
    truncated += read.truncated;
  }
  state.counters["raw_ms"] = median(raw_ms);
  state.counters["session_ms"] = median(session_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["answers"] = answers;
  state.counters["truncated"] = truncated;
}

BENCHMARK(BM_TerminalOutputPaired)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
