// The drafting commands against real git repositories and a stand-in agent program: what reaches
// the agent, which failures stop before it runs, and the answers' wire forms.

#include "commands/forge/drafting.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "http/client.hpp"
#include "os/temp_dir.hpp"

namespace commands {
namespace commands_forge_drafting_test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::Call;
using git_test::git;
using os_test::write_text;

// Wraps text in single quotes for /bin/sh. Each embedded quote closes the quoted run, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s' and the shell passes it through
// unchanged.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each test gets a repository with one commit on main whose origin points at gitlab.test,
// registered as open in the core, and a gitlab account file for that host. Agent services exist
// only once a test calls agent_answering, so a draft before that has no agent to run.
class Drafting : public ::testing::Test {
 protected:
  Drafting() {
    // Commands must be registered before any dispatch, or the router refuses them.
    register_all(*router_);
    // The forge of these repositories is never reachable: a move check finds nothing.
    core_->forges.origins["gitlab.test"] = "http://127.0.0.1:1";
    core_->http = std::make_shared<const http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(5)});
    fixture_.app().manage(core_);
    // The origin URL set next uses the host keyed in forges.origins, which is what makes the
    // remote count as a known forge.
    repo_ = git_test::repo_with_commit(folder() / "repo");
    git(repo_, {"config", "remote.origin.url", "https://gitlab.test/group/app.git"});
    (**core_->repositories->lock())[repo_] = OpenRepository{};
    fs::create_directories(core_->data_dir / "forge");
    write_text(core_->data_dir / "forge" / "gitlab.test.json",
               R"({"kind":"gitlab","login":"me","email":null,"token":"glpat-x"})");
  }

  const fs::path& folder() const { return fixture_.folder(); }

  // Agent services whose Claude is a script that logs its prompt and prints `answer` as the
  // structured output.
  void agent_answering(const std::string& answer) {
    // The script copies its whole standard input, the prompt, into prompt_file() and prints one
    // result line whose structured_output member is `answer`. Both the path and the JSON are
    // quoted for the shell, so spaces and quotes in them survive.
    const fs::path program = folder() / "claude-stand-in";
    write_text(program, "#!/bin/sh\ncat > " + quoted(prompt_file().string()) + "\nprintf '%s' " +
                            quoted(R"({"type":"result","structured_output":)" + answer + "}") + "\n");
    ::chmod(program.c_str(), 0755);
    agent::services::AgentServicesOptions options;
    options.resolve_executable = [program](std::string name, agent::services::SpawnCallback on_spawn)
        -> boost::asio::awaitable<std::optional<std::string>> {
      // The spawn callback is reported before the name is checked. Any name other than claude
      // resolves to nothing, so only that agent can start.
      if (on_spawn) on_spawn(0);
      if (name != "claude") co_return std::nullopt;
      co_return program.string();
    };
    auto agents = agent::services::AgentServices::open(core_->data_dir, "1.2.3", fixture_.runtime(), std::move(options));
    // Calling this again replaces the services, so a test can switch the answer midway.
    core_->agents = std::make_shared<const agent::services::AgentServices>(agents);
  }
  fs::path prompt_file() const { return folder() / "prompt.txt"; }
  std::string prompt() const { return os_test::read_text(prompt_file()); }

  // The repository path is added to every body. The result is "ok " plus the answer's JSON, or
  // "error " plus the failure text, so one string comparison checks both the outcome and the wire
  // form.
  std::string call(const std::string& command, object body) {
    body["path"] = repo_.string();
    Call c(command, boost::json::serialize(body));
    // dispatch returns false for a command the router does not know; the answer is still read
    // after that.
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    if (!got) return "error " + std::string(got.error().as_string());
    return "ok " + boost::json::serialize(*got);
  }

  commands_test::AppFixture fixture_;
  // The initializer reads fixture_.folder(), so fixture_ must stay declared above core_.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(fixture_.folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  fs::path repo_;
};

