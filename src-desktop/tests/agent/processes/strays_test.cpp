/*
 * Tests the /proc readers that the stray-process search rests on: parsing stat and status text,
 * matching a whole entry inside a NUL-separated environment block, reading the identity of a live
 * process, finding processes whose environment holds an owner entry, and telling whether a process
 * group still has running members. The parsers get literal strings. The other tests spawn sleep
 * children, each in a group of its own and with kill_on_drop so it ends with its os::Child, and
 * poll with fake_agent::eventually because /proc lags behind a spawn or a kill.
 */
#include "agent/processes/strays.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "os/process.hpp"
#include "support/fake_agent.hpp"

namespace agent::processes {
namespace agent_processes_strays_test {
namespace {

using namespace std::chrono_literals;

TEST(ParseStat, CountsFieldsAfterTheLastParenthesis) {
  // Field 22 is the start time; the command name may hold blanks and parentheses.
  const std::string fields_6_to_21 = " 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21";
  // The command name here is "a) b (c)", which itself holds a closing parenthesis, so fields can
  // only be counted from the last ')' in the line. That makes S field 3, 4200 field 5 and 987654
  // field 22.
  auto identity = parse_stat("4242 (a) b (c)) S 1 4200" + fields_6_to_21 + " 987654 23 24\n");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->state, 'S');
  EXPECT_EQ(identity->group, 4200);
  EXPECT_EQ(identity->start_time, 987654u);
  // A line shaped like a real zombie's still parses: the state is 'Z' and field 22 holds the start
  // time 123456789.
  identity = parse_stat("7 (sleep) Z 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456789 0 0");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->state, 'Z');
  EXPECT_EQ(identity->start_time, 123456789u);

