/*
 * Drives the status command family through the router with JSON bodies, as the front end does, and
 * compares each whole serialized answer or error message with an exact string. The fixture builds
 * one repository with a commit and a staged new file a.txt, and adds an origin remote whose URL
 * names a folder that is never created. It then opens the repository and records HEAD's oid so
 * expected answers can embed it. One test covers successful answers, including optional keys that
 * are left out, given as null or given a value. The other covers the router's refusals and a path
 * that was never opened.
 */
#include "commands/repository/status.hpp"

#include <boost/json/parse.hpp>

#include "commands/repository/repository_fixture.hpp"

namespace commands_test {
namespace commands_repository_status_routing_test {
namespace {

namespace json = boost::json;

// One repository with a staged new file, opened; every command of the family answers through the
// router in its exact JSON form.
class StatusCommandsRouter : public RepositoryCommands {
 protected:
  // The order matters: the commit must exist before head_oid reads it, and a.txt is added after it
  // is written so it shows only as a staged addition with nothing unstaged.
  void SetUp() override {
    repo_with_commit(repo);
    write_file(repo / "a.txt", "a\n");
    git(repo, {"add", "a.txt"});
    git(repo, {"remote", "add", "origin", (tmp() / "nowhere").string()});
    open(repo);
    oid = head_oid(repo);
  }
  // Builds a request object from key/value pairs. A repeated key keeps its last value because
  // object[key] overwrites.
  json::value body(std::initializer_list<std::pair<json::string_view, json::value>> fields) {
    json::object object;
    for (const auto& [key, value] : fields) object[key] = value;
    return object;
  }
  // The repository folder as a JSON string. It serves as `path`, and also as `worktree` for
  // get_worktree_status, because the main worktree is that same folder.
  json::value path() { return json::value(repo.string()); }

  fs::path repo = tmp() / "repo";
  std::string oid;
};

TEST_F(StatusCommandsRouter, AnswersInTheirJsonForm) {
  // The expected get_status answer. a.txt is the single entry, staged as added, and no upstream is
  // set for main.
  const std::string status =
      R"({"head":{"oid":")" + oid +
      R"(","branch":"main","upstream":null,"upstreamGone":false,"ahead":0,"behind":0,"unpublished":true},)"
      R"("entries":[{"path":"a.txt","originalPath":null,"staged":"added","unstaged":null}]})";
  // The installed git's own output, trimmed, with its 12-byte prefix dropped. For example "git
  // version 2.39.5" gives "2.39.5", which git_version must answer as a JSON string.
  const std::string version = trim(git(tmp(), {"--version"})).substr(12);
  const json::value staged_target = json::parse(R"({"kind":"staged","path":"a.txt"})");
  struct Case {
    std::string command;
    json::value body;
    std::string answer;
  };
  // get_base_changes is listed three times to show that an absent target, a null target and
  // "refs/heads/main" give one answer. get_file_contents shows the same for originalPath, and
  // naming README.md fills `old` with that file's committed text.
  const Case cases[] = {
      {"get_status", body({{"path", path()}}), status},
      {"get_worktree_status", body({{"path", path()}, {"worktree", path()}}), status},
      {"list_remotes", body({{"path", path()}}), R"(["origin"])"},
      {"git_version", json::object(), json::serialize(json::value(version))},
      {"get_file_diff", body({{"path", path()}, {"target", json::parse(R"({"kind":"untracked","path":"a.txt"})")}}),
       R"({"patch":"diff --git a/a.txt b/a.txt\nnew file mode 100644\n--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,1 @@\n+a\n","binary":false})"},
      {"get_target_diff_stat", body({{"path", path()}, {"remote", "origin"}, {"base", "main"}}),
       R"({"base":"main","additions":1,"deletions":0,"files":1,"truncated":false})"},
      {"get_base_changes", body({{"path", path()}}),
       R"({"branch":"main","base":")" + oid +
           R"(","entries":[{"path":"a.txt","originalPath":null,"kind":"added"}],"truncated":false})"},
      {"get_base_changes", body({{"path", path()}, {"target", nullptr}}),
       R"({"branch":"main","base":")" + oid +
           R"(","entries":[{"path":"a.txt","originalPath":null,"kind":"added"}],"truncated":false})"},
      {"get_base_changes", body({{"path", path()}, {"target", "refs/heads/main"}}),
       R"({"branch":"main","base":")" + oid +
           R"(","entries":[{"path":"a.txt","originalPath":null,"kind":"added"}],"truncated":false})"},
      {"get_file_contents", body({{"path", path()}, {"target", staged_target}}),
       R"({"old":null,"new":"a\n","binary":false,"truncated":false})"},
      {"get_file_contents", body({{"path", path()}, {"target", staged_target}, {"originalPath", nullptr}}),
       R"({"old":null,"new":"a\n","binary":false,"truncated":false})"},
      {"get_file_contents", body({{"path", path()}, {"target", staged_target}, {"originalPath", "README.md"}}),
       R"({"old":"hello\n","new":"a\n","binary":false,"truncated":false})"},
  };
  // The comparison is on serialized text, so key order and null fields are checked as well as
  // values. The command name is streamed to identify the failing case.
  for (const Case& c : cases) EXPECT_EQ(answer_json(call(c.command, c.body)), c.answer) << c.command;
}

