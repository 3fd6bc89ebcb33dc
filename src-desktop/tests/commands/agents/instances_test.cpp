// The agent instance commands through the router, against the real agent services: the instances
// file in a fresh data folder, probes and updates of fake installed programs run through a fake
// login shell, latest versions from a fake npm registry, and model catalogues read from the fake
// agents of tests/support.

#include "commands/agents/instances.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/instances/instances_file.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/helpers.hpp"
#include "support/fake_installs.hpp"
#include "support/fake_login.hpp"
#include "support/fake_npm_registry.hpp"
#include "support/patterns.hpp"
#include "support/processes.hpp"

namespace commands_agents_instances_test {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using commands_test::text;
using test_support::FakeInstall;
using testing::HasSubstr;
using testing::StartsWith;

// The npm package name whose latest version the fake registry is told about; installed() and the
// failing-update cases both publish 2.1.0 under it, so a probe of a 2.0.0 program finds an update.
constexpr std::string_view claude_package = "@anthropic-ai/claude-code";

// The fake login shell and the registry of latest versions, made before the application's
// runtime, whose threads read the environment the login shell is named in.
struct Surroundings {
  test_support::FakeLogin login;
  test_support::FakeNpmRegistry registry;
};

// Surroundings is listed before ChatFixture, so by C++'s base-initialization order the fake login
// and registry are constructed before the fixture's runtime and destroyed after it.
class AgentCommands : private Surroundings, public commands_test::ChatFixture {
 protected:
  // The lambda points the update service at the fake registry and shortens its limits; the 3s
  // update limit is what the hung-update case measures against (at least 3s, under 15s).
  AgentCommands()
      : ChatFixture([this](agent::services::AgentServicesOptions& options) {
          options.updates.npm_registry = registry.base();
          options.updates.timings = {.registry = 2s, .brew = 5s, .update = 3s};
          options.updates.probe.timings = {.version = 5s, .sign_in = 5s, .account = 2s};
        }) {}

  // The folder of the fake login shell; every fake install, program and marker file of these tests
  // is placed under it.
  const fs::path& login_dir() const { return login.dir(); }
  test_support::FakeNpmRegistry& versions() { return registry; }

  // --- Answers ---------------------------------------------------------------------------------------

  static json::value value(const shell::Answer& answer) {
    if (!answer) throw std::runtime_error("failed: " + json::serialize(answer.error()));
    return *answer;
  }
  // The error text of a refused answer; a successful one gives "(answered ...)" instead, so
  // comparing it with an expected message fails and shows what was answered.
  static std::string error(const shell::Answer& answer) {
    if (answer) return "(answered " + json::serialize(*answer) + ")";
    return text(answer.error());
  }

  // --- Instances -------------------------------------------------------------------------------------

  shell::Answer save(json::value instance) { return call("save_agent_instance", {{"instance", std::move(instance)}}); }
  shell::Answer remove(std::string id) { return call("remove_agent_instance", {{"instanceId", std::move(id)}}); }
  shell::Answer probe(std::string id) { return call("probe_agent_instance", {{"instanceId", std::move(id)}}); }
  shell::Answer update(std::string id) { return call("update_agent_instance", {{"instanceId", std::move(id)}}); }

  // The whole list as the command answers it; value() throws if listing fails.
  json::array listed() { return value(call("list_agent_instances")).as_array(); }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& instance : listed()) ids.emplace_back(instance.at("id").as_string());
    return ids;
  }
  // Where the services keep the saved list inside the fresh data folder.
  fs::path instances_file() const { return data_dir() / "agent" / "instances.json"; }
  // The raw text of the instances file, compared before and after refused commands to show that
  // nothing was rewritten.
  std::string file_text() const { return os_test::read_text(instances_file()); }

  // Builds the object save_agent_instance takes for a Claude instance; "executable" is only
  // present when one is given, so tests can tell a missing key from a set one.
  static json::object claude_instance(std::string id, std::string name, std::optional<std::string> executable = {}) {
    json::object made{{"id", std::move(id)}, {"harness", "claude"}, {"displayName", std::move(name)}, {"enabled", true}};
    if (executable) made["executable"] = *executable;
    return made;
  }

  // --- Installed programs ----------------------------------------------------------------------------

  // Claude Code at version 2.0.0 laid out as its own installer lays it out (so it updates itself with
  // "update"), saved as the instance `id` whose program is a link to it; 2.1.0 is published.
  FakeInstall& installed(const std::string& id, const std::string& update_code = "") {
    // installs_ is a std::list, so the reference returned here stays valid when later calls add
    // more installs.
    auto& install = installs_.emplace_back(login_dir() / ("install-" + id));
    // The real program sits under a versions/2.0.0 folder, the layout a probe takes as the
    // program's own installer and therefore offers its "update" command for.
    const fs::path real = install.write_program(login_dir() / id / ".local/share/claude/versions/2.0.0", update_code);
    // The instance points at the link, not the real file; tests later move the link to a new real
    // file to change the installation behind an unchanged path.
    FakeInstall::link(link_of(id), real);
    versions().publish(std::string(claude_package), "2.1.0");
    // Saving through the router, so a refused save throws here instead of leaving a half-made
    // install.
    value(save(claude_instance(id, "Claude " + id, link_of(id).string())));
    return install;
  }
  fs::path link_of(const std::string& id) const { return login_dir() / id / "bin" / "claude"; }

  // The instance's program log: one line per call of the program, its update command included.
  static std::vector<std::string> calls(const FakeInstall& install) {
    std::vector<std::string> out;
    std::istringstream in(os_test::read_text(install.log()));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find('|')));
    return out;
  }
  // How many logged calls equal `line` exactly, used to check that an update command ran once or
  // not at all.
  static long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }

  // Starts a command coroutine on the runtime's executor and hands back a future, so a test can
  // issue other calls while it runs and then block on get() for its result.
  template <class T>
  std::future<T> later(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime().executor(), std::move(task), boost::asio::use_future);
  }

 private:
  // Owns the fake installs for the fixture's lifetime; std::list keeps element addresses fixed as
  // installs are added.
  std::list<FakeInstall> installs_;
};

