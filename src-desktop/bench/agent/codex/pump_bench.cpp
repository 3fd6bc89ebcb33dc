// One Codex turn of 100,000 text deltas over 20 messages and 10 commands, pre-rendered as the app
// server writes it and played back by `cat`:
//   ToSessionOutput  through the JSON-RPC connection and the Codex pump to SessionOutput;
//   ConnectionOnly   through the connection alone, to Incoming received on the connection's strand as
//                    a pump receives them (what the pump adds is the difference);
//   RawPipeParse     the same lines read raw from the child's pipe and parsed with Boost.JSON.
// All spawn the child and read to its end, so the ratios are the cost of the adapter's path.

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent/adapter/output.hpp"
#include "agent/codex/pump.hpp"
#include "agent/codex/state.hpp"
#include "agent/jsonrpc/connection.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int messages = 20;
constexpr int commands = 10;
constexpr int message_deltas = 4'000;  // per message: 80,000
constexpr int command_deltas = 2'000;  // per command: 20,000
constexpr int total_deltas = messages * message_deltas + commands * command_deltas;
constexpr int lines_per_turn = 2 + 2 * (messages + commands) + total_deltas;

std::string render_turn() {
  std::string out;
  const auto line = [&](std::string text) {
    out += text;
    out.push_back('\n');
  };
  const std::string words[] = {"The ", "parser ", "drops ", "the ", "last ", "line ", "when ", "input ", "ends.\n"};
  line(R"({"jsonrpc":"2.0","method":"turn/started","params":{"threadId":"th-1","turn":{"id":"turn-1","status":"inProgress","items":[]}}})");
  int n = 0;
  for (int m = 0; m < messages; ++m) {
    const std::string id = "msg-" + std::to_string(m);
    line(R"({"jsonrpc":"2.0","method":"item/started","params":{"threadId":"th-1","turnId":"turn-1","item":{"type":"agentMessage","id":")" +
         id + R"(","text":""}}})");
    std::string text;
    for (int d = 0; d < message_deltas; ++d, ++n) {
      const std::string& w = words[n % 9];
      text += w;
      line(R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"turn-1","itemId":")" +
           id + R"(","delta":")" + (w.back() == '\n' ? w.substr(0, w.size() - 1) + "\\n" : w) + R"("}})");
    }
    line(R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"th-1","turnId":"turn-1","item":{"type":"agentMessage","id":")" +
         id + R"(","text":"…"}}})");
    if (m % 2 == 1 && m / 2 < commands) {
      const std::string cmd = "cmd-" + std::to_string(m / 2);
      line(R"({"jsonrpc":"2.0","method":"item/started","params":{"threadId":"th-1","turnId":"turn-1","item":{"type":"commandExecution","id":")" +
           cmd + R"(","command":"cargo test","cwd":"/work/repo","status":"inProgress"}}})");
      for (int d = 0; d < command_deltas; ++d) {
        line(R"({"jsonrpc":"2.0","method":"item/commandExecution/outputDelta","params":{"threadId":"th-1","turnId":"turn-1","itemId":")" +
             cmd + R"(","delta":"test parse::line_)" + std::to_string(d) + R"( ... ok\n"}})");
      }
      line(R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"th-1","turnId":"turn-1","item":{"type":"commandExecution","id":")" +
           cmd + R"(","command":"cargo test","cwd":"/work/repo","status":"completed","exitCode":0,"durationMs":5120}}})");
    }
  }
  line(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"turn-1","status":"completed","items":[]}}})");
  return out;
}

const fs::path& turn_file() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "vantrel-codex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    fs::path file = fs::path(pattern) / "turn.jsonl";
    std::ofstream(file, std::ios::binary) << render_turn();
    std::atexit([] { fs::remove_all(turn_file().parent_path()); });
    return file;
  }();
  return path;
}

runtime::Runtime& bench_runtime() {
  static runtime::Runtime rt(runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 2});
  return rt;
}

