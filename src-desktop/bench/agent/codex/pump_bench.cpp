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

#include "../../support/codex_turn.hpp"

namespace {

namespace fs = std::filesystem;

using bench_support::lines_per_turn;
using bench_support::turn_file;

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

void RawPipeParse(benchmark::State& st) { bench_support::raw_pipe_parse(st); }
BENCHMARK(RawPipeParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