// --- Listing, saving and removing --------------------------------------------------------------------

TEST_F(AgentCommands, TheListIsTheBuiltInsThenTheSavedInstancesInStoredOrder) {
  // The three built-ins come first, in this order, before any instance is saved.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"codex", "claude", "cursor"}));
  // The built-in ACP record is compared as text, which pins both its fields and their key order.
  EXPECT_EQ(json::serialize(listed()[2]),
            R"({"id":"cursor","harness":"acp","displayName":"Cursor","acpCommand":["cursor-agent","acp"],)"
            R"("enabled":true,"builtin":true})");

  // Two saves append in the order made; the third, under an existing id, must not move it to the
  // end.
  value(save(claude_instance("second", "Second")));
  value(save(claude_instance("first", "First")));
  // Replacing keeps the place.
  value(save(claude_instance("second", "Second again")));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"codex", "claude", "cursor", "second", "first"}));
  EXPECT_EQ(listed()[3].at("displayName"), "Second again");
  // What the list shows is what the file holds.
  std::vector<std::string> from_file;
  // Reads the file directly, bypassing the services, so the comparison shows the list was written
  // through.
  for (const auto& instance : agent::instances::load(data_dir())) from_file.push_back(instance.id);
  EXPECT_EQ(from_file, listed_ids());
}

TEST_F(AgentCommands, SavingAnswersTheInstanceAsStored) {
  // A blank id is made from the harness, the name and the clock.
  auto made = value(save(claude_instance("", "My Claude!"))).as_object();
  const std::string id(made.at("id").as_string());
  // The made id is echoed back and reused below, since its number is not known in advance.
  EXPECT_TRUE(test_support::full_match(id, "claude-my-claude-[0-9]{1,5}")) << id;
  EXPECT_EQ(json::serialize(made),
            R"({"id":")" + id + R"(","harness":"claude","displayName":"My Claude!","enabled":true})");

  // Saved again under that id it is replaced in place; the caller never decides "builtin".
  auto again = claude_instance(id, "  Renamed  ", "  /opt/claude ");
  again["enabled"] = false;
  again["builtin"] = true;
  again["acpCommand"] = json::array{"dropped"};
  again["unknownKey"] = "ignored";
  made = value(save(again)).as_object();
  EXPECT_EQ(json::serialize(made), R"({"id":")" + id +
                                       R"(","harness":"claude","displayName":"Renamed","executable":"/opt/claude",)"
                                       R"("enabled":false})");
  // Three built-ins plus the one saved instance: the second save replaced the first.
  EXPECT_EQ(listed_ids().size(), 4u);
  EXPECT_EQ(listed().back(), made);

  // A built-in keeps its flag whatever the argument says, and its place in the list.
  auto builtin = value(save(json::object{{"id", "codex"}, {"harness", "codex"}, {"displayName", "My Codex"},
                                         {"configDir", "~/codex-home"}, {"enabled", false}, {"builtin", false}}));
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(builtin.at("builtin"), true);
  EXPECT_EQ(builtin.at("configDir"), json::value((fs::path(home) / "codex-home").string()));
  // The changed built-in still comes first in the list.
  EXPECT_EQ(listed()[0], builtin);

  // An ACP instance keeps its command words, trimmed, and drops a configuration folder.
  auto acp = value(save(json::object{{"id", "gem"}, {"harness", "acp"}, {"displayName", "Gemini"},
                                     {"configDir", "/cfg"}, {"acpCommand", json::array{" gemini ", "", "--acp"}},
                                     {"enabled", true}}));
  EXPECT_EQ(json::serialize(acp),
            R"({"id":"gem","harness":"acp","displayName":"Gemini","acpCommand":["gemini","--acp"],"enabled":true})");
}

