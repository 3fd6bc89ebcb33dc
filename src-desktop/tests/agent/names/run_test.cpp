/*
 * Tests agent::names::run against fake programs built by fake_program. The fakes log their
 * arguments, standard input, environment, working folder and pid to files named after log. The
 * fixture owns a temporary folder, a runtime whose block_on drives the run coroutine, and two
 * atomics set by the spawn callback. The tests cover how each harness gets its prompt and returns
 * its answer, where the working folder is placed, the failures that give nullopt, and how
 * timeouts, unread input and abandonment end the process group and remove the folder.
 */
#include "agent/names/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json/serialize.hpp>

#include "agent/names/oneshot_support.hpp"
#include "agent/names/programs.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"

namespace agent_names_run_test {

namespace {

namespace fs = std::filesystem;
using agent::model::AgentHarness;
using agent::model::AgentInstance;
using agent::names::Call;
using namespace std::chrono_literals;
using namespace oneshot_test;

class OneShotRun : public testing::Test {
 protected:
  // Only harness and executable vary between tests; id and display name are fixed.
  AgentInstance instance(AgentHarness harness, const fs::path& program) {
    return AgentInstance{.id = "i", .harness = harness, .display_name = "I", .executable = program.string()};
  }

  // The message holds a quote and an apostrophe, and tests pass a short timeout when they need the
  // time limit to hit.
  Call call(std::chrono::milliseconds timeout = 20s) {
    auto made = agent::names::call(agent::names::Kind::title, "Fix the login flow, don't say 'hi'");
    made.timeout = timeout;
    return made;
  }

  // Blocks until the coroutine finishes. The callback records the spawned pid and counts spawns,
  // which is how tests learn whether a process started at all.
  std::optional<boost::json::object> run(std::optional<std::string> model, Call call, AgentInstance instance) {
    return runtime.block_on(agent::names::run(std::move(model), std::move(call), std::move(instance),
                                              [this](std::uint32_t pid) {
                                                spawned_pid = pid;
                                                ++spawns;
                                              }));
  }

