#pragma once

// Running the fake agent programs (tests/support/fake_agent) from a test.
//
//   fake_agent::Scenario scenario({
//       {{"expect", {{"method", "initialize"}}}},
//       {{"send", {{"id", "$id"}, {"jsonrpc", "2.0"}, {"result", nullptr}}}},
//   });
//   setup.program = fake_agent::program("fake_codex").string();
//   setup.env_set = scenario.env();
//   ...
//   EXPECT_EQ(scenario.received()[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})");
//
// The programs are found beside this header: from the folder named by VANTREL_FAKE_AGENT_DIR when
// set, otherwise by walking up from the test binary (which the presets build inside the source
// tree) to tests/support/fake_agent. Both work from a fresh clone and in CI.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "os/temp_dir.hpp"

namespace fake_agent {

inline std::filesystem::path dir() {
  namespace fs = std::filesystem;
  if (const char* given = std::getenv("VANTREL_FAKE_AGENT_DIR"); given && *given) return given;
  std::error_code ec;
  fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    const fs::path candidate = at / "tests" / "support" / "fake_agent";
    if (fs::exists(candidate / "fake_agent.py", ec)) return candidate;
  }
  throw std::runtime_error("tests/support/fake_agent not found above the test binary; set VANTREL_FAKE_AGENT_DIR");
}

// "fake_claude", "fake_codex", "fake_acp" or "fake_agent" (the core without an adapter's name).
inline std::filesystem::path program(std::string_view name) { return dir() / std::string(name); }

// A scenario written one JSON step a line; blank lines are skipped.
inline std::vector<boost::json::value> steps(std::string_view text) {
  std::vector<boost::json::value> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t") != std::string::npos) out.push_back(boost::json::parse(line));
  return out;
}

// A scenario file and the log the fake writes, in a temporary folder of their own.
class Scenario {
 public:
  Scenario(std::initializer_list<boost::json::value> steps) : Scenario(std::vector<boost::json::value>(steps)) {}
  explicit Scenario(const std::vector<boost::json::value>& steps) {
    std::string text;
    for (const auto& step : steps) text += boost::json::serialize(step) + "\n";
    os_test::write_text(scenario_path(), text);
  }

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path scenario_path() const { return dir_ / "scenario.jsonl"; }
  std::filesystem::path log_path() const { return dir_ / "log.jsonl"; }

  // The variables that point the fake at this scenario and log.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"FAKE_AGENT_SCENARIO", scenario_path().string()}, {"FAKE_AGENT_LOG", log_path().string()}};
  }

  // Every entry of the log so far, in order.
  std::vector<boost::json::object> log() const {
    std::vector<boost::json::object> entries;
    std::istringstream in(os_test::read_text(log_path()));
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (!ec && value.is_object()) entries.push_back(std::move(value.as_object()));
    }
    return entries;
  }

  // The values of the log entries named `key`, in order ("received", "grandchild", ...).
  std::vector<boost::json::value> logged(std::string_view key) const {
    std::vector<boost::json::value> values;
    for (auto& entry : log())
      if (auto* value = entry.if_contains(key)) values.push_back(*value);
    return values;
  }

  // Every line the fake read, exactly as it came (without its line feed).
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    for (const auto& value : logged("received")) lines.emplace_back(value.as_string());
    return lines;
  }

  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    for (const auto& value : logged("argv"))
      for (const auto& arg : value.as_array()) out.emplace_back(arg.as_string());
    return out;
  }

  std::optional<boost::json::object> environment() const {
    auto values = logged("env");
    if (values.empty()) return std::nullopt;
    return values.front().as_object();
  }

  // The process ids the fake noted under `key` ("grandchild", "decoy").
  std::vector<pid_t> pids(std::string_view key) const {
    std::vector<pid_t> out;
    for (const auto& value : logged(key)) out.push_back(static_cast<pid_t>(value.to_number<long long>()));
    return out;
  }

 private:
  os_test::TempDir dir_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether `pid` names a process that has not ended (a zombie has).
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The running processes whose environment holds `entry` ("NAME=value") as a whole entry.
inline std::vector<pid_t> holding_entry(std::string_view entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const std::string block = os_test::read_text(item.path() / "environ");
    std::size_t at = 0;
    while (at < block.size()) {
      const auto end = std::min(block.find('\0', at), block.size());
      if (std::string_view(block).substr(at, end - at) == entry) {
        if (running(pid)) out.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

inline std::string owner_entry(std::string_view owner) {
  return "VANTREL_AGENT_PROCESS_OWNER=" + std::string(owner);
}

}  // namespace fake_agent