TEST_F(AgentCommands, RefusedSavesChangeNothing) {
  // The prefix of every argument-shape error; its detail after the colon is only pinned where the
  // case spells it out.
  const std::string invalid = "invalid args `instance` for command `save_agent_instance`: ";
  struct Case {
    std::string name;
    // nullopt means the "instance" key is left out of the arguments entirely.
    std::optional<json::value> instance;  // none: the argument is missing
    std::string answer;                   // the whole answer, or its start for argument errors
  };
  const std::vector<Case> cases{
      {"no argument", std::nullopt, invalid},
      {"not an object", json::value("claude"), invalid},
      {"no harness", json::parse(R"({"id":"x","displayName":"X","enabled":true})"), invalid + "missing field `harness`"},
      {"unknown harness", json::parse(R"({"id":"x","harness":"gpt","displayName":"X","enabled":true})"), invalid},
      {"enabled as text", json::parse(R"({"id":"x","harness":"claude","displayName":"X","enabled":"yes"})"), invalid},
      {"command words not texts", json::parse(R"({"id":"x","harness":"acp","displayName":"X","acpCommand":[1],"enabled":true})"),
       invalid},
      {"blank name", claude_instance("x", " \t "), "Give the instance a name."},
      {"program not a name or path", claude_instance("x", "X", "my claude"),
       "The CLI path must be a CLI command name, an absolute path, or a path starting with ~/."},
      {"program with a NUL", claude_instance("x", "X", std::string("/bin/claude\0x", 13)),
       "The CLI path must be a CLI command name, an absolute path, or a path starting with ~/."},
      {"relative configuration folder",
       json::parse(R"({"id":"x","harness":"codex","displayName":"X","configDir":"cfg/codex","enabled":true})"),
       "The configuration directory must be an absolute path or a path starting with ~/."},
      {"ACP without a command", json::parse(R"({"id":"x","harness":"acp","displayName":"X","acpCommand":[" ",""],"enabled":true})"),
       "Give the ACP agent its command."},
  };
  // A saved instance first, so the list and the file have content that a refused save could
  // disturb.
  value(save(claude_instance("kept", "Kept")));
  const auto before = listed();
  const std::string file_before = file_text();
  for (const auto& c : cases) {
    json::object args;
    if (c.instance) args["instance"] = *c.instance;
    const auto answer = call("save_agent_instance", std::move(args));
    // Argument errors are matched by their start, since their detail is not pinned; the texts the
    // services make are matched whole.
    if (c.answer.starts_with(invalid))
      EXPECT_THAT(error(answer), StartsWith(c.answer)) << c.name;
    else
      EXPECT_EQ(error(answer), c.answer) << c.name;
    // Each refused save leaves both the listed instances and the file text exactly as before.
    EXPECT_EQ(listed(), before) << c.name;
    EXPECT_EQ(file_text(), file_before) << c.name;
  }
}

// An id is only ever a key of the list: never a path, never trimmed on removal.
TEST_F(AgentCommands, HostileIdsAreKeysNotPaths) {
  // Ids shaped like paths, with a newline, with a NUL (the explicit length keeps it), a very long
  // one and non-ASCII bytes; each must be saved and echoed unchanged.
  const std::vector<std::string> ids{"../../outside", "/etc/passwd", "a/b", "line\nbreak", std::string("nul\0byte", 8),
                                     std::string(10'000, 'x'), "\xF0\x9F\x98\x80"};
  for (const auto& id : ids) {
    auto saved = value(save(claude_instance(id, "Hostile")));
    EXPECT_EQ(saved.at("id"), json::value(json::string(id)));
  }
  // Three built-ins plus one instance per hostile id: none merged with another or was dropped.
  EXPECT_EQ(listed().size(), 3 + ids.size());
  // Nothing but the instances file was written, in its folder.
  std::vector<std::string> written;
  // Walks everything under the agent folder; a path-like id written as a file would show up here
  // as a second entry.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "agent"))
    if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(data_dir()).string());
  EXPECT_EQ(written, (std::vector<std::string>{"agent/instances.json"}));
  EXPECT_EQ(agent::instances::load(data_dir()).size(), 3 + ids.size());
  EXPECT_FALSE(fs::exists(folder() / "outside"));

  // Removal matches the id exactly.
  for (const std::string near : {"../../outside ", " ../../outside", "../outside", "", "CLAUDE", "claude "})
    EXPECT_EQ(error(remove(near)), "Unknown agent instance.") << near;
  // A successful removal answers null.
  for (const auto& id : ids) EXPECT_TRUE(value(remove(id)).is_null());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"codex", "claude", "cursor"}));
  // Back to the three built-ins in the file as well as in the list.
  EXPECT_EQ(agent::instances::load(data_dir()).size(), 3u);
}

