#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace commands {
namespace {

TEST(CommandTable, CountsPerModeAndSubsystem) {
  std::size_t sync = 0;
  std::map<int, std::pair<int, int>> per_subsystem;  // subsystem -> (sync, async)
  for (const CommandEntry& entry : command_table) {
    auto& counts = per_subsystem[entry.subsystem];
    if (entry.mode == Mode::sync) {
      ++sync;
      ++counts.first;
    } else {
      ++counts.second;
    }
  }
  EXPECT_EQ(command_table.size(), 213u);
  EXPECT_EQ(sync, 52u);
  EXPECT_EQ(command_table.size() - sync, 161u);
  const std::map<int, std::pair<int, int>> expected{
      {1, {1, 0}},   {14, {2, 24}}, {15, {11, 11}}, {16, {2, 25}}, {17, {2, 30}}, {19, {3, 25}}, {20, {3, 5}},
      {21, {6, 28}}, {22, {3, 2}},  {24, {8, 0}},   {25, {2, 1}},  {26, {5, 10}}, {27, {4, 0}},
  };
  EXPECT_EQ(per_subsystem, expected);
}

TEST(CommandTable, NamesAreDistinctSnakeCaseAndGrouped) {
  std::set<std::string_view> seen;
  std::set<int> finished_groups;
  int current = -1;
  for (const CommandEntry& entry : command_table) {
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
    EXPECT_GE(entry.name.size(), 4u) << entry.name;
    EXPECT_LE(entry.name.size(), 32u) << entry.name;
    EXPECT_NE(entry.name.front(), '_') << entry.name;
    EXPECT_NE(entry.name.back(), '_') << entry.name;
    EXPECT_EQ(entry.name.find("__"), std::string_view::npos) << entry.name;
    for (const char c : entry.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
    // One contiguous group per subsystem, in ascending order, synchronous names first.
    if (entry.subsystem != current) {
      EXPECT_FALSE(finished_groups.contains(entry.subsystem)) << entry.name;
      EXPECT_GT(entry.subsystem, current);
      finished_groups.insert(current);
      current = entry.subsystem;
    }
  }
  for (std::size_t i = 1; i < command_table.size(); ++i) {
    const auto& before = command_table[i - 1];
    const auto& entry = command_table[i];
    if (before.subsystem == entry.subsystem) {
      EXPECT_FALSE(before.mode == Mode::async && entry.mode == Mode::sync) << entry.name;
    }
  }
}

TEST(CommandTable, SampleModesAndLookup) {
  struct Case {
    std::string_view name;
    Mode mode;
    int subsystem;
  };
  const Case cases[] = {
      {"launch_ready", Mode::sync, 1},
      {"open_agent_link", Mode::sync, 14},
      {"send_agent_message", Mode::async, 14},
      {"list_agent_threads", Mode::async, 14},
      {"repository_folder_exists", Mode::sync, 15},
      {"open_repository", Mode::async, 15},
      {"begin_file_edit", Mode::sync, 16},
      {"open_in_external_editor", Mode::async, 16},
      {"stage_files", Mode::async, 17},
      {"list_forge_accounts", Mode::sync, 19},
      {"read_terminal", Mode::sync, 20},
      {"start_terminal", Mode::async, 20},
      {"start_quota_login", Mode::sync, 21},
      {"finish_quota_login", Mode::async, 22},
      {"automation_result", Mode::sync, 24},
      {"open_external_url", Mode::async, 25},
      {"capture_telemetry", Mode::sync, 26},
      {"set_telemetry_enabled", Mode::async, 26},
      {"remote_status", Mode::sync, 27},
  };
  for (const Case& c : cases) {
    const CommandEntry* entry = find_command(c.name);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->mode, c.mode) << c.name;
    EXPECT_EQ(entry->subsystem, c.subsystem) << c.name;
  }
  // Exact, case-sensitive names only.
  for (const std::string_view name : {"Launch_ready", "launch_ready ", "launch", "", "launch_ready\n"})
    EXPECT_EQ(find_command(name), nullptr) << name;
  // The first and last entries stay where the table puts them.
  EXPECT_EQ(command_table.front().name, "launch_ready");
  EXPECT_EQ(command_table.back().name, "remote_status");
  static_assert(find_command("remote_status")->mode == Mode::sync);
}

}  // namespace
}  // namespace commands