  // dir is declared before log because members initialize in declaration order and log is built
  // from dir. runtime is destroyed before dir.
  os_test::TempDir dir;
  fs::path log = dir / "log";
  runtime::Runtime runtime;
  std::atomic<std::uint32_t> spawned_pid{0};
  std::atomic<int> spawns{0};
};

// Reads the .pid log as a number; std::stoi throws if it holds no digits.
pid_t logged_pid(const fs::path& log) { return std::stoi(logged(log, ".pid")); }

TEST_F(OneShotRun, ClaudeAnswersOnStandardOutputAndGetsThePromptOnStandardInput) {
  // XDG_RUNTIME_DIR is unset so the working folder falls back to the system temp directory checked
  // below.
  test_support::ScopedEnv no_session("XDG_RUNTIME_DIR", std::nullopt);
  const auto program = fake_program(dir.path(), "claude", "claude",
                                    {{"FAKE_ONESHOT_LOG", log.string()},
                                     {"FAKE_ONESHOT_ANSWER", R"({"type":"result","structured_output":{"title":"Login"}})"}});
  auto claude = instance(AgentHarness::claude, program);
  // The fake should see this as CLAUDE_CONFIG_DIR in its environment.
  claude.config_dir = (dir / "claude-home").string();
  const auto made = call();

  const auto answer = run("haiku", made, claude);
  ASSERT_TRUE(answer);
  EXPECT_EQ(boost::json::serialize(*answer), R"({"title":"Login"})");
  // The prompt arrives on standard input only, and the arguments are exactly claude_args for the
  // same call and model.
  EXPECT_EQ(logged(log, ".stdin"), made.prompt);
  EXPECT_EQ(logged_args(log), agent::names::claude_args(made, "haiku"));
  EXPECT_EQ(logged_env(log, "CLAUDE_CONFIG_DIR"), (dir / "claude-home").string());
  EXPECT_EQ(spawns, 1);
  // The wrapper script execs the fake, so the pid the fake logs is the spawned pid itself.
  EXPECT_EQ(spawned_pid, static_cast<std::uint32_t>(logged_pid(log)));

  // It ran in its own fresh folder, which is gone now.
  std::string cwd = logged(log, ".cwd");
  // The .cwd log ends in a newline, which is dropped before the text is used as a path.
  cwd.pop_back();
  const fs::path folder(cwd);
  EXPECT_EQ(folder.parent_path(), fs::canonical(fs::temp_directory_path()));
  EXPECT_TRUE(folder.filename().string().starts_with("torva-name-"));
  // 17 bytes: the 11-byte prefix plus 6 more.
  EXPECT_EQ(folder.filename().string().size(), 17u);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(OneShotRun, TheSessionsRuntimeFolderIsPreferred) {
  const fs::path runtime_dir = dir / "run-user";
  fs::create_directories(runtime_dir);
  const auto program = fake_program(dir.path(), "claude", "claude",
                                    {{"FAKE_ONESHOT_LOG", log.string()},
                                     {"FAKE_ONESHOT_ANSWER", R"({"type":"result","structured_output":{"title":"T"}})"}});
  {
    // ScopedEnv restores the variable when the block ends.
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", runtime_dir.string());
    ASSERT_TRUE(run(std::nullopt, call(), instance(AgentHarness::claude, program)));
  }
  std::string cwd = logged(log, ".cwd");
  cwd.pop_back();
  EXPECT_EQ(fs::path(cwd).parent_path(), runtime_dir);
  // The run's folder was made inside the runtime folder and then removed, so nothing is left
  // there.
  EXPECT_TRUE(fs::is_empty(runtime_dir));

  // A runtime folder that is not there is passed over.
  {
    // A runtime folder that does not exist makes the run fall back to the temp directory.
    test_support::ScopedEnv xdg("XDG_RUNTIME_DIR", (dir / "missing").string());
    ASSERT_TRUE(run(std::nullopt, call(), instance(AgentHarness::claude, program)));
  }
  cwd = logged(log, ".cwd");
  cwd.pop_back();
  EXPECT_EQ(fs::path(cwd).parent_path(), fs::canonical(fs::temp_directory_path()));
}

TEST_F(OneShotRun, CodexAnswersInItsAnswerFileAgainstTheSchemaFile) {
  // The answer is padded with spaces, which must still parse.
  const auto program = fake_program(dir.path(), "codex", "codex",
                                    {{"FAKE_ONESHOT_LOG", log.string()}, {"FAKE_ONESHOT_ANSWER", R"( {"title":"Login"} )"}});
  auto codex = instance(AgentHarness::codex, program);
  // For codex the config folder goes to CODEX_HOME, and CLAUDE_CONFIG_DIR stays unset.
  codex.config_dir = "/codex/home";
  const auto made = call();

  const auto answer = run(std::nullopt, made, codex);
  ASSERT_TRUE(answer);
  EXPECT_EQ(boost::json::serialize(*answer), R"({"title":"Login"})");
  EXPECT_EQ(logged(log, ".schema"), made.schema);
  EXPECT_EQ(logged(log, ".stdin"), made.prompt);
  EXPECT_EQ(logged_env(log, "CODEX_HOME"), "/codex/home");
  EXPECT_EQ(logged_env(log, "CLAUDE_CONFIG_DIR"), "<unset>");
  std::string cwd = logged(log, ".cwd");
  cwd.pop_back();
  // The schema and answer files live inside the run's working folder, which is gone once the run
  // returns.
  EXPECT_EQ(logged_args(log), agent::names::codex_args(std::nullopt, fs::path(cwd) / "schema.json",
                                                       fs::path(cwd) / "answer.json"));
  EXPECT_FALSE(fs::exists(cwd));
}

struct FailureCase {
  std::string name;
  AgentHarness harness;
  std::map<std::string, std::string> vars;
};

TEST_F(OneShotRun, EveryFailureAnswersNothing) {
  const std::string good = R"({"type":"result","structured_output":{"title":"T"}})";
  const std::vector<FailureCase> cases{
      {"non-zero exit", AgentHarness::claude, {{"FAKE_ONESHOT_ANSWER", good}, {"FAKE_ONESHOT_EXIT", "3"}}},
      {"not JSON", AgentHarness::claude, {{"FAKE_ONESHOT_ANSWER", "I cannot do that."}}},
      {"an error result", AgentHarness::claude,
       {{"FAKE_ONESHOT_ANSWER", R"({"is_error":true,"structured_output":{"title":"T"}})"}}},
      {"no answer file", AgentHarness::codex, {}},
      {"answer file not an object", AgentHarness::codex, {{"FAKE_ONESHOT_ANSWER", "[1]"}}},
      {"codex exit status", AgentHarness::codex, {{"FAKE_ONESHOT_ANSWER", "{}"}, {"FAKE_ONESHOT_EXIT", "1"}}},
  };
  for (const auto& c : cases) {
    // Every case writes its script to the same "fake" path, replacing the previous one.
    const auto program = fake_program(dir.path(), "fake", c.harness == AgentHarness::codex ? "codex" : "claude", c.vars);
    EXPECT_FALSE(run(std::nullopt, call(), instance(c.harness, program))) << c.name;
  }
  // All six failures still spawned a process, unlike the cases in the next test.
  EXPECT_EQ(spawns, static_cast<int>(cases.size()));
}

TEST_F(OneShotRun, NothingStartsForAcpOrAMissingProgram) {
  const auto program = fake_program(dir.path(), "acp", "claude", {{"FAKE_ONESHOT_LOG", log.string()}});
  // The acp harness is never run, even with a working program; neither is an instance without an
  // executable, a missing path or an empty one.
  EXPECT_FALSE(run(std::nullopt, call(), instance(AgentHarness::acp, program)));
  AgentInstance no_command{.id = "a", .harness = AgentHarness::acp, .display_name = "A"};
  EXPECT_FALSE(run(std::nullopt, call(), no_command));
  EXPECT_FALSE(run(std::nullopt, call(), instance(AgentHarness::claude, dir / "missing")));
  EXPECT_FALSE(run(std::nullopt, call(), instance(AgentHarness::claude, "")));
  EXPECT_EQ(spawns, 0);
  EXPECT_FALSE(fs::exists(log.string() + ".args"));
}

TEST_F(OneShotRun, PastTheTimeLimitTheWholeGroupIsKilled) {
  const fs::path spawned = dir / "spawned";
  const auto program = fake_program(
      dir.path(), "claude", "claude",
      {{"FAKE_ONESHOT_LOG", log.string()}, {"FAKE_ONESHOT_SLEEP", "30"}, {"FAKE_ONESHOT_SPAWNED", spawned.string()}});
  const auto started = std::chrono::steady_clock::now();
  // The fake sleeps 30s with a 400ms limit, and the run must return well within 10s.
  EXPECT_FALSE(run(std::nullopt, call(400ms), instance(AgentHarness::claude, program)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Waits for the grandchild to write its pid, because that write can land after the run has
  // returned.
  ASSERT_TRUE(eventually([&] { return fs::exists(spawned) && fs::file_size(spawned) > 0; }));
  const pid_t grandchild = std::stoi(os_test::read_text(spawned));
  // Both the grandchild and the direct child must end; process_gone counts a zombie as gone.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  EXPECT_TRUE(eventually([&] { return process_gone(logged_pid(log)); }));
}

TEST_F(OneShotRun, AProgramThatLeavesItsInputUnreadEndsTheRun) {
  const auto program =
      fake_program(dir.path(), "claude", "claude", {{"FAKE_ONESHOT_LOG", log.string()}, {"FAKE_ONESHOT_DEAF", "30"}});
  auto big = call(20s);
  // A 1 MiB prompt is larger than a default Linux pipe buffer, so writing it cannot finish while
  // the child reads nothing.
  big.prompt.assign(1 << 20, 'p');
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(std::nullopt, big, instance(AgentHarness::claude, program)));
  // The limit is 20s, but the run must end within 10s, so it has to stop on the unread input
  // itself rather than wait for the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually([&] { return process_gone(logged_pid(log)); }));
}

TEST_F(OneShotRun, AnAbandonedRunKillsItsGroupAndRemovesItsFolder) {
  const auto program =
      fake_program(dir.path(), "claude", "claude", {{"FAKE_ONESHOT_LOG", log.string()}, {"FAKE_ONESHOT_SLEEP", "30"}});
  auto abandoned = [&]() -> boost::asio::awaitable<bool> {
    // runtime::timeout drops the run after 500ms, so the run gets no chance to finish normally and
    // must still clean up.
    auto answer = co_await runtime::timeout(
        agent::names::run(std::nullopt, call(), instance(AgentHarness::claude, program), [](std::uint32_t) {}), 500ms);
    co_return answer.has_value();
  };
  EXPECT_FALSE(runtime.block_on(abandoned()));
  // Cleanup can finish after block_on returns, so each check polls through eventually.
  ASSERT_TRUE(eventually([&] { return fs::exists(log.string() + ".cwd"); }));
  std::string cwd = logged(log, ".cwd");
  cwd.pop_back();
  EXPECT_TRUE(eventually([&] { return !fs::exists(cwd); }));
  EXPECT_TRUE(eventually([&] { return process_gone(logged_pid(log)); }));
}

}  // namespace

}  // namespace agent_names_run_test