TEST_F(AgentCommands, RemovingRefusesBuiltInsAndUnknownIds) {
  value(save(claude_instance("mine", "Mine")));
  struct Case {
    std::string name;
    json::object args;
    std::string answer;
  };
  // Refusals of a built-in, an unknown id and wrongly typed or missing arguments; the list and the
  // file must stay as they are after each.
  const std::vector<Case> cases{
      {"built-in", {{"instanceId", "claude"}}, "A built-in instance can be disabled, not removed."},
      {"unknown", {{"instanceId", "nobody"}}, "Unknown agent instance."},
      {"missing", {}, "invalid args `instanceId` for command `remove_agent_instance`: "},
      {"a number", {{"instanceId", 5}}, "invalid args `instanceId` for command `remove_agent_instance`: "},
      {"null", {{"instanceId", nullptr}}, "invalid args `instanceId` for command `remove_agent_instance`: "},
  };
  const std::string file_before = file_text();
  for (const auto& c : cases) {
    // StartsWith also matches a whole expected text, so one check serves both the full messages
    // and the argument-error prefixes.
    EXPECT_THAT(error(call("remove_agent_instance", c.args)), StartsWith(c.answer)) << c.name;
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"codex", "claude", "cursor", "mine"})) << c.name;
    EXPECT_EQ(file_text(), file_before) << c.name;
  }
  EXPECT_TRUE(value(remove("mine")).is_null());
  // A second removal of the same id is refused, as the id is no longer listed.
  EXPECT_EQ(error(remove("mine")), "Unknown agent instance.");
  EXPECT_EQ(agent::instances::load(data_dir()).size(), 3u);
}

// The instances file turned into a folder after start-up: every write fails with its text, the
// folder is left alone, and the list in memory keeps the change until a write succeeds.
TEST_F(AgentCommands, AnInstancesFileThatIsAFolder) {
  value(save(claude_instance("before", "Before")));
  // The file is replaced by a folder with a child, so the next write cannot replace it and no
  // removal can clear it.
  fs::remove(instances_file());
  fs::create_directories(instances_file() / "inside");

  const auto saved = save(claude_instance("kept-in-memory", "Kept"));
  ASSERT_FALSE(saved);
  // Every failed write answers this same text, naming the file's path.
  const std::string refused = "Could not replace " + instances_file().string() + ": Is a directory.";
  EXPECT_EQ(error(saved), refused);
  // The save was refused, yet the list in memory already holds the new instance.
  EXPECT_THAT(listed_ids(), testing::Contains("kept-in-memory"));
  const auto removed = remove("before");
  ASSERT_FALSE(removed);
  EXPECT_EQ(error(removed), refused);
  // Likewise the refused removal has already taken the instance out of memory.
  EXPECT_THAT(listed_ids(), testing::Not(testing::Contains("before")));
  EXPECT_TRUE(fs::is_directory(instances_file() / "inside"));
  // No temporary file of the failed writes is left beside the instances file.
  for (const auto& entry : fs::directory_iterator(data_dir() / "agent"))
    EXPECT_THAT(entry.path().filename().string(), testing::Not(HasSubstr(".tmp"))) << entry.path();

  // Once the folder is gone the next save writes the whole list.
  fs::remove_all(instances_file());
  value(save(claude_instance("after", "After")));
  std::vector<std::string> from_file;
  for (const auto& instance : agent::instances::load(data_dir())) from_file.push_back(instance.id);
  EXPECT_EQ(from_file, (std::vector<std::string>{"codex", "claude", "cursor", "kept-in-memory", "after"}));
}

TEST_F(AgentCommands, WithoutAgentServicesEveryCommandSaysSo) {
  // Drops the agent services so that every command finds them missing.
  core().agents.reset();
  const std::string not_started(commands::agents_not_started_text);
  EXPECT_EQ(error(call("list_agent_instances")), not_started);
  EXPECT_EQ(error(save(claude_instance("x", "X"))), not_started);
  EXPECT_EQ(error(remove("x")), not_started);
  EXPECT_EQ(error(probe("claude")), not_started);
  // The update command answers "failed" here, not the not-started text the other commands give.
  EXPECT_EQ(error(update("claude")), "failed");
  // The repository is opened first, so the path is one the command would accept and only the
  // missing services remain to refuse it.
  open_repository(repo());
  EXPECT_EQ(error(call("list_instance_models", {{"instanceId", "claude"}, {"path", repo().string()}})), not_started);
}

