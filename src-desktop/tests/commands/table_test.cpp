/*
 * Pins the command table's shape: the total and per-family counts by mode, the spelling and
 * grouping of names, and lookup of sample entries through find_command, including at compile time.
 * The counts are exact, so adding, removing or moving a command means updating these expectations.
 */
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace commands {
namespace commands_table_test {
namespace {

TEST(CommandTable, CountsPerModeAndSubsystem) {
  std::size_t sync = 0;
  std::map<Family, std::pair<int, int>> per_family;  // family -> (sync, async)
  for (const CommandEntry& entry : command_table) {
    auto& counts = per_family[entry.family];
    if (entry.mode == Mode::sync) {
      ++sync;
      ++counts.first;
    } else {
      ++counts.second;
    }
  }
  // Per-family sums must agree: 1+2+11+2+2+3+3+6+3+8+2+5+4 gives 52 synchronous entries and
  // 0+24+11+25+30+25+5+28+2+0+1+10+0 gives 161 asynchronous ones, 213 in all.
  EXPECT_EQ(command_table.size(), 213u);
  EXPECT_EQ(sync, 52u);
  EXPECT_EQ(command_table.size() - sync, 161u);
  using enum Family;
  const std::map<Family, std::pair<int, int>> expected{
      {app, {1, 0}},        {chat, {2, 24}},   {projects, {11, 11}}, {repository, {2, 25}}, {changes, {2, 30}},
      {forge, {3, 25}},     {workspace, {3, 5}}, {agents, {6, 28}},  {quotas, {3, 2}},      {browser, {8, 0}},
      {links, {2, 1}},      {host, {5, 10}},   {remote, {4, 0}},
  };
  EXPECT_EQ(per_family, expected);
}

TEST(CommandTable, NamesAreDistinctSnakeCaseAndGrouped) {
  std::set<std::string_view> seen;
  std::set<Family> finished_groups;
  std::optional<Family> current;
  for (const CommandEntry& entry : command_table) {
    // Names must be unique, 4 to 32 characters long, built only of lowercase letters, digits and
    // underscores, with no leading, trailing or doubled underscore.
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 4u) << entry.name;
    EXPECT_LE(entry.name.size(), 32u) << entry.name;
    EXPECT_NE(entry.name.front(), '_') << entry.name;
    EXPECT_NE(entry.name.back(), '_') << entry.name;
    EXPECT_EQ(entry.name.find("__"), std::string_view::npos) << entry.name;
    for (const char c : entry.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
    // One contiguous group per family, in the enum's order, synchronous names first.
    if (entry.family != current) {
      // A family seen again after its group has closed fails here, and the greater-than check
      // keeps the groups in enum order.
      EXPECT_FALSE(finished_groups.contains(entry.family)) << entry.name;
      if (current) {
        EXPECT_GT(entry.family, *current);
        finished_groups.insert(*current);
      }
      current = entry.family;
    }
  }
  // Within one family an asynchronous entry may never be followed by a synchronous one.
  for (std::size_t i = 1; i < command_table.size(); ++i) {
    const auto& before = command_table[i - 1];
    const auto& entry = command_table[i];
    if (before.family == entry.family) {
      EXPECT_FALSE(before.mode == Mode::async && entry.mode == Mode::sync) << entry.name;
    }
  }
}

TEST(CommandTable, SampleModesAndLookup) {
  struct Case {
    std::string_view name;
    Mode mode;
    Family family;
  };
  using enum Family;
  // The family comes from the table, not from the name: start_quota_login sits in agents while
  // finish_quota_login sits in quotas.
  const Case cases[] = {
      {"launch_ready", Mode::sync, app},
      {"open_agent_link", Mode::sync, chat},
      {"send_agent_message", Mode::async, chat},
      {"list_agent_threads", Mode::async, chat},
      {"repository_folder_exists", Mode::sync, projects},
      {"open_repository", Mode::async, projects},
      {"begin_file_edit", Mode::sync, repository},
      {"open_in_external_editor", Mode::async, repository},
      {"stage_files", Mode::async, changes},
      {"list_forge_accounts", Mode::sync, forge},
      {"read_terminal", Mode::sync, workspace},
      {"start_terminal", Mode::async, workspace},
      {"start_quota_login", Mode::sync, agents},
      {"finish_quota_login", Mode::async, quotas},
      {"automation_result", Mode::sync, browser},
      {"open_external_url", Mode::async, links},
      {"capture_telemetry", Mode::sync, host},
      {"set_telemetry_enabled", Mode::async, host},
      {"remote_status", Mode::sync, remote},
  };
  for (const Case& c : cases) {
    const CommandEntry* entry = find_command(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->mode, c.mode) << c.name;
    EXPECT_EQ(entry->family, c.family) << c.name;
  }
  // Exact, case-sensitive names only.
  for (const std::string_view name : {"Launch_ready", "launch_ready ", "launch", "", "launch_ready\n"})
    EXPECT_EQ(find_command(name), nullptr) << name;
  // The first and last entries stay where the table puts them.
  EXPECT_EQ(command_table.front().name, "launch_ready");
  EXPECT_EQ(command_table.back().name, "remote_status");
  // Compiles only if find_command and the table can be used in constant expressions.
  static_assert(find_command("remote_status")->mode == Mode::sync);
}

}  // namespace
}  // namespace commands_table_test
}  // namespace commands
