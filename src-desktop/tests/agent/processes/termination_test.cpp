#include "agent/processes/termination.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/uuid.hpp"
#include "os/process.hpp"
#include "support/fake_agent.hpp"

namespace agent::processes {
namespace agent_processes_termination_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An agent-like tree: a leader in its own group with a background member, and a stray that left
// the group with setsid but kept the marker. With `ignore_term` every one of them ignores SIGTERM.
os::Child spawn_tree(const std::string& owner, bool ignore_term) {
  const std::string trap = ignore_term ? "trap '' TERM; " : "";
  auto child = os::Command("sh")
                   .args({"-c", trap + "setsid sleep 30 & sleep 30 & wait"})
                   .env("VANTREL_AGENT_PROCESS_OWNER", owner)
                   .own_process_group()
                   .kill_on_drop()
                   .spawn();
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// Waits until the leader, its member and the stray all run, and answers the stray.
pid_t stray_of(const os::Child& leader, const std::string& needle) {
  pid_t stray = 0;
  const bool ready = fake_agent::eventually([&] {
    const auto holders = fake_agent::holding_entry(needle);
    if (holders.size() != 3) return false;
    for (pid_t pid : holders) {
      const auto identity = read_identity(pid);
      if (identity && identity->group != leader.pid()) stray = pid;
    }
    return stray != 0;
  });
  if (!ready) throw std::runtime_error("the tree did not start");
  return stray;
}

void reap(os::Child& child) {
  ASSERT_TRUE(fake_agent::eventually([&] {
    auto status = child.try_wait();
    return status && status->has_value();
  }));
}

TEST(Termination, ATreeThatHonoursSigtermIsGoneLongBeforeTheGrace) {
  const std::string owner = base::random_uuid();
  const std::string needle = owner_needle(owner);
  os::Child leader = spawn_tree(owner, false);
  const pid_t stray = stray_of(leader, needle);

  const auto start = Clock::now();
  auto termination = Termination::start(
      {.group = leader.pid(), .leader_pidfd = leader.pidfd(), .needle = needle, .grace = 3s});
  // The stray at least: group members the group's SIGTERM ended first are not found any more.
  EXPECT_GE(termination->strays_signalled(), 1u);
  EXPECT_TRUE(termination->wait_until(Clock::now() + 2s));
  EXPECT_LT(Clock::now() - start, 1500ms);  // half the grace
  EXPECT_FALSE(fake_agent::running(stray));
  EXPECT_TRUE(fake_agent::holding_entry(needle).empty());
  EXPECT_FALSE(group_runs(leader.pid()));
  reap(leader);
  EXPECT_EQ(leader.status()->signal(), SIGTERM);
}

TEST(Termination, ATreeThatIgnoresSigtermGetsSigkillAfterTheGrace) {
  const std::string owner = base::random_uuid();
  const std::string needle = owner_needle(owner);
  os::Child leader = spawn_tree(owner, true);
  const pid_t stray = stray_of(leader, needle);

  const auto start = Clock::now();
  auto termination = Termination::start(
      {.group = leader.pid(), .leader_pidfd = leader.pidfd(), .needle = needle, .grace = 1500ms});
  // start() itself never waits for the grace.
  EXPECT_LT(Clock::now() - start, 700ms);
  EXPECT_FALSE(termination->wait_until(start + 1s));
  EXPECT_TRUE(fake_agent::running(stray));
  EXPECT_TRUE(termination->wait_until(Clock::now() + 5s));
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(stray); }, 2s));
  EXPECT_TRUE(fake_agent::holding_entry(needle).empty());
  reap(leader);
  EXPECT_EQ(leader.status()->signal(), SIGKILL);
}

TEST(Termination, CallbacksRunOnceWhetherRegisteredBeforeOrAfterTheEnd) {
  const std::string owner = base::random_uuid();
  os::Child leader = spawn_tree(owner, true);
  (void)stray_of(leader, owner_needle(owner));
  auto termination = Termination::start(
      {.group = leader.pid(), .leader_pidfd = leader.pidfd(), .needle = owner_needle(owner), .grace = 200ms});
  std::atomic<int> before{0};
  std::atomic<std::thread::id> ran_on{};
  termination->on_finished([&] {
    ++before;
    ran_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(termination->wait_until(Clock::now() + 3s));
  EXPECT_EQ(before, 1);
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());  // the terminator thread sent the SIGKILL
  int after = 0;
  termination->on_finished([&] { ++after; });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(before, 1);
  reap(leader);
}

// A child that already ended: nothing runs, so the SIGKILL goes out at once, on the caller's thread.
TEST(Termination, FinishesAtOnceWhenNothingRuns) {
  auto child = os::Command("true").own_process_group().spawn();
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(child->pid()); }));
  auto termination = Termination::start(
      {.group = child->pid(), .leader_pidfd = child->pidfd(), .needle = owner_needle(base::random_uuid())});
  EXPECT_TRUE(termination->finished());
  reap(*child);
  EXPECT_EQ(child->status()->code(), 0);
}

}  // namespace
}  // namespace agent_processes_termination_test
}  // namespace agent::processes