// --- Probes ------------------------------------------------------------------------------------------

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_F(AgentCommands, AProbeReportsTheProgramAndWhatWouldUpdateIt) {
  installed("own");
  // Reading the clock before and after the probe brackets the time it reports as checked.
  const auto before = now_ms();
  auto status = value(probe("own")).as_object();
  const auto after = now_ms();

  std::vector<std::string> keys;
  for (const auto& entry : status) keys.emplace_back(entry.key());
  // The keys and their order are pinned; "message" is absent for a program that answered.
  EXPECT_EQ(keys, (std::vector<std::string>{"instanceId", "checkedAtMs", "installed", "version", "auth", "update"}));
  EXPECT_EQ(status.at("instanceId"), "own");
  const auto checked = status.at("checkedAtMs").to_number<std::uint64_t>();
  EXPECT_GE(checked, before);
  EXPECT_LE(checked, after);
  EXPECT_EQ(status.at("installed"), true);
  EXPECT_EQ(status.at("version"), "2.0.0");
  // The update command is the link's path and "update", each single-quoted.
  EXPECT_EQ(json::serialize(status.at("update")),
            R"({"state":"update_available","latestVersion":"2.1.0","canUpdate":true,"command":"')" +
                link_of("own").string() + R"(' 'update'"})");
  // One registry request: the probe asked for the latest version once.
  EXPECT_EQ(versions().requests().size(), 1u);
}

TEST_F(AgentCommands, AProgramThatCannotBeAskedIsAStatusNotAFailure) {
  struct Case {
    std::string name;
    // An empty body means no file is written, so the program does not exist.
    std::string program;  // sh body; empty: no program at all
  };
  const std::vector<Case> cases{
      {"missing", ""},
      {"fails", "exit 1"},
      {"not executable", "#not executable"},
  };
  for (const auto& c : cases) {
    const fs::path program = login_dir() / "programs" / c.name / "claude";
    if (!c.program.empty()) test_support::write_script(program, c.program);
    // Owner read only, so the script exists but cannot be run.
    if (c.name == "not executable") fs::permissions(program, fs::perms::owner_read);
    // The case's index in the vector, so ids run "probe-0", "probe-1", "probe-2".
    const std::string id = "probe-" + std::to_string(&c - cases.data());
    value(save(claude_instance(id, c.name, program.string())));
    auto status = value(probe(id)).as_object();
    EXPECT_EQ(status.at("installed"), false) << c.name;
    EXPECT_EQ(status.at("message"),
              json::value(program.string() + " is not installed, did not start, or did not answer in time."))
        << c.name;
    EXPECT_FALSE(status.contains("version")) << c.name;
    EXPECT_EQ(json::serialize(status.at("auth")), R"({"state":"unknown"})") << c.name;
    // Not installed: nothing for an update to work from.
    EXPECT_EQ(error(update(id)), "check_required") << c.name;
  }
}

TEST_F(AgentCommands, ProbingNamesOneInstanceExactly) {
  struct Case {
    std::string name;
    json::object args;
    std::string answer;
  };
  const std::string invalid = "invalid args `instanceId` for command `probe_agent_instance`: ";
  // An id is matched exactly: padded, path-like and empty ids are unknown, while a missing or
  // non-text id is an argument error.
  const std::vector<Case> cases{
      {"unknown", {{"instanceId", "nobody"}}, "Unknown agent instance."},
      {"padded", {{"instanceId", " claude"}}, "Unknown agent instance."},
      {"path", {{"instanceId", "../claude"}}, "Unknown agent instance."},
      {"empty", {{"instanceId", ""}}, "Unknown agent instance."},
      {"missing", {}, invalid},
      {"array", {{"instanceId", json::array{"claude"}}}, invalid},
  };
  for (const auto& c : cases) EXPECT_THAT(error(call("probe_agent_instance", c.args)), StartsWith(c.answer)) << c.name;
}

// --- Updates -----------------------------------------------------------------------------------------

TEST_F(AgentCommands, AnUpdateWorksFromTheLastProbe) {
  // installed() saves the instance but does not probe it.
  auto& install = installed("own");
  // Never probed since start-up.
  EXPECT_EQ(error(update("own")), "check_required");
  value(probe("own"));

  auto result = value(update("own")).as_object();
  EXPECT_EQ(result.at("outcome"), "succeeded");
  EXPECT_EQ(result.at("status").at("version"), "2.1.0");
  EXPECT_EQ(result.at("status").at("update").at("state"), "current");
  EXPECT_EQ(result.begin()->key(), "outcome");
  // The program's own "update" ran exactly once.
  EXPECT_EQ(count(calls(install), "program update"), 1);
  // The latest version is asked again after the update.
  EXPECT_EQ(versions().requests().size(), 2u);

  // A program that still reports its old version after the update: no failure, but unchanged.
  auto& stuck = installed("stuck");
  // After its update this program still reports 2.0.0, so the update ends without error but as
  // "unchanged".
  stuck.set_next_version("2.0.0");
  value(probe("stuck"));
  result = value(update("stuck")).as_object();
  EXPECT_EQ(result.at("outcome"), "unchanged");
  EXPECT_EQ(result.at("status").at("version"), "2.0.0");
  EXPECT_EQ(result.at("status").at("update").at("state"), "update_available");
  EXPECT_EQ(count(calls(stuck), "program update"), 1);
}

