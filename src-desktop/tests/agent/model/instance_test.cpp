/*
 * Tests the JSON form of agent instances and their status: exact written text, the list reader's
 * acceptance and refusal cases, the single-value readers, equality over every field, and the
 * update error words. acp_instance fills every field, so a round trip through writing and reading
 * must keep each one.
 */
#include "agent/model/instance.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "model_test_support.hpp"

namespace agent::model {
namespace agent_model_instance_test {
namespace {

using model_test::failure;

AgentInstance acp_instance() {
  // Positional fields: id, harness, display name, executable, config folder, command, enabled,
  // builtin. Here enabled is false and builtin is true, the opposite of the minimal instance
  // below.
  return AgentInstance{"cursor", AgentHarness::acp, "Cursor", "/usr/local/bin/cursor-agent", "/home/u/.cursor",
                       {"cursor-agent", "acp"}, false, true};
}

TEST(AgentInstanceText, GoldenTexts) {
  const AgentInstance minimal{"claude", AgentHarness::claude, "Claude Code", {}, {}, {}, true, false};
  EXPECT_EQ(write(minimal), R"({"id":"claude","harness":"claude","displayName":"Claude Code","enabled":true})");
  // A disabled instance still says so; an empty command and a false builtin flag are left out.
  const AgentInstance disabled{"codex", AgentHarness::codex, "Codex", {}, {}, {}, false, false};
  EXPECT_EQ(write(disabled), R"({"id":"codex","harness":"codex","displayName":"Codex","enabled":false})");

  const std::string full =
      R"({"id":"cursor","harness":"acp","displayName":"Cursor","executable":"/usr/local/bin/cursor-agent",)"
      R"("configDir":"/home/u/.cursor","acpCommand":["cursor-agent","acp"],"enabled":false,"builtin":true})";
  EXPECT_EQ(write(acp_instance()), full);
  EXPECT_EQ(write(std::vector<AgentInstance>{minimal, acp_instance()}),
            "[" + write(minimal) + "," + full + "]");
  // to_value builds the same JSON tree as parsing the written text.
  EXPECT_EQ(to_value(acp_instance()), boost::json::parse(full));

  const auto back = read_agent_instances("[" + full + "]");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->front(), acp_instance());
}

struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::string_view rewritten;
  std::string_view error;
};

TEST(AgentInstanceText, ListReaderCases) {
  // Keys may come in any order and are written back in field order. Null executable and folder
  // read as absent, and unknown keys are skipped. An empty folder is kept as "". With both harness
  // and enabled missing, the message names harness. builtin refuses null even though executable
  // accepts it, and a single bad element fails the whole list.
  const ReadCase cases[] = {
      {"only the required keys", R"([{"enabled":true,"displayName":"C","harness":"claude","id":"c"}])",
       R"([{"id":"c","harness":"claude","displayName":"C","enabled":true}])", ""},
      {"null executable and folder, a key of a newer version",
       R"([{"id":"c","harness":"codex","displayName":"C","executable":null,"configDir":null,"enabled":true,"sandbox":{"a":1}}])",
       R"([{"id":"c","harness":"codex","displayName":"C","enabled":true}])", ""},
      {"empty config folder is kept", R"([{"id":"c","harness":"codex","displayName":"C","configDir":"","enabled":true}])",
       R"([{"id":"c","harness":"codex","displayName":"C","configDir":"","enabled":true}])", ""},
      {"harness with a capital", R"([{"id":"c","harness":"Claude","displayName":"C","enabled":true}])", "",
       "unknown variant `Claude`, expected one of `claude`, `codex`, `acp`"},
      {"missing harness and enabled names harness", R"([{"id":"c","displayName":"C"}])", "",
       "missing field `harness`"},
      {"missing enabled", R"([{"id":"c","harness":"acp","displayName":"C"}])", "", "missing field `enabled`"},
      {"id twice", R"([{"id":"c","id":"d","harness":"acp","displayName":"C","enabled":true}])", "",
       "duplicate field `id`"},
      {"enabled as text", R"([{"id":"c","harness":"acp","displayName":"C","enabled":"yes"}])", "",
       "invalid type: string \"yes\", expected a boolean"},
      {"builtin as null", R"([{"id":"c","harness":"acp","displayName":"C","enabled":true,"builtin":null}])", "",
       "invalid type: null, expected a boolean"},
      {"command with a number", R"([{"id":"c","harness":"acp","displayName":"C","enabled":true,"acpCommand":["a",1]}])",
       "", "invalid type: integer `1`, expected a string"},
      {"one bad element fails the list",
       R"([{"id":"c","harness":"acp","displayName":"C","enabled":true},{"id":"d"}])", "", "missing field `harness`"},
      {"an element that is no object", R"([7])", "", "invalid type: integer `7`, expected struct AgentInstance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_agent_instances(c.text);
    EXPECT_EQ(failure(read), c.error);
    if (read) {
      EXPECT_EQ(write(*read), c.rewritten);
    }
  }
}

TEST(AgentInstanceText, ArgumentAndHarnessReaders) {
  // An instance read back from its own written value equals the original.
  const auto instance = read_agent_instance_value(boost::json::parse(write(acp_instance())));
  ASSERT_TRUE(instance.has_value()) << instance.error().message;
  EXPECT_EQ(*instance, acp_instance());
  EXPECT_EQ(failure(read_agent_instance_value(boost::json::parse(R"({"id":"c"})"))), "missing field `harness`");

  EXPECT_EQ(read_agent_harness_value(boost::json::parse(R"("acp")")), AgentHarness::acp);
  EXPECT_EQ(failure(read_agent_harness_value(boost::json::parse(R"("ACP")"))),
            "unknown variant `ACP`, expected one of `claude`, `codex`, `acp`");
}

TEST(AgentInstanceEquality, EveryFieldCounts) {
  AgentInstance other_word = acp_instance();
  // Only the last command word changes, and that alone makes the instances unequal.
  other_word.acp_command.back() = "--acp";
  EXPECT_NE(other_word, acp_instance());

  AgentInstance empty_dir = acp_instance();
  empty_dir.config_dir = "";
  AgentInstance no_dir = acp_instance();
  no_dir.config_dir.reset();
  // An empty folder and no folder are not equal, matching the reader, which keeps "" and drops
  // null.
  EXPECT_NE(empty_dir, no_dir);
  EXPECT_EQ(AgentInstance(acp_instance()), acp_instance());
}

TEST(AgentInstanceStatusText, GoldenTexts) {
  AgentInstanceStatus nothing;
  nothing.instance_id = "codex";
  nothing.checked_at_ms = 1714557600000;
  nothing.message = "Codex is not installed, did not start, or did not answer in time.";
  // With installed false, version, models and update are left out. auth is still written, as state
  // unknown.
  EXPECT_EQ(write(nothing),
            R"({"instanceId":"codex","checkedAtMs":1714557600000,"installed":false,"auth":{"state":"unknown"},)"
            R"("message":"Codex is not installed, did not start, or did not answer in time."})");

  AgentInstanceStatus found;
  found.instance_id = "claude";
  found.checked_at_ms = 5;
  found.installed = true;
  found.version = "2.1.0";
  found.auth = {AgentAuthState::authenticated, "Max plan", "me@example.com"};
  found.models = {ModelDescriptor{"sonnet", "Sonnet", true, false, {}}};
  // The nullopt last field is left out, while canUpdate false is written.
  found.update = AgentVersionAdvisory{AgentVersionState::update_available, "2.2.0", false, std::nullopt};
  const std::string found_text =
      R"({"instanceId":"claude","checkedAtMs":5,"installed":true,"version":"2.1.0",)"
      R"("auth":{"state":"authenticated","label":"Max plan","email":"me@example.com"},)"
      R"("models":[{"id":"sonnet","name":"Sonnet","isDefault":true}],)"
      R"("update":{"state":"update_available","latestVersion":"2.2.0","canUpdate":false}})";
  EXPECT_EQ(write(found), found_text);
  EXPECT_EQ(to_value(found), boost::json::parse(found_text));

  const AgentUpdateResult result{AgentUpdateOutcome::unchanged, nothing};
  // The status is nested as exactly its own written object.
  EXPECT_EQ(write(result), R"({"outcome":"unchanged","status":)" + write(nothing) + "}");
}

TEST(AgentUpdateErrorText, IsABareString) {
  const std::pair<AgentUpdateError, std::string_view> words[] = {
      {AgentUpdateError::already_running, R"("already_running")"},
      {AgentUpdateError::check_required, R"("check_required")"},
      {AgentUpdateError::unsupported, R"("unsupported")"},
      {AgentUpdateError::installation_changed, R"("installation_changed")"},
      {AgentUpdateError::failed, R"("failed")"},
      {AgentUpdateError::timed_out, R"("timed_out")"},
  };
  // Each update error is written as a bare JSON string, both as text and as a value.
  for (const auto& [error, text] : words) {
    EXPECT_EQ(write(error), text);
    EXPECT_EQ(to_value(error), boost::json::parse(text));
  }
}

}  // namespace
}  // namespace agent_model_instance_test
}  // namespace agent::model