TEST_F(Drafting, ACommitMessageIsDraftedFromTheStagedChangesOnly) {
  agent_answering(R"({"subject":"Add the parser","body":"It reads the config."})");
  write_text(repo_ / "unstaged.txt", "not yet\n");
  EXPECT_EQ(call("draft_commit_message", {}), "error Nothing is staged.");
  // With nothing staged the command fails before the script starts, so the script never writes the
  // prompt file.
  EXPECT_FALSE(fs::exists(prompt_file())) << "no agent runs for nothing staged";

  write_text(repo_ / "parser.cpp", "int parse();\n");
  git(repo_, {"add", "parser.cpp"});
  // A null threadId is accepted the same as an absent one.
  EXPECT_EQ(call("draft_commit_message", {{"threadId", nullptr}}),
            R"(ok {"subject":"Add the parser","body":"It reads the config."})");
  // The prompt holds the staged file but not the untracked one, plus the current branch name.
  EXPECT_NE(prompt().find("parser.cpp"), std::string::npos);
  EXPECT_EQ(prompt().find("unstaged.txt"), std::string::npos);
  EXPECT_NE(prompt().find("Branch: main"), std::string::npos);
}

TEST_F(Drafting, APullRequestTextIsDraftedFromTheBranchBeyondItsBase) {
  agent_answering(R"({"title":"Parse the config","body":"Adds a parser."})");
  // origin/main is set to the current commit, so the base exists but a new feat branch has nothing
  // beyond it.
  git(repo_, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git(repo_, {"checkout", "-q", "-b", "feat"});
  const object request{{"headBranch", "feat"}, {"baseBranch", "main"}};
  EXPECT_EQ(call("draft_pull_request_text", request), "error The branch has no commits beyond main.");

  write_text(repo_ / "parser.cpp", "int parse();\n");
  git_test::commit_all(repo_, "Add the parser");
  EXPECT_EQ(call("draft_pull_request_text", request), R"(ok {"title":"Parse the config","body":"Adds a parser."})");
  // The prompt names both branches and includes the new commit's subject.
  EXPECT_NE(prompt().find("Branch: feat into main"), std::string::npos) << prompt();
  EXPECT_NE(prompt().find("Add the parser"), std::string::npos);
}

TEST_F(Drafting, FailuresAnswerTheirTexts) {
  write_text(repo_ / "parser.cpp", "int parse();\n");
  git(repo_, {"add", "parser.cpp"});
  // No agent services at all, and an agent whose answer lacks the fields.
  EXPECT_EQ(call("draft_commit_message", {}),
            "error No commit message could be written. Check the AI connectors in Settings.");
  // An answer without subject and body gets the same text as having no agent services at all.
  agent_answering(R"({"note":"nothing useful"})");
  EXPECT_EQ(call("draft_commit_message", {}),
            "error No commit message could be written. Check the AI connectors in Settings.");
  EXPECT_EQ(call("draft_pull_request_text", {{"headBranch", "main"}, {"baseBranch", "main"}}),
            "error The branch has no commits beyond main.");

  EXPECT_EQ(call("draft_pull_request_text", {{"headBranch", "main"}, {"baseBranch", "nowhere"}}),
            "error The base branch nowhere was not found. Fetch, then try again.");
  EXPECT_EQ(call("draft_pull_request_text", {{"headBranch", "main"}, {"baseBranch", "-x"}}),
            "error \"-x\" is not a valid name.");
  // With baseBranch absent, only the fact of a failure is checked, not its text.
  const std::string missing = call("draft_pull_request_text", {{"headBranch", "main"}});
  EXPECT_TRUE(missing.starts_with("error ")) << missing;

  // A host that has neither an origins entry nor an account file is not a forge.
  git(repo_, {"config", "remote.origin.url", "https://code.lan/group/app.git"});
  EXPECT_EQ(call("draft_pull_request_text", {{"headBranch", "main"}, {"baseBranch", "main"}}),
            "error The origin remote is not on a known forge.");

  (**core_->repositories->lock()).clear();
  // Emptying the open-repository table makes every command refuse the repository.
  EXPECT_EQ(call("draft_commit_message", {}), "error This repository is not open.");
}

}  // namespace
}  // namespace commands_forge_drafting_test
}  // namespace commands