TEST_F(AgentCommands, AnUpdateRefusesWhatChangedSinceTheProbe) {
  auto& install = installed("own");
  value(probe("own"));

  // Unknown ids, however close to a real one.
  for (const std::string id : {"nobody", "own ", "OWN", ""}) EXPECT_EQ(error(update(id)), "installation_changed") << id;

  // The instance saved with another field.
  auto renamed = claude_instance("own", "Renamed", link_of("own").string());
  value(save(renamed));
  EXPECT_EQ(error(update("own")), "installation_changed");
  value(probe("own"));

  // The program moved to another real file behind the same link.
  const fs::path moved = install.write_program(login_dir() / "own" / ".local/share/claude/versions/2.0.1");
  FakeInstall::link(link_of("own"), moved);
  EXPECT_EQ(error(update("own")), "installation_changed");
  EXPECT_EQ(count(calls(install), "program update"), 0);

  // A new probe makes it updatable again.
  value(probe("own"));
  EXPECT_EQ(value(update("own")).at("outcome"), "succeeded");
  EXPECT_EQ(count(calls(install), "program update"), 1);
}

TEST_F(AgentCommands, UpdatesThatCannotRunOrDoNotFinish) {
  struct Case {
    std::string name;
    std::string update_code;  // what the program's "update" does
    // False puts the program under opt/claude, a layout the probe offers no update command for, so
    // the update is "unsupported".
    bool own_installer;       // laid out where it can update itself
    std::string answer;
  };
  // Never probed, so an update of it stops at check_required; used below to show no earlier update
  // blocks the next.
  value(save(claude_instance("never-probed", "Never probed")));
  const std::vector<Case> cases{
      {"no update command", "", false, "unsupported"},
      {"update fails", "exit 1", true, "failed"},
      {"update hangs", "sleep 30 & echo $! > '" + (login_dir() / "hung.pid").string() + "'; wait", true, "timed_out"},
  };
  for (const auto& c : cases) {
    // The case's index makes the id, "case-0" to "case-2".
    const std::string id = "case-" + std::to_string(&c - cases.data());
    FakeInstall install(login_dir() / ("install-" + id));
    const fs::path real = c.own_installer
                              ? login_dir() / id / ".local/share/claude/versions/2.0.0"
                              : login_dir() / id / "opt/claude";
    install.write_program(real, c.update_code);
    FakeInstall::link(link_of(id), real);
    versions().publish(std::string(claude_package), "2.1.0");
    value(save(claude_instance(id, id, link_of(id).string())));
    auto status = value(probe(id));
    // canUpdate follows the layout: true only under the installer's versions folder.
    EXPECT_EQ(status.at("update").at("canUpdate"), c.own_installer) << c.name;

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error(update(id)), c.answer) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    // A hung update must last at least the 3s limit set in the constructor and end well before the
    // 30s sleep would.
    if (c.answer == "timed_out") {
      EXPECT_GE(took, 3s) << c.name;
      EXPECT_LT(took, 15s) << c.name;
      // The update command's process group went with it.
      const pid_t hung = test_support::read_pid((login_dir() / "hung.pid").string());
      ASSERT_NE(hung, 0);
      EXPECT_TRUE(test_support::process_gone(hung));
    }
    // Whatever happened, the next update may start at once: it gets as far as the missing probe.
    EXPECT_EQ(error(update("never-probed")), "check_required") << c.name;
  }
}

TEST_F(AgentCommands, OneUpdateAtATimeInTheWholeApplication) {
  const fs::path started = login_dir() / "slow-started";
  // The slow update touches a marker file, sleeps 2s, then copies the install's next-version file
  // over its version file.
  auto& slow = installed("slow", "touch '" + started.string() + "'; sleep 2; cp '" +
                                     (login_dir() / "install-slow" / "next-version").string() + "' '" +
                                     (login_dir() / "install-slow" / "version").string() + "'");
  installed("other");
  value(probe("slow"));
  value(probe("other"));

  // Called directly as a coroutine through later(), so it runs while the test issues more calls.
  auto first = later(commands::update_agent_instance(core(), "slow"));
  // Waits for the marker, so the update is surely under way before the checks below.
  ASSERT_TRUE(fake_agent::eventually([&] { return fs::exists(started); }));
  // Another instance, and the same one, while it runs.
  EXPECT_EQ(error(update("other")), "already_running");
  EXPECT_EQ(error(update("slow")), "already_running");
  // A probe may run meanwhile.
  EXPECT_EQ(value(probe("other")).at("installed"), true);

  // Blocks until the first update ends; it must succeed and have run the program's update once.
  auto done = first.get();
  ASSERT_TRUE(done) << json::serialize(agent::model::to_value(done.error()));
  EXPECT_EQ(done->outcome, agent::model::AgentUpdateOutcome::succeeded);
  EXPECT_EQ(count(calls(slow), "program update"), 1);
  // Once it ended, an update of the other instance runs.
  EXPECT_EQ(value(update("other")).at("outcome"), "succeeded");
}

// --- Model catalogues --------------------------------------------------------------------------------

