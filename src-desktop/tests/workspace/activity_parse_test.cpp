// lsof's field output read into listening sockets and working folders, and paths placed in
// worktrees.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "workspace/activity.hpp"
#include "workspace/activity_support.hpp"

namespace workspace::activity {
namespace workspace_activity_parse_test {

void PrintTo(const Listener& listener, std::ostream* out) {
  *out << fmt::format("{{{:?}, pid {}, port {}}}", listener.name, listener.pid, listener.port);
}

namespace {

namespace fs = std::filesystem;
using activity_test::Fields;
using activity_test::listening_output;
using namespace std::string_literals;

struct ListenerCase {
  const char* name;
  std::string output;
  std::vector<Listener> expected;
};

TEST(ActivityListeners, ReadsListeningSocketsFromFieldOutput) {
  const std::string e_acute = "\xC3\xA9";
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += e_acute;
  std::string cut_name;
  for (int i = 0; i < 80; ++i) cut_name += e_acute;

  const std::vector<ListenerCase> cases{
      {"one socket", listening_output(42, "node", {"127.0.0.1:3000"}), {{"node", 42, 3000}}},
      {"all interfaces and loopback count; other addresses do not",
       listening_output(7, "srv",
                        {"*:1", "0.0.0.0:2", "127.0.0.1:3", "[::]:4", "[::1]:5", "192.168.1.20:6", "[fe80::1]:7",
                         "localhost:8", "127.0.0.2:9", "10.0.0.1:10"}),
       {{"srv", 7, 1}, {"srv", 7, 2}, {"srv", 7, 3}, {"srv", 7, 4}, {"srv", 7, 5}}},
      {"one port on IPv4 and IPv6 is one entry", listening_output(9, "vite", {"*:3000", "[::]:3000"}),
       {{"vite", 9, 3000}}},
      {"ports outside 1 to 65535 and malformed addresses are dropped",
       listening_output(3, "x", {"*:0", "*:65536", "*:", "*:3x", "*", "*:-1", "*: 80", "*:99999999999", "*:65535"}),
       {{"x", 3, 65535}}},
      {"ordered by process id, then port",
       listening_output(20, "b", {"*:9", "*:3"}) + listening_output(5, "a", {"*:7"}),
       {{"a", 5, 7}, {"b", 20, 3}, {"b", 20, 9}}},
      {"a socket before any process does not count",
       Fields().field('n', "*:80").bytes + listening_output(3, "x", {"*:81"}), {{"x", 3, 81}}},
      {"an invalid process id drops sockets until the next valid one",
       Fields().field('p', "12a").field('c', "bad").field('n', "*:1").bytes +
           Fields().field('p', "4294967296").field('n', "*:2").bytes + Fields().field('p', "").field('n', "*:3").bytes +
           Fields().field('p', "-4").field('n', "*:4").bytes +
           Fields().field('p', "+8").field('c', "ok").field('n', "*:5").bytes,
       {{"ok", 8, 5}}},
      {"the largest process id", listening_output(4294967295u, "x", {"*:1"}), {{"x", 4294967295u, 1}}},
      {"a new process forgets the previous command name",
       listening_output(1, "first", {"*:1"}) + Fields().process(2).field('n', "*:2").bytes,
       {{"first", 1, 1}, {"", 2, 2}}},
      {"a later socket of the same process and port replaces the earlier one",
       Fields().process(4).field('c', "old").field('n', "*:80").field('c', "new").field('n', "[::]:80").bytes,
       {{"new", 4, 80}}},
      {"control characters are removed from command names",
       listening_output(6, "we\x01" "b\x7f\xC2\x85z\t\n", {"*:1"}), {{"webz", 6, 1}}},
      {"invalid UTF-8 in a command name is replaced", listening_output(6, "a\xFF" "b", {"*:1"}),
       {{"a\xEF\xBF\xBD" "b", 6, 1}}},
      {"command names keep their first 80 characters", listening_output(6, long_name, {"*:1"}), {{cut_name, 6, 1}}},
      {"empty fields and fields without line feeds", "\0\0p9\0\0cx\0\0n*:22\0\0"s, {{"x", 9, 22}}},
      {"other fields are ignored",
       Fields().process(9).field('c', "x").field('f', "5").field('t', "IPv4").field('P', "TCP").field('n', "*:22").bytes,
       {{"x", 9, 22}}},
      {"no output", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listeners(c.output), c.expected) << c.name;
}

struct DirectoryCase {
  const char* name;
  std::string output;
  std::map<std::uint32_t, fs::path> expected;
};

TEST(ActivityDirectories, ReadsWorkingFoldersFromFieldOutput) {
  using activity_test::working_output;
  const std::vector<DirectoryCase> cases{
      {"one process", working_output(12, "/home/u/app"), {{12, "/home/u/app"}}},
      {"several processes", working_output(12, "/a") + working_output(3, "/b"), {{3, "/b"}, {12, "/a"}}},
      {"a later folder replaces the earlier one", Fields().process(5).field('n', "/a").field('n', "/b").bytes,
       {{5, "/b"}}},
      {"relative and empty names are ignored", Fields().process(5).field('n', "a/b").field('n', "").bytes, {}},
      {"a folder before any process is ignored", Fields().field('n', "/a").bytes + working_output(1, "/b"),
       {{1, "/b"}}},
      {"a folder that is not UTF-8 is ignored", Fields().process(5).field('n', "/a\xFF").bytes, {}},
      {"an invalid process id clears the current process",
       working_output(5, "/a") + Fields().field('p', "x5").field('n', "/b").bytes, {{5, "/a"}}},
      {"a process id with a plus sign", Fields().field('p', "+5").field('n', "/a").bytes, {{5, "/a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(directories(c.output), c.expected) << c.name;
}

TEST(ActivityOwner, TheDeepestWorktreeThatHoldsThePathOwnsIt) {
  const std::vector<fs::path> worktrees{"/w/a", "/w/a/nested", "/w/b", "/w/b c"};
  const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases{
      {"/w/a", "/w/a"},
      {"/w/a/src/deep", "/w/a"},
      {"/w/a/nested", "/w/a/nested"},
      {"/w/a/nested/app", "/w/a/nested"},
      {"/w/a/nestedx", "/w/a"},
      {"/w/ab", std::nullopt},
      {"/w/b c/x", "/w/b c"},
      {"/w", std::nullopt},
      {"/", std::nullopt},
      {"/elsewhere/a", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(owner(path, worktrees), expected) << path;
  EXPECT_EQ(owner("/w/a", {}), std::nullopt);
}

}  // namespace
}  // namespace workspace_activity_parse_test
}  // namespace workspace::activity
