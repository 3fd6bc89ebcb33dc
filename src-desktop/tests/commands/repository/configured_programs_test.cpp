// The read commands start no program that the repository's configuration names where git can be
// told not to: a diff conversion program (diff.<driver>.textconv) or a file-system monitor
// (core.fsmonitor). Each command's answer is the same with the hostile setting as without it.

#include <functional>

#include <boost/json/parse.hpp>

#include "commands/repository/repository_fixture.hpp"
#include "support/fake_shell.hpp"

namespace commands_test {
namespace commands_repository_configured_programs_test {
namespace {

namespace json = boost::json;

// main: A then B; feature: C, checked out, with staged, unstaged and untracked changes. Every
// command runs once before the hostile setting is made; its answer then must not change.
class ConfiguredPrograms : public RepositoryCommands {
 protected:
  void SetUp() override {
    init_repo(repo);
    write_file(repo / "a.txt", "one\ntwo\n");
    a = commit_all(repo, "A");
    write_file(repo / "a.txt", "one\nTWO\n");
    b = commit_all(repo, "B");
    git(repo, {"checkout", "-q", "-b", "feature"});
    write_file(repo / "c.txt", "c\n");
    commit_all(repo, "C");
    write_file(repo / "a.txt", "one\nTWO\nthree\n");
    git(repo, {"add", "a.txt"});
    write_file(repo / "a.txt", "one\nTWO\nthree\nfour\n");
    write_file(repo / "new.txt", "new\n");
    open(repo);
    // Writes the canary, then does the program's job as far as git needs it.
    test_support::write_script(tmp() / "canary.sh", "echo \"$0 $*\" >> '" + canary.string() + "'\ncat \"$1\" 2>/dev/null\nprintf '\\0'");
  }

  json::value target(const char* kind, json::object more = {}) {
    more["kind"] = kind;
    if (!more.contains("path")) more["path"] = "a.txt";
    return more;
  }
  json::value with_path(json::object fields) {
    fields["path"] = repo.string();
    return fields;
  }

  struct Case {
    std::string name;
    std::string command;
    json::value body;
  };

  std::vector<Case> diff_cases() {
    return {
        {"unstaged", "get_file_diff", with_path({{"target", target("unstaged")}})},
        {"staged", "get_file_diff", with_path({{"target", target("staged")}})},
        {"base", "get_file_diff", with_path({{"target", target("base")}})},
        {"commit with parent", "get_file_diff", with_path({{"target", target("commit", {{"oid", b}, {"parent", a}})}})},
        {"commit", "get_file_diff", with_path({{"target", target("commit", {{"oid", b}})}})},
        {"untracked", "get_file_diff", with_path({{"target", target("untracked", {{"path", "new.txt"}})}})},
    };
  }

  std::vector<Case> read_cases() {
    std::vector<Case> cases = diff_cases();
    for (const char* kind : {"unstaged", "staged", "base"})
      cases.push_back({std::string("contents ") + kind, "get_file_contents", with_path({{"target", target(kind)}})});
    cases.push_back({"list_working_files", "list_working_files", with_path({})});
    cases.push_back({"get_commit_detail", "get_commit_detail", with_path({{"oid", b}})});
    cases.push_back({"get_base_changes", "get_base_changes", with_path({{"target", nullptr}})});
    cases.push_back({"get_target_diff_stat", "get_target_diff_stat",
                     with_path({{"remote", "origin"}, {"base", "main"}})});
    return cases;
  }

  // Every case's answer now.
  std::vector<std::string> answers(const std::vector<Case>& cases) {
    std::vector<std::string> out;
    for (const Case& c : cases) out.push_back(answer_json(call(c.command, c.body)));
    return out;
  }

  fs::path repo = tmp() / "repo";
  fs::path canary = tmp() / "canary";
  std::string a, b;
};

TEST_F(ConfiguredPrograms, NoDiffConversionProgramRuns) {
  const auto cases = diff_cases();
  const auto before = answers(cases);
  write_file(repo / ".git" / "info" / "attributes", "*.txt diff=shout\n");
  git(repo, {"config", "diff.shout.textconv", (tmp() / "canary.sh").string()});
  // What a conversion program would have done had it run.
  ASSERT_NE(git(repo, {"diff", "--", "a.txt"}), git(repo, {"diff", "--no-textconv", "--", "a.txt"}));
  fs::remove(canary);

  const auto after = answers(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(after[i], before[i]) << cases[i].name;
  EXPECT_FALSE(fs::exists(canary)) << read_file(canary);
}

TEST_F(ConfiguredPrograms, NoFileSystemMonitorRunsForAReadButStatusAsksIt) {
  const auto cases = read_cases();
  const auto before = answers(cases);
  for (const std::string& answer : before) EXPECT_EQ(answer.find("(failed"), std::string::npos) << answer;
  git(repo, {"config", "core.fsmonitor", (tmp() / "canary.sh").string()});

  const auto after = answers(cases);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(after[i], before[i]) << cases[i].name;
  EXPECT_FALSE(fs::exists(canary)) << read_file(canary);

  // Status keeps git's own behaviour: the monitor the user set up is what makes it fast.
  EXPECT_EQ(answer_json(call("get_status", with_path({}))).find("(failed"), std::string::npos);
  EXPECT_TRUE(fs::exists(canary));
}

}  // namespace
}  // namespace commands_repository_configured_programs_test
}  // namespace commands_test