// Claude's start-up exchange answering two models, after `delay` seconds.
std::vector<json::value> claude_catalogue(double delay = 0) {
  std::vector<json::value> steps{json::parse(
      R"({"expect_keep":{"type":"control_request","request":{"subtype":"initialize"}},"keep":["request_id"]})")};
  // A sleep step is added only for a positive delay, which keeps a read running long enough to be
  // overlapped.
  if (delay > 0) steps.push_back(json::object{{"sleep", delay}});
  steps.push_back(json::parse(
      R"({"send":{"type":"control_response","response":{"subtype":"success","request_id":"$request_id",)"
      R"("response":{"models":[{"value":"claude-opus-4-1","displayName":"Opus"},)"
      R"({"value":"claude-haiku-4","displayName":"Haiku"}]}}}})"));
  return steps;
}

// The ids of a model list answer, in its order.
std::vector<std::string> model_ids(const json::value& models) {
  std::vector<std::string> ids;
  for (const auto& model : models.as_array()) ids.emplace_back(model.at("id").as_string());
  return ids;
}

// How many times the fake agent was started, and in which folders.
std::vector<std::string> started_in(const fake_agent::Scenario& scenario) {
  std::vector<std::string> folders;
  for (const auto& cwd : scenario.logged("cwd")) folders.emplace_back(cwd.as_string());
  return folders;
}

TEST_F(AgentCommands, InstanceModelsAreReadInTheOpenRepository) {
  fake_agent::Scenario scenario(claude_catalogue());
  use_claude(scenario);
  open_repository(repo());

  // The path as given may differ from the open one by separators; the agent starts in the open one.
  for (const std::string& given : {repo().string(), repo().string() + "/", repo().string() + "//"}) {
    auto models = value(call("list_instance_models", {{"instanceId", "claude"}, {"path", given}}));
    // In the agent's order, written as the model records write themselves.
    EXPECT_EQ(json::serialize(models), R"([{"id":"claude-opus-4-1","name":"Claude Opus 4.1"},)"
                                       R"({"id":"claude-haiku-4","name":"Claude Haiku 4"}])")
        << given;
  }
  // Every call read the catalogue anew, in the repository's folder.
  EXPECT_EQ(started_in(scenario), std::vector<std::string>(3, repo().string()));
  // No live worktree is left for the repository once the reads ended.
  EXPECT_FALSE(core().agents->helpers.has_live_worktree(repo()));
}

TEST_F(AgentCommands, InstanceModelsRefuseBeforeAnythingStarts) {
  fake_agent::Scenario scenario(claude_catalogue());
  use_claude(scenario);
  open_repository(repo());
  const std::string invalid_path = "invalid args `path` for command `list_instance_models`: ";
  const std::string invalid_id = "invalid args `instanceId` for command `list_instance_models`: ";
  struct Case {
    std::string name;
    json::object args;
    std::string answer;
  };
  // Paths that are not the open repository, by location, a parent or ".." step, relativity, case
  // or a NUL, are refused; so are unknown instances and bad arguments.
  const std::vector<Case> cases{
      {"not open", {{"instanceId", "claude"}, {"path", (folder() / "elsewhere").string()}}, "This repository is not open."},
      {"parent step", {{"instanceId", "claude"}, {"path", (repo() / "..").string()}}, "This repository is not open."},
      {"through ..", {{"instanceId", "claude"}, {"path", (repo() / ".." / "repo").string()}}, "This repository is not open."},
      {"relative", {{"instanceId", "claude"}, {"path", "repo"}}, "This repository is not open."},
      {"empty", {{"instanceId", "claude"}, {"path", ""}}, "This repository is not open."},
      {"root", {{"instanceId", "claude"}, {"path", "/"}}, "This repository is not open."},
      {"other case", {{"instanceId", "claude"}, {"path", folder().string() + "/REPO"}}, "This repository is not open."},
      {"NUL inside", {{"instanceId", "claude"}, {"path", repo().string() + std::string("\0x", 2)}},
       "This repository is not open."},
      {"unknown instance", {{"instanceId", "nobody"}, {"path", repo().string()}}, "Unknown agent instance."},
      {"padded instance", {{"instanceId", "claude "}, {"path", repo().string()}}, "Unknown agent instance."},
      {"no instance", {{"path", repo().string()}}, invalid_id},
      {"no path", {{"instanceId", "claude"}}, invalid_path},
      {"path as number", {{"instanceId", "claude"}, {"path", 1}}, invalid_path},
  };
  for (const auto& c : cases)
    EXPECT_THAT(error(call("list_instance_models", c.args)), StartsWith(c.answer)) << c.name;

  // A removal of the repository in progress refuses like a closed repository.
  {
    // A removal of the repository reserved within this scope refuses the read with its own text.
    commands::WorktreeRemovals removal(core());
    ASSERT_TRUE(removal.reserve(repo()));
    EXPECT_EQ(error(call("list_instance_models", {{"instanceId", "claude"}, {"path", repo().string()}})),
              "This worktree is being removed. Wait for deletion to finish.");
  }
  // None of the refused calls started the agent.
  EXPECT_TRUE(started_in(scenario).empty());
  // The engine plays no part.
  engine_failed("The chat engine could not open.");
  EXPECT_TRUE(value(call("list_instance_models", {{"instanceId", "claude"}, {"path", repo().string()}})).is_array());
}

