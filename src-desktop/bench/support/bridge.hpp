#pragma once

// The application as the benchmarks that time its commands drive it: started headless with its own
// home and XDG folders below a root, talked to over its JSON-lines bridge on standard input and
// output. Its standard error goes to /dev/null.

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

extern char** environ;

namespace bench_support {

class Bridge {
 public:
  // Whether an answer line carries a value: `{"id":N,"ok":...}` rather than `{"id":N,"error":...}`.
  static bool succeeded(std::string_view line) {
    const auto comma = line.find(',');
    return comma != std::string_view::npos && line.substr(comma + 1).starts_with("\"ok\":");
  }

  Bridge(const std::filesystem::path& binary, const std::filesystem::path& root) {
    const std::filesystem::path home = root / "home";
    std::filesystem::create_directories(home);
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

}  // namespace bench_support
