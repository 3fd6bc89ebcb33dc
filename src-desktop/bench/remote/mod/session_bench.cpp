// The remote server of the real binary, side by side with what it is measured against, in one run:
// - RoundTrip: one command as a signed-in browser's socket carries it (the call frame written to its
//   answer read) against the same command on the application's bridge (the request line written to
//   its answer line read), on the same running application: `repository_folder_exists`, and
//   `get_status` of a repository of 1,000 files with 50 modified. The two forms alternate call by
//   call; the counters are the medians ("bridge_ms", "socket_ms") and the median of the per-pair
//   ratios socket/bridge ("ratio").
// - Load: 200 browsers on one session, at most 32 connected at a time (the server's socket bound),
//   each with one call in flight, 10,000 `remote_probe` calls in all, against the same load on the
//   tests' WebSocket echo server. Each iteration runs both, alternating which goes first; the
//   counters are the medians of the messages per second and of the 99th percentile of the call
//   times, and "rate_ratio" = remote/echo of the median rates.
//
//   bench_remote_routes --benchmark_filter=RoundTrip|Load
//
// VANTREL_BENCH_APP names another build of the binary to drive (an earlier one, to compare before
// and after in one run).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "../../support/bridge.hpp"
#include "../../support/git_repos.hpp"
#include "support/raw_web_client.hpp"
#include "support/ws_client.hpp"
#include "support/ws_echo.hpp"

#ifndef VANTREL_BINARY
#error "VANTREL_BINARY names the application binary the benchmarks drive"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::WsClient;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

const char* app_binary() {
  const char* chosen = std::getenv("VANTREL_BENCH_APP");
  return chosen != nullptr && *chosen != '\0' ? chosen : VANTREL_BINARY;
}

// The application over its bridge, at the binary chosen for the run.
class Bridge : public bench_support::Bridge {
 public:
  explicit Bridge(const fs::path& root) : bench_support::Bridge(app_binary(), root) {}
};

bool succeeded(std::string_view line) { return bench_support::Bridge::succeeded(line); }

// A browser's socket as the round trips use it: blocking calls on the benchmark's own thread, as
// the bridge's pipe is read, so that both forms pay for their server side only (the tests' client
// hands every frame between threads).
class BlockingSocket {
 public:
  BlockingSocket(std::uint16_t port, const std::string& host, const std::string& origin, const std::string& cookie,
                 bool ready = true)
      : stream_(context_) {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    stream_.next_layer().connect(endpoint);
    stream_.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
    stream_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      request.set("Origin", origin);
      request.set("Cookie", cookie);
    }));
    stream_.handshake(host, "/api/ws");
    stream_.text(true);
    if (ready) (void)read();  // the ready message
  }
  std::string call(const std::string& frame) {
    stream_.write(boost::asio::buffer(frame));
    return read();
  }

 private:
  std::string read() {
    buffer_.clear();
    stream_.read(buffer_);
    return boost::beast::buffers_to_string(buffer_.data());
  }
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
};

// A repository of 1,000 committed files, 50 of them modified since.
struct SmallRepo {
  fs::path root;
  fs::path repo;
  SmallRepo() {
    bench_support::use_git_environment();
    root = bench_support::make_temp_root("vantrel-remote-bench");
    repo = root / "repo";
    fs::create_directories(repo);
    bench_support::run_git(repo, {"init", "-q", "-b", "main"});
    for (int i = 0; i < 1000; ++i) {
      const fs::path file = path_of(i);
      fs::create_directories(file.parent_path());
      std::ofstream out(file);
      for (int line = 0; line < 20; ++line) out << "line " << line << " of file " << i << "\n";
    }
    bench_support::run_git(repo, {"add", "-A"});
    bench_support::run_git(repo, {"commit", "-q", "-m", "generated"});
    for (int k = 0; k < 50; ++k) std::ofstream(path_of(k * 20), std::ios::app) << "a changed line\n";
    bench_support::run_git(repo, {"-c", "core.untrackedCache=false", "update-index", "-q", "--refresh"});
  }
  ~SmallRepo() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path path_of(int i) const {
    return repo / ("dir" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt");
  }
};

// The running application with remote access started on a free loopback port and one signed-in
// session.
struct Served {
  SmallRepo files;
  Bridge app{files.root / "app"};
  std::uint16_t port = 0;
  std::string host;
  std::string origin;
  std::string cookie;
  std::string path_args;

