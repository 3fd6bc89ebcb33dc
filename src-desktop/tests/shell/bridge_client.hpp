#pragma once

// Drives an application of the headless shell from a test, over real pipes, as a tool drives the
// real binary over its standard input and output:
//
//   shell_test::BridgeClient bridge;
//   builder.bridge(bridge.app_input(), bridge.app_output());
//   auto app = builder.build(context);
//   shell_test::MainThread main(*app);                 // App::run on its own thread
//   bridge.send(R"({"id":1,"cmd":"launch_ready"})");
//   auto answer = bridge.wait_for([](auto& line) { return line.contains("id"); });
//   bridge.close_input();                                // end of input: the quit item
//   EXPECT_EQ(main.join(), 0);
//
// Every line the application writes must be one JSON object; anything else fails the test.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/fd.hpp"
#include "shell/app.hpp"

namespace shell_test {

class BridgeClient {
 public:
  BridgeClient() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    app_input_.reset(in[0]);
    to_app_.reset(in[1]);
    from_app_.reset(out[0]);
    app_output_.reset(out[1]);
  }

  // The application's ends, for Builder::bridge.
  os::Fd app_input() { return std::move(app_input_); }
  os::Fd app_output() { return std::move(app_output_); }

  void send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    send_raw(text);
  }
  void send_json(const boost::json::value& message) { send(boost::json::serialize(message)); }
  // Bytes as given, without a line feed.
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_app_.get(), bytes.data(), bytes.size());
      if (n < 0) throw std::runtime_error("the application's input is closed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() { to_app_.reset(); }
  void close_output() { from_app_.reset(); }

  // The next line, parsed; empty after `timeout` or at the end of the output.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        raw_.push_back(line);
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) {
          ADD_FAILURE() << "the application wrote a line that is no JSON object: " << line;
          continue;
        }
        seen_.push_back(value.get_object());
        return value.get_object();
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_app_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_app_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one satisfies `match` and answers it; fails the test after `timeout`.
  boost::json::object wait_for(const std::function<bool(const boost::json::object&)>& match,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = next(std::max(left, std::chrono::milliseconds(0)));
      if (!line) {
        ADD_FAILURE() << "no matching line from the application; lines so far:\n" << transcript();
        return {};
      }
      if (match(*line)) return *line;
    }
  }

  // The answer of call `id`.
  boost::json::object answer(std::int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_for(
        [id](const boost::json::object& line) {
          const auto* found = line.if_contains("id");
          return found && found->is_int64() && found->get_int64() == id;
        },
        timeout);
  }

  // Reads every line until the output ends; answers them.
  std::vector<boost::json::object> drain(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<boost::json::object> out;
    while (auto line = next(timeout)) out.push_back(std::move(*line));
    return out;
  }

  // Every line read so far, in order.
  const std::vector<boost::json::object>& seen() const { return seen_; }
  std::string transcript() const {
    std::string all;
    for (const auto& line : raw_) all += line + "\n";
    return all;
  }

 private:
  os::Fd app_input_;
  os::Fd to_app_;
  os::Fd from_app_;
  os::Fd app_output_;
  std::string buffer_;
  bool eof_ = false;
  std::vector<std::string> raw_;
  std::vector<boost::json::object> seen_;
};

// Runs App::run on a thread of its own, which becomes the application's main thread.
class MainThread {
 public:
  explicit MainThread(shell::App app, shell::RunEventHandler on_run_event = {})
      : thread_([this, app, handler = std::move(on_run_event)]() mutable { code_ = app.run(std::move(handler)); }) {}
  ~MainThread() {
    if (thread_.joinable()) thread_.join();
  }
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  int join() {
    if (thread_.joinable()) thread_.join();
    return code_;
  }

 private:
  int code_ = -1;
  std::thread thread_;
};

}  // namespace shell_test