TEST_F(AgentCommands, OneCatalogueReadPerInstanceAndFolderAtATime) {
  // A 1s delay keeps the first read running while the second call is made.
  fake_agent::Scenario scenario(claude_catalogue(1.0));
  use_claude(scenario);
  open_repository(repo());
  auto first = later(commands::list_instance_models(core(), "claude", repo()));
  // A live worktree for the repository shows the first read has started the agent.
  ASSERT_TRUE(fake_agent::eventually([&] { return core().agents->helpers.has_live_worktree(repo()); }));
  // A second read for the same instance and folder is refused while the first runs.
  EXPECT_EQ(error(call("list_instance_models", {{"instanceId", "claude"}, {"path", repo().string()}})),
            "The models of this provider are being read. Try again.");
  auto read = first.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->empty());
  // Only the first read started the agent.
  EXPECT_EQ(started_in(scenario).size(), 1u);
  // Free again once the first read ended.
  EXPECT_TRUE(value(call("list_instance_models", {{"instanceId", "claude"}, {"path", repo().string()}})).is_array());
}

TEST_F(AgentCommands, AgentModelsAreReadInTheThreadsWorktree) {
  fake_agent::Scenario scenario(claude_catalogue());
  use_claude(scenario);
  open_repository(repo());
  create_thread(repo(), "t1");

  // "refresh" changes nothing: every read is fresh.
  const std::vector<std::optional<json::value>> refreshes{std::nullopt, json::value(nullptr), json::value(true),
                                                          json::value(false)};
  for (const auto& refresh : refreshes) {
    json::object args{{"threadId", "t1"}, {"instanceId", "claude"}};
    if (refresh) args["refresh"] = *refresh;
    auto models = value(call("list_agent_models", std::move(args)));
    EXPECT_EQ(model_ids(models), (std::vector<std::string>{"claude-opus-4-1", "claude-haiku-4"}));
  }
  EXPECT_EQ(started_in(scenario), std::vector<std::string>(refreshes.size(), repo().string()));

  // Any instance may be asked, not only the thread's own.
  const fs::path program = folder() / "other-program";
  std::string script;
  for (const auto& [name, value] : scenario.env()) script += "export " + name + "='" + value + "'\n";
  test_support::write_script(program, script + "exec '" + fake_agent::program("fake_claude").string() + "' \"$@\"");
  value(save(claude_instance("other", "Other", program.string())));
  EXPECT_EQ(model_ids(value(call("list_agent_models", {{"threadId", "t1"}, {"instanceId", "other"}}))),
            (std::vector<std::string>{"claude-opus-4-1", "claude-haiku-4"}));
  // The other instance's read added exactly one start.
  EXPECT_EQ(started_in(scenario).size(), refreshes.size() + 1);

  const std::string invalid = " for command `list_agent_models`: ";
  struct Case {
    std::string name;
    json::object args;
    std::string answer;
  };
  // Thread and instance ids are matched as keys; a non-boolean refresh or a missing id is an
  // argument error.
  const std::vector<Case> cases{
      {"unknown thread", {{"threadId", "t2"}, {"instanceId", "claude"}}, "Unknown thread."},
      {"thread id as a path", {{"threadId", "../t1"}, {"instanceId", "claude"}}, "Unknown thread."},
      {"unknown instance", {{"threadId", "t1"}, {"instanceId", "nobody"}}, "Unknown agent instance."},
      {"refresh as text", {{"threadId", "t1"}, {"instanceId", "claude"}, {"refresh", "yes"}},
       "invalid args `refresh`" + invalid},
      {"no thread", {{"instanceId", "claude"}}, "invalid args `threadId`" + invalid},
      {"no instance", {{"threadId", "t1"}}, "invalid args `instanceId`" + invalid},
  };
  for (const auto& c : cases) EXPECT_THAT(error(call("list_agent_models", c.args)), StartsWith(c.answer)) << c.name;

  // With the repository closed the thread's read is refused, before any start.
  close_repository(repo());
  EXPECT_EQ(error(call("list_agent_models", {{"threadId", "t1"}, {"instanceId", "claude"}})),
            "This repository is not open.");
  // Unlike the instance catalogue, a thread's read fails with the engine's error text.
  engine_failed("The chat engine could not open.");
  EXPECT_EQ(error(call("list_agent_models", {{"threadId", "t1"}, {"instanceId", "claude"}})),
            "The chat engine could not open.");
  // No refused call started the agent: the count is unchanged since the other instance's read.
  EXPECT_EQ(started_in(scenario).size(), refreshes.size() + 1);
}

}  // namespace

}  // namespace commands_agents_instances_test
