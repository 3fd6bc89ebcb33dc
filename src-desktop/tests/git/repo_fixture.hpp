#pragma once

// Real git repositories in temporary folders for the git layer's tests.
//
// Every test binary that includes this header runs git with a private, empty global configuration
// and home folder (set once, before main), so that the machine's own git settings never change a
// result. Identities come from the environment.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "git/blocking.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "os/temp_dir.hpp"

namespace git_test {

namespace fs = std::filesystem;

using TempDir = os_test::TempDir;

namespace detail {

inline bool isolate_git_environment() {
  static TempDir home;  // lives until the process ends
  const fs::path config = home / "gitconfig";
  std::ofstream(config) << "[protocol \"file\"]\n\tallow = always\n"
                        << "[advice]\n\tdetachedHead = false\n";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "xdg").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_SSH_COMMAND", "GIT_SSH"})
    ::unsetenv(name);
  return true;
}

inline const bool environment_ready = isolate_git_environment();

}  // namespace detail

struct GitRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs git directly (not through the layer under test) and waits for it.
inline GitRun try_git(const fs::path& dir, const std::vector<std::string>& args,
                      std::optional<std::string> input = std::nullopt) {
  os::Command command("git");
  command.args(args).current_dir(dir);
  os::RunLimits limits;
  limits.input = std::move(input);
  auto output = os::run_blocking(std::move(command), std::move(limits));
  if (!output) throw std::runtime_error("git could not run: " + output.error().message());
  return {output->status.code().value_or(-1), std::move(output->out), std::move(output->err)};
}

// The same, failing loudly: fixtures must not silently build the wrong repository.
inline std::string git(const fs::path& dir, const std::vector<std::string>& args,
                       std::optional<std::string> input = std::nullopt) {
  GitRun run = try_git(dir, args, std::move(input));
  if (run.code != 0) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error("git" + line + " failed (" + std::to_string(run.code) + "): " + run.err);
  }
  return run.out;
}

inline std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// A new repository with branch "main" (bare for a remote).
inline fs::path init_repo(const fs::path& dir, bool bare = false) {
  fs::create_directories(dir);
  if (bare)
    git(dir, {"init", "-q", "--bare", "-b", "main"});
  else
    git(dir, {"init", "-q", "-b", "main"});
  return dir;
}

// Stages everything and commits; answers the new HEAD id.
inline std::string commit_all(const fs::path& dir, const std::string& message = "change") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "--allow-empty", "-m", message});
  return trim(git(dir, {"rev-parse", "HEAD"}));
}

inline std::string head_oid(const fs::path& dir) { return trim(git(dir, {"rev-parse", "HEAD"})); }

// A repository with one commit of "README.md".
inline fs::path repo_with_commit(const fs::path& dir) {
  init_repo(dir);
  write_file(dir / "README.md", "hello\n");
  commit_all(dir, "first");
  return dir;
}

// A test with a temporary folder and a runtime to drive the layer's coroutines.
class GitTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  TempDir tmp;  // outlives the runtime, whose tasks may still use it while it shuts down
  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 4}};
  git::blocking::Lease pool{rt};  // the layer's file-system work runs on this runtime's pool
};

}  // namespace git_test
