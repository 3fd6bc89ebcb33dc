/*
 * Builds the shared changes fixture: a Core on the app fixture's data folder, a router with every
 * command registered, and a telemetry sink that records into a Recorded object shared by the
 * sink's lambdas and the test's readers. repo_state turns a worktree into text so tests can
 * compare it before and after a command.
 */
#include "commands/changes/changes_fixture.hpp"

#include <algorithm>
#include <mutex>
#include <source_location>

#include <boost/json/serialize.hpp>

#include "commands/git_report.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"

namespace changes_test {

// Held by shared_ptr and captured by value in the sink's lambdas, so the sink keeps it alive on
// its own. The mutex orders the sink's writes against the test's copies.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, boost::json::object>> events;
  std::vector<std::string> faults;
};

namespace {

std::shared_ptr<const commands::TelemetrySink> recording_sink(std::shared_ptr<Recorded> into) {
  auto sink = std::make_shared<commands::TelemetrySink>();
  sink->capture = [into](std::string_view event, boost::json::object properties) {
    std::lock_guard lock(into->mutex);
    into->events.emplace_back(std::string(event), std::move(properties));
  };
  sink->fault = [into](std::string_view kind, std::source_location) {
    std::lock_guard lock(into->mutex);
    into->faults.emplace_back(kind);
  };
  return sink;
}

}  // namespace

std::string repo_state(const fs::path& worktree) {
  std::string state;
  state += "refs:\n" + run_git(worktree, {"for-each-ref", "--format=%(refname) %(objectname)"});
  const auto head = try_git(worktree, {"rev-parse", "--symbolic-full-name", "HEAD"});
  state += "head: " + head.out + " " + try_git(worktree, {"rev-parse", "-q", "--verify", "HEAD"}).out;
  state += "stashes:\n" + try_git(worktree, {"stash", "list", "--format=%H"}).out;
  // The entries, not the file's bytes: git refreshes its cached trees even in a commit a hook refuses.
  state += "index:\n" + run_git(worktree, {"ls-files", "--stage", "-z"}) + "\n";
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(worktree); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), worktree);
    // The .git folder is skipped and not descended into. Refs, HEAD, stashes and index entries are
    // captured above through git instead.
    if (relative == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    // symlink_status inspects a link itself rather than its target, so a link is listed with where
    // it points and is never followed.
    const auto status = it->symlink_status();
    std::string line = relative.string();
    if (fs::is_symlink(status))
      line += " -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status))
      line += "/";
    else if (fs::is_regular_file(status))
      line += " = " + read_file(it->path());
    else
      line += " (special)";
    entries.push_back(std::move(line));
  }
  // Sorting makes the text independent of the directory iteration order, which the filesystem does
  // not fix.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) state += entry + "\n";
  return state;
}

// The file is written in the body, after the members that name it in GIT_CONFIG_GLOBAL are built.
GitIdentity::GitIdentity(const std::string& config)
    : file_(folder_ / "gitconfig"), global_("GIT_CONFIG_GLOBAL", file_.string()) {
  write_file(file_, config);
}

ChangesTest::ChangesTest()
    : core_(std::make_shared<commands::Core>(app_.folder() / "data", std::vector<std::string>{})),
      recorded_(std::make_shared<Recorded>()),
      router_(std::make_shared<commands::Router>()) {
  // Commands are registered and the recording sink is attached before the Core is handed to the
  // app, so the first dispatched call already reports into Recorded.
  commands::register_all(*router_);
  core_->telemetry = recording_sink(recorded_);
  app_.app().manage(core_);
}

ChangesTest::~ChangesTest() = default;

std::string ChangesTest::call(const std::string& command, const boost::json::object& body) {
  commands_test::Call c(command, boost::json::serialize(body));
  EXPECT_TRUE(router_->dispatch(app_.app(), c.invocation)) << command;
  auto answer = c.get().answer;
  // An error is prefixed with "error: ", and a success is serialized JSON, so a string answer
  // comes back quoted.
  if (!answer) {
    const auto& e = answer.error();
    return "error: " + (e.is_string() ? std::string(e.as_string()) : boost::json::serialize(e));
  }
  return boost::json::serialize(*answer);
}

std::vector<std::pair<std::string, boost::json::object>> ChangesTest::events() {
  // Returns a copy taken under the lock, and unlike take_events it leaves the recorded events in
  // place.
  std::lock_guard lock(recorded_->mutex);
  return recorded_->events;
}

std::vector<std::string> ChangesTest::faults() {
  std::lock_guard lock(recorded_->mutex);
  return recorded_->faults;
}

}  // namespace changes_test