  Served() {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 60000);
    std::string token;
    for (int attempt = 0; attempt < 50 && token.empty(); ++attempt) {
      port = static_cast<std::uint16_t>(ports(random));
      host = "127.0.0.1:" + std::to_string(port);
      origin = "http://" + host;
      boost::json::object config{{"host", "127.0.0.1"}, {"port", port}, {"origins", boost::json::array{origin}}};
      const std::string line =
          app.call("start_remote_access", boost::json::serialize(boost::json::object{{"config", config}}));
      if (!succeeded(line)) continue;
      token = std::string(boost::json::parse(line).at("ok").at("token").as_string());
    }
    if (token.empty()) die("remote access did not start");
    auto signed_in = test_support::sign_in(port, host, origin, token);
    if (!signed_in) die("no sign-in");
    cookie = *signed_in;
    path_args = boost::json::serialize(boost::json::object{{"path", files.repo.string()}});
    const std::string opened = app.call("open_repository", path_args);
    if (!succeeded(opened)) die("open_repository: " + opened);
  }

};

Served& served() {
  static Served instance;
  return instance;
}

std::string call_frame(std::uint64_t id, std::string_view command, const std::string& args_json) {
  return "{\"id\":" + std::to_string(id) + ",\"command\":\"" + std::string(command) + "\",\"args\":" + args_json +
         "}";
}

// One call on the socket, its answer read whole; a failed answer ends the benchmark.
void over_socket(BlockingSocket& socket, std::uint64_t& id, std::string_view command, const std::string& args_json) {
  std::string answer = socket.call(call_frame(++id, command, args_json));
  if (answer.find("\"data\":") == std::string::npos) die("socket answer: " + answer);
  benchmark::DoNotOptimize(answer);
}

void over_bridge(Bridge& app, std::string_view command, const std::string& args_json) {
  std::string line = app.call(command, args_json);
  if (!succeeded(line)) die("bridge answer: " + line);
  benchmark::DoNotOptimize(line);
}

void round_trip(benchmark::State& state, std::string_view command) {
  Served& s = served();
  BlockingSocket socket(s.port, s.host, s.origin, s.cookie);
  std::uint64_t id = 0;
  bench_support::paired(
      state, [&] { over_bridge(s.app, command, s.path_args); },
      [&] { over_socket(socket, id, command, s.path_args); }, "socket_ms");
  state.counters["bridge_ms"] = state.counters["direct_ms"];
  state.counters.erase("direct_ms");
}

void BM_RoundTripFolderExists(benchmark::State& state) { round_trip(state, "repository_folder_exists"); }
void BM_RoundTripStatus(benchmark::State& state) { round_trip(state, "get_status"); }

// Where a routed call's time goes: `remote_probe` (answered by the routing itself) on the socket
// against the same frame on the echo server, the transport alone.
void BM_RoundTripProbeVsEcho(benchmark::State& state) {
  Served& s = served();
  test_support::WsEcho echo;
  BlockingSocket socket(s.port, s.host, s.origin, s.cookie);
  BlockingSocket echoed(echo.port(), "127.0.0.1:" + std::to_string(echo.port()), s.origin, s.cookie,
                        /*ready=*/false);
  std::uint64_t id = 0;
  bench_support::paired(
      state, [&] { benchmark::DoNotOptimize(echoed.call(call_frame(++id, "remote_probe", "null"))); },
      [&] { over_socket(socket, id, "remote_probe", "null"); }, "socket_ms");
  state.counters["echo_ms"] = state.counters["direct_ms"];
  state.counters.erase("direct_ms");
}

