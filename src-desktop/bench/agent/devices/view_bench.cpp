// A device view against a bare loopback reader of the same stream, side by side in one run: the fake
// stream helper (tests/support/fake_devices, under Node.js) sends 30 pictures a second of 150 KiB for
// 10 seconds, and this process's CPU time is measured (a) while a device view reads it (the
// Motion-JPEG decoding, the newest picture kept and published at most eight times a second as
// Base64, the view read ten times a second) and (b) while a plain socket reads the same stream and
// drops it. Counters: the CPU milliseconds of each, for the whole process and for the thread that
// reads the stream alone (the views' streaming thread; the bare reader's own), and the pictures the
// view published a second.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <string>
#include <thread>

#include "agent/devices/loopback.hpp"
#include "agent/devices/previews.hpp"
#include "agent/model/browser.hpp"
#include "os/process.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_devices.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto duration = 10s;

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The CPU time of one thread of this process, by its id (the kernel's per-thread CPU clock).
double thread_cpu_ms(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6U);
  timespec at{};
  if (::clock_gettime(clock, &at) != 0) return 0;
  return static_cast<double>(at.tv_sec) * 1000.0 + static_cast<double>(at.tv_nsec) / 1e6;
}

// The id of this process's thread of that name, or 0.
pid_t thread_named(std::string_view name) {
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

double this_thread_cpu_ms() {
  timespec at{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) * 1000.0 + static_cast<double>(at.tv_nsec) / 1e6;
}

// The fake stream helper on a free port, with its own copy of the package and its settings.
class Helper {
 public:
  Helper() {
    const fs::path package = dir_ / "expo-device-hub";
    fs::copy(test_support::fake_devices_dir() / "packages" / "expo-device-hub", package, fs::copy_options::recursive);
    os_test::write_text(package / "fake-helper.json", R"({"fps": 30, "bytes": 153600})");
    port_ = *agent::devices::free_loopback_port();
    os::Command command("node");
    command.args({(package / "vendor/serve-sim/dist/serve-sim.js").string(), "BENCH", "--port", std::to_string(port_)});
    command.env("SERVE_SIM_STATE_DIR", dir_.path().string()).kill_on_drop();
    child_.emplace(*command.spawn());
    while (!fs::exists(dir_ / "server-BENCH.json")) std::this_thread::sleep_for(20ms);
  }
  std::uint16_t port() const { return port_; }

 private:
  os_test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<os::Child> child_;
};

void BM_DeviceView(benchmark::State& state) {
  Helper helper;
  os_test::TempDir data;
  runtime::Runtime runtime;
  const agent::devices::DevicePreviews previews(data.path(), runtime);
  for (auto _ : state) {
    const double before = cpu_ms();
    const auto view = previews.open_stream("bench", helper.port(), "/stream.mjpeg");
    if (!view) {
      state.SkipWithError("no view");
      return;
    }
    std::this_thread::sleep_for(50ms);
    const pid_t streamer = thread_named("vantrel-devview");
    const double stream_before = thread_cpu_ms(streamer);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      const auto frame = previews.read("bench", *view, last);
      if (frame) {
        if (first == 0) first = frame->sequence;
        last = frame->sequence;
      }
    }
    const double stream_cpu = thread_cpu_ms(streamer) - stream_before;
    previews.close("bench", *view);
    state.counters["cpu_ms"] = cpu_ms() - before;
    state.counters["stream_cpu_ms"] = streamer != 0 ? stream_cpu : -1;
    state.counters["published_per_s"] = static_cast<double>(last - first) / 10.0;
  }
}

void BM_BareReader(benchmark::State& state) {
  Helper helper;
  for (auto _ : state) {
    const double before = cpu_ms();
    const double thread_before = this_thread_cpu_ms();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(helper.port());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("no connection");
      return;
    }
    const std::string request = "GET /stream.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    timeval wait{.tv_sec = 0, .tv_usec = 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) total += static_cast<std::size_t>(n);
    }
    state.counters["stream_cpu_ms"] = this_thread_cpu_ms() - thread_before;
    ::close(fd);
    state.counters["cpu_ms"] = cpu_ms() - before;
    state.counters["mib_read"] = static_cast<double>(total) / (1024.0 * 1024.0);
  }
}

BENCHMARK(BM_DeviceView)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareReader)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
