#pragma once

// What the terminal tests share: a registry over a temporary folder with HOME pointed there and
// SHELL set (so that login shells read no start-up files of the machine's user), a reader that
// follows a session's output along "nextOffset", and questions about processes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/base64.hpp"
#include "os/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "workspace/terminal/terminals.hpp"

namespace terminal_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether `pid` is gone: no process, or only a zombie.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || (close + 2 < all.size() && all[close + 2] == 'Z');
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Follows one session's output from offset 0, the way the front end does.
class Reader {
 public:
  Reader(const workspace::terminal::Terminals& terminals, fs::path path, std::string id)
      : terminals_(terminals), path_(std::move(path)), id_(std::move(id)) {}

  // One read; false when the session is not registered (or the read failed).
  bool step() {
    auto read = terminals_.read(path_, id_, after_);
    if (!read || !*read) return false;
    last_ = **read;
    auto bytes = os::base64_decode_text(last_->bytes);
    EXPECT_TRUE(bytes.has_value()) << "not Base64: " << last_->bytes;
    if (last_->truncated) ++truncated_;
    seen_ += bytes.value_or("");
    after_ = last_->next_offset;
    return true;
  }

  // Reads until `wanted` appears in the output; false when it did not within the limit.
  bool until(std::string_view wanted, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return step() && seen_.find(wanted) != std::string::npos; }, limit);
  }

  // Reads until the session has exited and every byte is read.
  bool to_end(std::chrono::milliseconds limit = 20s) {
    return eventually(
        [&] {
          if (!step()) return false;
          // Caught up with an exited session: a read without bytes after the exit was seen.
          return last_->terminal.exited && last_->bytes.empty();
        },
        limit);
  }

  const std::string& seen() const { return seen_; }
  const std::optional<model::TerminalOutput>& last() const { return last_; }
  int truncated() const { return truncated_; }

 private:
  const workspace::terminal::Terminals& terminals_;
  fs::path path_;
  std::string id_;
  std::uint64_t after_ = 0;
  std::string seen_;
  std::optional<model::TerminalOutput> last_;
  int truncated_ = 0;
};

// HOME and SHELL for the life of a test: login shells then read only the system's start-up files.
class ShellEnvironment {
 public:
  explicit ShellEnvironment(const fs::path& home, std::string shell = "/bin/bash")
      : home_("HOME", home.string()), shell_("SHELL", std::move(shell)) {}

 private:
  test_support::ScopedEnv home_;
  test_support::ScopedEnv shell_;
};

// A command run directly by /bin/sh -c, so that the output is exactly the script's.
inline workspace::terminal::PreparedCommand sh(std::string script) {
  return workspace::terminal::PreparedCommand{"/bin/sh", {"-c", std::move(script)}, {}};
}

}  // namespace terminal_test