boost::asio::awaitable<std::size_t> play_through_pump(boost::asio::any_io_executor executor) {
  auto spawned = agent::jsonrpc::Connection::spawn(
      executor, agent::jsonrpc::SpawnSpec{.program = "cat", .args = {turn_file().string()}, .cwd = fs::current_path()});
  if (!spawned) throw std::runtime_error(spawned.error().message());
  auto& [connection, incoming] = *spawned;
  auto state = std::make_shared<agent::codex::PumpState>("th-1", 1);
  auto [sender, receiver] = agent::adapter::make_output_queue();
  agent::codex::spawn_pump(connection->executor(), connection, state, std::move(incoming), std::move(sender));
  std::size_t outputs = 0;
  bool exited = false;
  for (;;) {
    std::optional<agent::adapter::SessionOutput> next = co_await receiver.receive();
    if (!next) break;
    ++outputs;
    if (std::holds_alternative<agent::adapter::SessionOutput::Exited>(*next)) exited = true;
  }
  if (!exited) throw std::runtime_error("no exit");
  co_return outputs;
}

void ToSessionOutput(benchmark::State& st) {
  runtime::Runtime& rt = bench_runtime();
  // Each line gives one event, the turn's two ends two each; then Exited.
  const std::size_t expected = lines_per_turn + 2 + 1;
  for (auto _ : st) {
    const std::size_t outputs = rt.block_on(play_through_pump(rt.executor()));
    if (outputs != expected) st.SkipWithError(("outputs: " + std::to_string(outputs)).c_str());
  }
  st.SetItemsProcessed(st.iterations() * lines_per_turn);
}
BENCHMARK(ToSessionOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

boost::asio::awaitable<std::size_t> count_incoming(agent::jsonrpc::IncomingReceiver incoming) {
  std::size_t messages = 0;
  for (;;) {
    std::optional<agent::jsonrpc::Incoming> next = co_await incoming.receive();
    if (!next) break;
    ++messages;
  }
  co_return messages;
}

boost::asio::awaitable<std::size_t> play_through_connection(boost::asio::any_io_executor executor) {
  auto spawned = agent::jsonrpc::Connection::spawn(
      executor, agent::jsonrpc::SpawnSpec{.program = "cat", .args = {turn_file().string()}, .cwd = fs::current_path()});
  if (!spawned) throw std::runtime_error(spawned.error().message());
  auto& [connection, incoming] = *spawned;
  // Received where a pump receives them: on the connection's strand.
  std::size_t messages = co_await boost::asio::co_spawn(connection->executor(), count_incoming(std::move(incoming)),
                                                        boost::asio::use_awaitable);
  co_return messages;
}

void ConnectionOnly(benchmark::State& st) {
  runtime::Runtime& rt = bench_runtime();
  for (auto _ : st) {
    const std::size_t messages = rt.block_on(play_through_connection(rt.executor()));
    if (messages != static_cast<std::size_t>(lines_per_turn) + 1) st.SkipWithError("messages");
  }
  st.SetItemsProcessed(st.iterations() * lines_per_turn);
}
BENCHMARK(ConnectionOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawPipeParse(benchmark::State& st) {
  std::string buffer;
  for (auto _ : st) {
    auto child = os::Command("cat").arg(turn_file().string()).std_out(os::Stdio::Piped).spawn();
    if (!child) {
      st.SkipWithError("spawn");
      return;
    }
    const int fd = child->std_out().get();
    std::size_t parsed = 0;
    buffer.clear();
    char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        boost::json::value v = boost::json::parse(std::string_view(buffer).substr(start, end - start));
        benchmark::DoNotOptimize(v);
        ++parsed;
      }
      buffer.erase(0, start);
    }
    pollfd exit{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
    ::poll(&exit, 1, -1);
    (void)child->try_wait();
    if (parsed != static_cast<std::size_t>(lines_per_turn)) st.SkipWithError("lines");
  }
  st.SetItemsProcessed(st.iterations() * lines_per_turn);
}
BENCHMARK(RawPipeParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
