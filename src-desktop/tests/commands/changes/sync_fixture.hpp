#pragma once

// What the fetch, pull, push and stash tests share: our repository cloned from a bare "origin"
// beside a second clone that moves origin on, remote programs that record or hang, and the
// telemetry events in a comparable form.

#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/changes/changes_fixture.hpp"

namespace changes_test {

// Sets (or removes) one variable of this process's environment for the life of the object. Only
// between commands: nothing may start a process meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whether `pid` still runs (a zombie waiting to be reaped counts as ended).
inline bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class SyncTest : public ChangesTest {
 protected:
  SyncTest() {
    git_test::init_repo(origin, true);
    git_test::repo_with_commit(repo);
    run_git(repo, {"remote", "add", "origin", origin.string()});
    run_git(repo, {"push", "-q", "-u", "origin", "main"});
    run_git(folder(), {"clone", "-q", origin.string(), other.string()});
    open(repo);
  }

  // A new commit of `file` in the other clone, pushed to `branch` of origin; answers its id.
  std::string push_from_other(const std::string& file, const std::string& branch = "main") {
    write_file(other / file, file + "\n");
    const std::string oid = commit_all(other, "add " + file);
    run_git(other, {"push", "-q", "origin", "HEAD:refs/heads/" + branch});
    return oid;
  }

  // The commit a reference names, or "" when there is none.
  static std::string ref(const fs::path& dir, const std::string& name) {
    return git_test::trim(try_git(dir, {"rev-parse", "-q", "--verify", name + "^{commit}"}).out);
  }

  // An executable shell script.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = folder() / name;
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The outcome as one comparable text.
  static std::string text(const std::expected<std::string, std::string>& outcome) {
    return outcome ? *outcome : "error: " + outcome.error();
  }

  // "operation outcome error_kind" of every event so far, after checking its name and duration.
  std::vector<std::string> reported() {
    std::vector<std::string> out;
    for (const auto& [name, properties] : events()) {
      EXPECT_EQ(name, "git_operation_completed");
      EXPECT_EQ(properties.size(), 4u);
      const auto* duration = properties.if_contains("duration_ms");
      EXPECT_TRUE(duration && duration->is_int64() && duration->as_int64() >= 0 && duration->as_int64() <= 86'400'000);
      out.push_back(std::string(properties.at("operation").as_string()) + " " +
                    std::string(properties.at("outcome").as_string()) + " " +
                    std::string(properties.at("error_kind").as_string()));
    }
    return out;
  }

  fs::path origin = folder() / "origin.git";
  fs::path repo = folder() / "repo";
  fs::path other = folder() / "other";
};

}  // namespace changes_test