  // The refused lines, in order, are: empty text, a name without parentheses, a line that stops
  // before field 22, a group field that is not a number, and a state of two letters.
  for (const char* bad : {"", "7 sleep S 1 7", "7 (sleep) S 1 7 7 0", "7 (x) S 1 x 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5",
                          "7 (x) SS 1 7 7 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5"})
    EXPECT_FALSE(parse_stat(bad).has_value()) << bad;
}

TEST(ParseStatus, ReadsTheEffectiveUserId) {
  // The Uid line lists four ids, and the second of them is the effective one, here 1001. As the
  // next case shows, any run of blanks or tabs separates them.
  EXPECT_EQ(parse_effective_uid("Name:\tx\nUid:\t1000\t1001\t1002\t1003\nGid:\t0\t0\t0\t0\n"), 1001u);
  EXPECT_EQ(parse_effective_uid("Uid:  5 6 7 8"), 6u);
  EXPECT_FALSE(parse_effective_uid("Name:\tx\nGid:\t0\t0\n").has_value());
  // A Uid line with a single id has no second field, so no effective id is answered.
  EXPECT_FALSE(parse_effective_uid("Uid:\t1000\n").has_value());
}

TEST(EnvironHasEntry, MatchesOnlyAWholeEntry) {
  const std::string needle = "VANTREL_AGENT_PROCESS_OWNER=abc";
  struct Case {
    std::string block;
    bool found;
  };
  // Each block is built with an explicit length so that its embedded NULs are kept. A match must
  // be a whole NUL-delimited entry, so a longer value, a name with a prefix, or a value split by a
  // NUL does not match. Leading empty entries and a last entry without its NUL still match.
  const Case cases[] = {
      {std::string("A=1\0VANTREL_AGENT_PROCESS_OWNER=abc\0B=2\0", 40), true},
      {std::string("VANTREL_AGENT_PROCESS_OWNER=abc", 31), true},  // last entry without its NUL
      {std::string("VANTREL_AGENT_PROCESS_OWNER=abcd\0", 33), false},
      {std::string("XVANTREL_AGENT_PROCESS_OWNER=abc\0", 33), false},
      {std::string("VANTREL_AGENT_PROCESS_OWNER=ab\0c\0", 33), false},
      {std::string("\0\0VANTREL_AGENT_PROCESS_OWNER=abc\0", 34), true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(environ_has_entry(c.block, needle), c.found) << c.block;
}

TEST(ReadIdentity, ReadsThisProcess) {
  auto identity = read_identity(::getpid());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->euid, ::geteuid());
  EXPECT_EQ(identity->group, ::getpgrp());
  // The test reads its own stat while it is running, so the state it sees is 'R'.
  EXPECT_EQ(identity->state, 'R');
  EXPECT_GT(identity->start_time, 0u);
  // Pid 0 names no /proc entry, so no identity is read for it.
  EXPECT_FALSE(read_identity(0).has_value());
}

// A sleeper in a group of its own with `entry` in its environment.
os::Child sleeper(const std::string& name, const std::string& value) {
  auto child = os::Command("sleep").arg("30").env(name, value).own_process_group().kill_on_drop().spawn();
  if (!child) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

TEST(FindMarked, FindsExactlyTheProcessesWithTheWholeEntry) {
  const std::string owner = base::random_uuid();
  const std::string needle = owner_needle(owner);
  EXPECT_EQ(needle, "VANTREL_AGENT_PROCESS_OWNER=" + owner);
  // Only this sleeper carries the exact entry. The other three hold the owner with an extra
  // character, a different uuid, or the whole needle as the value of another name.
  os::Child marked = sleeper("VANTREL_AGENT_PROCESS_OWNER", owner);
  os::Child longer = sleeper("VANTREL_AGENT_PROCESS_OWNER", owner + "x");
  os::Child other = sleeper("VANTREL_AGENT_PROCESS_OWNER", base::random_uuid());
  os::Child as_value = sleeper("OTHER", needle);
  // The entry shows in /proc only once the child has exec'd, so the search waits until at least
  // one holder is visible.
  ASSERT_TRUE(fake_agent::eventually([&] { return !fake_agent::holding_entry(needle).empty(); }));

  auto found = find_marked(needle);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, marked.pid());
  EXPECT_FALSE(found[0].ended());

  // Processes already held are left out.
  EXPECT_TRUE(find_marked(needle, found).empty());

  // An environment over 1 MiB is not read at all.
  auto command = os::Command("sleep").arg("30").env("VANTREL_AGENT_PROCESS_OWNER", owner).own_process_group().kill_on_drop();
  // Nine padding variables of 120 KiB each add up to about 1080 KiB, which is over the 1 MiB
  // limit. So this sleeper holds the entry, yet find_marked never reads it.
  for (int i = 0; i < 9; ++i) command.env("PAD" + std::to_string(i), std::string(120 * 1024, 'p'));
  auto huge = command.spawn();
  ASSERT_TRUE(huge.has_value()) << huge.error().message();
  ASSERT_TRUE(fake_agent::eventually([&] { return fake_agent::holding_entry(needle).size() == 2; }));
  // The earlier sleeper is excluded because it is passed as already held, and the padded one goes
  // unread, so nothing is found.
  EXPECT_EQ(find_marked(needle, found).size(), 0u);

  // The killed child is not reaped, so it stays a zombie: its pid still exists while ended() turns
  // true.
  found[0].signal(SIGKILL);
  EXPECT_TRUE(fake_agent::eventually([&] { return found[0].ended(); }));
  // A zombie has no environment left to match.
  EXPECT_TRUE(find_marked(needle).empty());
}

TEST(GroupRuns, CountsRunningMembersButNotZombies) {
  // The shell starts a background sleep in its group and then execs into sleep itself, which
  // leaves the group with two members.
  auto child = os::Command("sh").args({"-c", "sleep 30 & exec sleep 30"}).own_process_group().kill_on_drop().spawn();
  ASSERT_TRUE(child.has_value());
  const pid_t group = child->pid();
  // The shell starts the background sleep before it becomes the other one: wait for that, or the
  // leader may be killed before the group has a second member.
  ASSERT_TRUE(fake_agent::eventually([&] {
    // The leader's comm reads "sleep" only after the exec, and the exec comes after the background
    // job has started.
    std::ifstream comm("/proc/" + std::to_string(group) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  EXPECT_TRUE(group_runs(group));
  (void)child->kill(SIGKILL);  // the leader only: a zombie until reaped
  ASSERT_TRUE(fake_agent::eventually([&] { return !fake_agent::running(group); }));
  EXPECT_TRUE(group_runs(group));  // its background sleep still runs
  (void)child->kill_group(SIGKILL);
  EXPECT_TRUE(fake_agent::eventually([&] { return !group_runs(group); }));
  EXPECT_FALSE(group_runs(1));
}

}  // namespace
}  // namespace agent_processes_strays_test
}  // namespace agent::processes
