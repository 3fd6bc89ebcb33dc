#pragma once

// Small programs that stand in for code editors and the file manager in tests: shell scripts put in
// a folder that the test names as PATH. Each records the arguments it was given (NUL after each)
// and its process id, then ends the way the test asks.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace workspace_test {

// How a fake program ends.
enum class Ending {
  exit_0,
  exit_3,
  after_a_while_exit_0,  // runs 200 ms, then exits 0
  after_a_while_exit_3,  // runs 200 ms, then exits 3
  signaled,              // killed by SIGTERM
  keeps_running,         // runs 30 s, the editor itself staying open
};

// Writes `text` to `path` with `mode`.
inline void write_program_text(const std::filesystem::path& path, const std::string& text, ::mode_t mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A fake at `path` that writes its arguments to `record` and its process id to `record` + ".pid".
inline void write_fake(const std::filesystem::path& path, const std::filesystem::path& record, Ending ending,
                       ::mode_t mode = 0755) {
  std::string end;
  switch (ending) {
    case Ending::exit_0: end = "exit 0"; break;
    case Ending::exit_3: end = "exit 3"; break;
    case Ending::after_a_while_exit_0: end = "/bin/sleep 0.2; exit 0"; break;
    case Ending::after_a_while_exit_3: end = "/bin/sleep 0.2; exit 3"; break;
    case Ending::signaled: end = "kill -TERM $$"; break;
    case Ending::keeps_running: end = "exec /bin/sleep 30"; break;
  }
  write_program_text(path,
                     fmt::format("#!/bin/sh\nprintf '%s\\000' \"$@\" > '{0}.tmp'\n/bin/mv '{0}.tmp' '{0}'\n"
                                 "echo $$ > '{0}.pid'\n{1}\n",
                                 record.string(), end),
                     mode);
}

// The arguments a fake recorded; empty when it never ran.
inline std::vector<std::string> recorded_args(const std::filesystem::path& record) {
  std::ifstream in(record, std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace workspace_test
