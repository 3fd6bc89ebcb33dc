/*
 * The turn text is rendered once, on the first call to turn_file, and kept in a file that every
 * later caller shares. Each iteration of raw_pipe_parse starts cat on that file and reads its pipe
 * in chunks. It parses every complete line as it arrives and checks that the count matches
 * lines_per_turn.
 */
#pragma once

// One Codex turn of 100,000 text deltas over 20 messages and 10 commands, pre-rendered as the app
// server writes it, shared by the benchmarks that play it back with `cat`, and the baseline they are
// measured against: the same lines read raw from the child's pipe and parsed with Boost.JSON.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "os/process.hpp"

namespace bench_support {

namespace fs = std::filesystem;

inline constexpr int messages = 20;
inline constexpr int commands = 10;
inline constexpr int message_deltas = 4'000;  // per message: 80,000
inline constexpr int command_deltas = 2'000;  // per command: 20,000
inline constexpr int total_deltas = messages * message_deltas + commands * command_deltas;
// Start and end of the turn, a started and a completed line per message and per command, plus one
// line per delta: 2 + 2 × 30 + 100,000 = 100,062.
inline constexpr int lines_per_turn = 2 + 2 * (messages + commands) + total_deltas;

inline std::string render_turn() {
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
    for (int d = 0; d < message_deltas; ++d, ++n) {
      const std::string& w = words[n % 9];
      // Words cycle across all messages through n, not per message; the last word's newline is
      // written as the escape \n so that each JSON line stays on one line.
      line(R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"turn-1","itemId":")" +
           id + R"(","delta":")" + (w.back() == '\n' ? w.substr(0, w.size() - 1) + "\\n" : w) + R"("}})");
    }
    line(R"({"jsonrpc":"2.0","method":"item/completed","params":{"threadId":"th-1","turnId":"turn-1","item":{"type":"agentMessage","id":")" +
         id + R"(","text":"…"}}})");
    // With 20 messages this puts cmd-0 to cmd-9 after messages 1, 3, …, 19, one command after
    // every second message.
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

// Written once, in a folder of its own that goes when the program ends.
inline const fs::path& turn_file() {
  struct Turn {
    fs::path file;
    Turn() {
      std::string pattern = (fs::temp_directory_path() / "vantrel-codex-turn-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
      file = fs::path(pattern) / "turn.jsonl";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before any caller reads it.
      std::ofstream(file, std::ios::binary) << render_turn();
    }
    ~Turn() {
      std::error_code ec;
      fs::remove_all(file.parent_path(), ec);
    }
  };
  // Function-local static: built on the first call only, and its destructor removes the folder
  // when the program ends.
  static const Turn turn;
  return turn.file;
}

inline void raw_pipe_parse(benchmark::State& st) {
  // Kept outside the loop so that its capacity is reused from one iteration to the next.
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
      // Parses each complete line in the buffer; a line cut off by the chunk boundary stays behind
      // for the next read.
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        boost::json::value v = boost::json::parse(std::string_view(buffer).substr(start, end - start));
        benchmark::DoNotOptimize(v);
        ++parsed;
      }
      // Drops only the parsed lines, keeping the unfinished tail at the front.
      buffer.erase(0, start);
    }
    // Blocks until the pidfd reports that cat has exited, so the following try_wait finds it
    // finished.
    pollfd exit{.fd = child->pidfd(), .events = POLLIN, .revents = 0};
    ::poll(&exit, 1, -1);
    (void)child->try_wait();
    // A short or long count marks the run as failed but lets the loop continue.
    if (parsed != static_cast<std::size_t>(lines_per_turn)) st.SkipWithError("lines");
  }
  st.SetItemsProcessed(st.iterations() * lines_per_turn);
}

}  // namespace bench_support
