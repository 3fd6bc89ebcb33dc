/*
 * Tests how the services choose a helper instance and an ordered list of candidate models for
 * drafting names, and how a draft runs those candidates. A named instance is used even when
 * disabled, except an ACP instance, which hands over to the fallback; without a name the first
 * enabled of `claude` then `codex` serves. The candidates start with the helper's own quick model,
 * then the caller's model, with no repeats, and an empty model counts as none. A draft runs the
 * candidates in order and stops at the first answer the reader accepts. The helper's program
 * look-up is kept and shared with session starts, and stopping every helper ends a running draft
 * and starts no other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/names/oneshot_support.hpp"
#include "agent/names/rules.hpp"
#include "agent/services/services_support.hpp"

namespace agent_services_drafts_test {

namespace {

using agent::model::AgentHarness;
using agent::model::AgentInstance;
using Candidates = std::vector<std::optional<std::string>>;
using namespace services_test;
using namespace oneshot_test;
using namespace std::chrono_literals;

class Naming : public ServicesTest {
 protected:
  // Flips enabled on the saved instance and saves it back. A failed ASSERT here returns only from
  // this helper, not from the test.
  void set_enabled(agent::services::AgentServices& agents, const std::string& id, bool enabled) {
    auto instance = agents.registry.instance(id);
    ASSERT_TRUE(instance);
    instance->enabled = enabled;
    ASSERT_TRUE(agents.registry.save_instance(*instance));
  }

  std::optional<agent::services::Drafts::Namer> namer(agent::services::AgentServices& agents,
                                                      std::optional<std::string> id,
                                                      std::optional<std::string> model) {
    return block_on(agents.drafts.namer(std::move(id), std::move(model)));
  }

  // The reader turns the answer object into a title through read_answer for titles. draft runs the
  // title call for "fix the login" with each candidate in turn.
  std::optional<std::string> draft_title(agent::services::AgentServices& agents, std::optional<std::string> id,
                                         std::optional<std::string> model) {
    std::function<std::optional<std::string>(const boost::json::object&)> reader =
        [](const boost::json::object& answer) {
          return agent::names::read_answer(agent::names::Kind::title, boost::json::value(answer));
        };
    return block_on(agents.drafts.draft<std::string>(agent::names::call(agent::names::Kind::title, "fix the login"),
                                              std::move(id), std::move(model), reader));
  }
};

struct NamerCase {
  std::string name;
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::string helper;
  Candidates candidates;
};

// The quick model comes first (haiku, or gpt-6-luna when the codex catalogue was never read), then
// the caller's model unless it repeats or is empty. A named ACP instance hands over to claude and
// drops its model.
TEST_F(Naming, TheHelperIsTheNamedInstanceOrTheFirstEnabledClaudeThenCodex) {
  auto agents = open();
  ASSERT_TRUE(agents.registry.save_instance(AgentInstance{.id = "gemini",
                                                 .harness = AgentHarness::acp,
                                                 .display_name = "Gemini",
                                                 .acp_command = {"gemini"},
                                                 .enabled = true}));
  const std::vector<NamerCase> cases{
      {"no instance named", std::nullopt, "opus", "claude", {"haiku", std::nullopt}},
      {"the caller's model after haiku", "claude", "opus", "claude", {"haiku", "opus"}},
      {"the same model once", "claude", "haiku", "claude", {"haiku"}},
      {"an empty model is none", "claude", "", "claude", {"haiku", std::nullopt}},
      {"codex named, catalogue never read", "codex", std::nullopt, "codex", {"gpt-6-luna", std::nullopt}},
      {"codex named with a model", "codex", "gpt-5", "codex", {"gpt-6-luna", "gpt-5"}},
      {"an ACP agent hands over, without its model", "gemini", "flash", "claude", {"haiku", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto chosen = namer(agents, c.id, c.model);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->instance.id, c.helper) << c.name;
    EXPECT_EQ(chosen->candidates, c.candidates) << c.name;
  }
  EXPECT_FALSE(namer(agents, "nobody", std::nullopt));
}

// A disabled claude is skipped by the fallback but still serves when named. With both disabled,
// neither the fallback nor an unknown name gives a namer.
TEST_F(Naming, DisabledInstancesServeOnlyWhenNamed) {
  auto agents = open();
  set_enabled(agents, "claude", false);
  auto fallback = namer(agents, std::nullopt, std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->instance.id, "codex");

  auto named = namer(agents, "claude", "sonnet");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->instance.id, "claude");
  EXPECT_EQ(named->candidates, (Candidates{"haiku", "sonnet"}));

  set_enabled(agents, "codex", false);
  EXPECT_FALSE(namer(agents, std::nullopt, std::nullopt));
  EXPECT_FALSE(namer(agents, "cursor", std::nullopt));
}

// know_program gives the look-up's answer. The two namer calls and the session's resolved_instance
// all share one look-up.
TEST_F(Naming, TheHelpersProgramIsLookedUpAndKept) {
  know_program("claude", "/opt/claude");
  auto agents = open();
  auto chosen = namer(agents, std::nullopt, std::nullopt);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->instance.executable, "/opt/claude");
  ASSERT_TRUE(namer(agents, "claude", std::nullopt));
  EXPECT_EQ(lookups, 1);
  // The session start shares what the naming found.
  EXPECT_EQ(block_on(agents.launcher.resolved_instance(*agents.registry.instance("claude"), {})).executable, "/opt/claude");
  EXPECT_EQ(lookups, 1);
}

class Drafts : public Naming {
 protected:
  // A claude that fails when asked for `failing_model` and otherwise answers `title`.
  fs::path claude_program(const std::string& failing_model, const std::string& title) {
    const fs::path answered = data / "answered";
    const fs::path path = data / "claude-wrapper";
    std::string script = "#!/bin/sh\n";
    script += "case \" $* \" in *\" --model " + failing_model + " \"*) cat >/dev/null; exit 1;; esac\n";
    script += "printf '%s\\n' \"$*\" >> " + shell_quote(answered.string()) + "\n";
    script += "cat >/dev/null\n";
    script += "printf '%s' " + shell_quote(R"({"type":"result","structured_output":{"title":)" + title + "}}") + "\n";
    os_test::write_text(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Each line holds the arguments of one run that answered.
  std::vector<std::string> answered_runs() {
    std::vector<std::string> runs;
    std::ifstream in(data / "answered");
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
};

// The haiku run fails unrecorded, so the one recorded run is the default candidate without
// --model. The quoted answer with its final period reads as "Fix the login flow".
TEST_F(Drafts, TheNextCandidateRunsWhenOneGivesNothing) {
  know_program("claude", claude_program("haiku", R"("\"Fix the login flow.\"")").string());
  auto agents = open();
  EXPECT_EQ(draft_title(agents, std::nullopt, std::nullopt), "Fix the login flow");
  const auto runs = answered_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], testing::Not(testing::HasSubstr("--model")));
}

// No run fails, since "none" is never a candidate. The number 42 is refused by the reader, so
// haiku and then opus both run and the draft gives nothing.
TEST_F(Drafts, AnAnswerTheReaderRefusesCountsAsNone) {
  know_program("claude", claude_program("none", "42").string());
  auto agents = open();
  EXPECT_EQ(draft_title(agents, "claude", "opus"), std::nullopt);
  const auto runs = answered_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[0], testing::HasSubstr("--model haiku"));
  EXPECT_THAT(runs[1], testing::HasSubstr("--model opus"));
}

}  // namespace

namespace {

// The script writes its pid and then execs sleep, so the pid is the sleeping process. The pid file
// is removed after reading, so any later candidate or draft that started a run would write it
// again.
TEST_F(Drafts, TheExitEndsARunningRequestAndStartsNoOther) {
  const fs::path pid_file = data / "pid";
  const fs::path path = data / "slow-claude";
  os_test::write_text(path, "#!/bin/sh\necho $$ > " + shell_quote(pid_file.string()) + "\nexec sleep 30\n");
  ::chmod(path.c_str(), 0755);
  know_program("claude", path.string());
  auto agents = open();
  auto drafting = boost::asio::co_spawn(
      runtime.executor(),
      agents.drafts.draft<std::string>(agent::names::call(agent::names::Kind::title, "x"), std::nullopt, std::nullopt,
                                [](const boost::json::object&) -> std::optional<std::string> { return "unused"; }),
      boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  const pid_t pid = std::stoi(os_test::read_text(pid_file));
  fs::remove(pid_file);
  agents.helpers.stop_all_blocking();
  ASSERT_EQ(drafting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(drafting.get(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  // The second candidate (the default model) never started.
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_EQ(draft_title(agents, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(pid_file));
}

}  // namespace

}  // namespace agent_services_drafts_test