BENCHMARK(BM_RoundTripProbeVsEcho)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripFolderExists)->Iterations(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripStatus)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Many browsers ----------------------------------------------------------------------------------

constexpr int browsers = 200;
constexpr int connected = 32;
constexpr int calls_per_browser = 10'000 / browsers;

struct LoadResult {
  double per_second = 0;
  double p99_ms = 0;
  int refused_openings = 0;  // openings answered 429 while a permit was still on its way back
};

// 200 browsers, 32 at a time, each opening its socket, making its calls one after the other and
// closing; `open` gives a connected socket or a refused one.
template <class Open>
LoadResult run_load(Open open, bool expect_ready) {
  std::atomic<int> next_browser{0};
  std::atomic<int> refused{0};
  std::mutex mutex;
  std::vector<double> times;
  times.reserve(browsers * calls_per_browser);
  const auto began = Clock::now();
  std::vector<std::thread> slots;
  for (int slot = 0; slot < connected; ++slot) {
    slots.emplace_back([&] {
      std::vector<double> mine;
      for (int browser = next_browser++; browser < browsers; browser = next_browser++) {
        std::unique_ptr<WsClient> client = open();
        while (client->status() == 429) {
          ++refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          client = open();
        }
        if (!client->open()) die("a browser's socket did not open");
        if (expect_ready && !client->next_text()) die("no ready message");
        for (int call = 1; call <= calls_per_browser; ++call) {
          const std::string frame = call_frame(static_cast<std::uint64_t>(call), "remote_probe", "null");
          const auto sent = Clock::now();
          if (!client->send_text(frame)) die("a send failed");
          auto answer = client->next_text();
          if (!answer) die("a call went unanswered");
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        client->close();
      }
      std::lock_guard lock(mutex);
      times.insert(times.end(), mine.begin(), mine.end());
    });
  }
  for (auto& slot : slots) slot.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::sort(times.begin(), times.end());
  LoadResult result;
  result.per_second = static_cast<double>(times.size()) / seconds;
  result.p99_ms = times[times.size() * 99 / 100];
  result.refused_openings = refused;
  return result;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_Load(benchmark::State& state) {
  Served& s = served();
  test_support::WsEcho echo({.threads = 2});
  auto remote = [&] { return run_load([&] { return std::make_unique<WsClient>(s.port, test_support::remote_socket(s.host, s.origin, s.cookie)); }, true); };
  auto echoed = [&] {
    return run_load([&] { return std::make_unique<WsClient>(echo.port(), test_support::WsUpgrade{.origin = s.origin}); },
                    false);
  };
  (void)remote();
  (void)echoed();
  std::vector<double> remote_rates;
  std::vector<double> remote_p99;
  std::vector<double> echo_rates;
  std::vector<double> echo_p99;
  double refused = 0;
  bool remote_first = true;
  for (auto _ : state) {
    LoadResult r;
    LoadResult e;
    if (remote_first) {
      r = remote();
      e = echoed();
    } else {
      e = echoed();
      r = remote();
    }
    remote_first = !remote_first;
    remote_rates.push_back(r.per_second);
    remote_p99.push_back(r.p99_ms);
    echo_rates.push_back(e.per_second);
    echo_p99.push_back(e.p99_ms);
    refused += r.refused_openings;
  }
  state.counters["remote_per_s"] = median(remote_rates);
  state.counters["echo_per_s"] = median(echo_rates);
  state.counters["rate_ratio"] = median(remote_rates) / median(echo_rates);
  state.counters["remote_p99_ms"] = median(remote_p99);
  state.counters["echo_p99_ms"] = median(echo_p99);
  state.counters["refused_openings"] = refused / static_cast<double>(remote_rates.size());
}

BENCHMARK(BM_Load)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
