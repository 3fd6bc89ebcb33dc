#include "agent/processes/markers.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/jsonrpc/connection.hpp"
#include "agent/processes/strays.hpp"
#include "agent/processes/termination.hpp"
#include "base/uuid.hpp"
#include "os/process.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_agent.hpp"

namespace agent::processes {
namespace agent_processes_markers_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t start_time_of(pid_t pid) {
  const auto identity = read_identity(pid);
  if (!identity) throw std::runtime_error("no such process");
  return identity->start_time;
}

os::Child sleeper(std::vector<std::pair<std::string, std::string>> env = {}) {
  os::Command command("sleep");
  command.arg("30").own_process_group().kill_on_drop();
  for (auto& [name, value] : env) command.env(name, value);
  auto child = command.spawn();
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

void write_marker(const fs::path& folder, const OwnerMarker& marker) {
  std::ofstream(folder / (marker.owner + ".json")) << marker_text(marker);
}

bool finished(const Sweep& sweep) {
  for (const auto& termination : sweep.terminations)
    if (!termination->wait_until(Clock::now() + 5s)) return false;
  return true;
}

TEST(OwnerMarker, ItsTextReadsBackAndAnythingElseIsRefused) {
  const OwnerMarker marker{.owner = "0f5e3c1a-8d2b-4c1e-9a7f-2b3c4d5e6f70",
                           .pid = 4242,
                           .start_time = 987654321,
                           .group = 4242,
                           .app_pid = 17,
                           .app_start_time = 12345};
  EXPECT_EQ(read_marker_text(marker_text(marker)), marker);
  for (const char* bad : {"", "{}", "[1,2]", R"({"owner":"x","pid":"1"})", "not json"})
    EXPECT_FALSE(read_marker_text(bad).has_value()) << bad;
}

// Four markers of one earlier run and one of a run still going: the sweep signals a process only
// when a marker still names it (by start time, or by the owner entry in its environment), and
// leaves a running application's marker alone.
TEST(SweepMarkers, SignalsOnlyWhatAMarkerStillNames) {
  os_test::TempDir folder;
  const std::uint64_t our_start = start_time_of(::getpid());
  // The earlier application: this pid, started at another time (so it no longer runs).
  const OwnerMarker earlier{.app_pid = ::getpid(), .app_start_time = our_start + 1};

  // 1. The marker's pid now names another process (a recycled pid): different start time.
  os::Child recycled = sleeper();
  OwnerMarker stale = earlier;
  stale.owner = base::random_uuid();
  stale.pid = recycled.pid();
  stale.group = recycled.pid();
  stale.start_time = start_time_of(recycled.pid()) + 1;
  write_marker(folder.path(), stale);

  // 2. The agent the marker names, still running after its application died.
  os::Child agent = sleeper();
  OwnerMarker left = earlier;
  left.owner = base::random_uuid();
  left.pid = agent.pid();
  left.group = agent.pid();
  left.start_time = start_time_of(agent.pid());
  write_marker(folder.path(), left);

  // 3. An agent that is gone, whose descendant left its group and session but carries its marker.
  OwnerMarker orphaned = earlier;
  orphaned.owner = base::random_uuid();
  auto starter = os::Command("sh")
                     .args({"-c", "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!"})
                     .env(std::string(owner_variable), orphaned.owner)
                     .std_out(os::Stdio::Piped)
                     .spawn();
  ASSERT_TRUE(starter.has_value());
  orphaned.pid = starter->pid();
  orphaned.group = starter->pid();
  orphaned.start_time = start_time_of(starter->pid());
  write_marker(folder.path(), orphaned);
  const std::string needle = owner_needle(orphaned.owner);
  ASSERT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(needle).size() == 1; }));
  const pid_t stray = fake_agent::holding_entry(needle).at(0);
  ASSERT_TRUE(fake_agent::eventually([&] {
    auto status = starter->try_wait();
    return status && status->has_value();
  }));

  // 4. The agent of an application that still runs (this process, with its own start time).
  os::Child current = sleeper();
  OwnerMarker running_app{.owner = base::random_uuid(),
                          .pid = current.pid(),
                          .start_time = start_time_of(current.pid()),
                          .group = current.pid(),
                          .app_pid = ::getpid(),
                          .app_start_time = our_start};
  write_marker(folder.path(), running_app);

  // 5. A file that is not a marker.
  std::ofstream(folder / "broken.json") << "{";

  const Sweep sweep = sweep_markers(folder.path(), 3s);
  EXPECT_EQ(sweep.markers, 3u);
  ASSERT_TRUE(finished(sweep));

  EXPECT_TRUE(fake_agent::running(recycled.pid()));
  EXPECT_TRUE(fake_agent::eventually([&] {
    auto status = agent.try_wait();
    return status && status->has_value();
  }));
  EXPECT_EQ(agent.status()->signal(), SIGTERM);
  EXPECT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(stray); }));
  EXPECT_TRUE(fake_agent::running(current.pid()));

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder.path())) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{running_app.owner + ".json"});
}