TEST_F(StatusCommandsRouter, ArgumentsTheRouterRefuses) {
  struct Case {
    std::string command;
    json::value body;
    std::string error;
  };
  // Builds the router's text for an absent required key. For example, ("get_status", "path") gives
  // "invalid args `path` for command `get_status`: command get_status missing required key path".
  auto missing = [](const std::string& command, const std::string& key) {
    return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " +
           key;
  };
  // Every case but the last is refused on argument shape. The last has well-formed arguments but
  // names a folder never opened, so it gets the not-open text rather than an "invalid args"
  // message.
  const Case cases[] = {
      {"get_status", json::object(), missing("get_status", "path")},
      {"get_worktree_status", body({{"path", path()}}), missing("get_worktree_status", "worktree")},
      {"list_remotes", body({{"path", 7}}),
       "invalid args `path` for command `list_remotes`: invalid type: integer `7`, expected a string"},
      {"get_file_diff", body({{"path", path()}}), missing("get_file_diff", "target")},
      {"get_file_diff", body({{"path", path()}, {"target", json::parse(R"({"kind":"nope","path":"a.txt"})")}}),
       "invalid args `target` for command `get_file_diff`: unknown variant `nope`, expected one of `commit`, `staged`, "
       "`unstaged`, `untracked`, `base`"},
      {"get_file_diff", body({{"path", path()}, {"target", json::parse(R"({"kind":"commit","path":"a.txt"})")}}),
       "invalid args `target` for command `get_file_diff`: missing field `oid`"},
      {"get_file_diff", body({{"path", path()}, {"target", json::parse(R"({"kind":"staged"})")}}),
       "invalid args `target` for command `get_file_diff`: missing field `path`"},
      {"get_target_diff_stat", body({{"path", path()}, {"base", "main"}}), missing("get_target_diff_stat", "remote")},
      {"get_base_changes", body({{"path", path()}, {"target", 3}}),
       "invalid args `target` for command `get_base_changes`: invalid type: integer `3`, expected a string"},
      {"get_file_contents",
       body(
           {{"path", path()}, {"target", json::parse(R"({"kind":"staged","path":"a.txt"})")}, {"originalPath", false}}),
       "invalid args `originalPath` for command `get_file_contents`: invalid type: boolean `false`, expected a string"},
      {"get_status", body({{"path", json::value((tmp() / "never").string())}}), std::string(commands::not_open_text)},
  };
  // answer_error takes the failure message of each call. A case that unexpectedly succeeds fails
  // its expectation, labelled with the command.
  for (const Case& c : cases) EXPECT_EQ(answer_error(call(c.command, c.body)), c.error) << c.command;
}

}  // namespace
}  // namespace commands_repository_status_routing_test
}  // namespace commands_test