// Run as a helper process by the test below (the test binary itself, filtered to this test): an
// application in miniature that starts an agent through the real connection from a thread that then
// ends, notes the agent's pid and waits to be killed.
TEST(AgentCrash, HelperThatIsKilled) {
  const char* markers = std::getenv("VANTREL_AGENT_CRASH_MARKERS");
  if (markers == nullptr) GTEST_SKIP() << "runs only as the helper of TheAgentEndsAndTheNextStartSweepsTheRest";
  static runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2, .blocking_threads = 1}};
  static std::shared_ptr<jsonrpc::Connection> connection;
  static std::optional<jsonrpc::IncomingReceiver> incoming;
  std::thread([markers] {
    jsonrpc::SpawnSpec setup;
    setup.program = fake_agent::program("fake_agent").string();
    setup.marker_dir = markers;
    auto spawned = jsonrpc::Connection::spawn(rt.executor(), std::move(setup));
    if (!spawned) std::_Exit(3);
    connection = std::move(spawned->first);
    incoming.emplace(std::move(spawned->second));
    std::ofstream(fs::path(markers).parent_path() / "agent") << connection->pid() << '\n';
  }).join();
  for (;;) ::pause();
}

TEST(AgentCrash, TheAgentEndsAndTheNextStartSweepsTheRest) {
  // An agent that does not exit when its input closes, with a grandchild in a session of its own.
  fake_agent::Scenario scenario({{{"spawn_grandchild", nullptr}}, {{"outlive_stdin", true}}, {{"log", "ready"}}});
  const fs::path markers = scenario.folder() / "markers";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  os::Command command(self);
  command.arg("--gtest_filter=AgentCrash.HelperThatIsKilled")
      .env("VANTREL_AGENT_CRASH_MARKERS", markers.string())
      // The child runs its one test whatever shard of the suite the parent belongs to.
      .env_remove("GTEST_TOTAL_SHARDS")
      .env_remove("GTEST_SHARD_INDEX")
      .kill_on_drop();
  for (auto& [name, value] : scenario.env()) command.env(name, value);
  auto app = command.spawn();
  ASSERT_TRUE(app.has_value()) << app.error().message();

  pid_t agent = 0;
  ASSERT_TRUE(fake_agent::eventually([&] {
    std::ifstream in(scenario.folder() / "agent");
    return in >> agent && !scenario.logged("note").empty();
  }, 30s));
  const pid_t grandchild = scenario.pids("grandchild").at(0);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(markers)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const auto marker = read_marker_text(os_test::read_text(files[0]));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->pid, agent);
  EXPECT_EQ(marker->group, agent);
  EXPECT_EQ(marker->app_pid, app->pid());
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fake_agent::running(agent));  // the thread that started it has ended; the application has not

  ASSERT_TRUE(app->kill(SIGKILL).has_value());
  ASSERT_TRUE(fake_agent::eventually([&] {
    auto status = app->try_wait();
    return status && status->has_value();
  }));
  // The agent ends with the application; its grandchild, in a session of its own, does not.
  EXPECT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(agent); }));
  EXPECT_TRUE(fake_agent::running(grandchild));

  const Sweep sweep = sweep_markers(markers, 3s);
  EXPECT_EQ(sweep.markers, 1u);
  EXPECT_EQ(sweep.signalled, 1u);
  ASSERT_TRUE(finished(sweep));
  EXPECT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(grandchild); }));
  EXPECT_TRUE(fs::is_empty(markers));
  ::kill(agent, SIGKILL);
  ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace agent_processes_markers_test
}  // namespace agent::processes
