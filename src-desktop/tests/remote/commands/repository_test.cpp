// The repository view and working-file commands through the remote routing: each command's keys
// read in the remote form, paths from the browser refused as the desktop refuses them with nothing
// changed on disk, and well-formed calls answered exactly as the desktop answers them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "git/repo_fixture.hpp"
#include "remote/commands/argument_table.hpp"
#include "remote/commands/routing_fixture.hpp"
#include "workspace/tree_snapshot.hpp"

namespace remote_commands_repository_test {
namespace {

namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_test::Declared;
using remote_test::refusal;
using remote_test::wire;

// Each Key gives a key name, then a value the key reads, then one or more values it refuses: here
// a number where a path text belongs.
const remote_test::Key path{"path", "/nowhere/open", 7};
const remote_test::Key oid{"oid", "HEAD", 1};
const remote_test::Key file_path{"filePath", "README.md", array{"README.md"}};
const remote_test::Key content{"content", "text", 1};
// The good and bad targets differ only in the case of the kind tag. "staged" reads and "Staged" is
// refused, so the tag is matched exactly.
const remote_test::Key target{"target", object{{"kind", "staged"}, {"path", "a"}}, object{{"kind", "Staged"}, {"path", "a"}}};

// Every routed repository command that reads arguments, with its keys in reading order.
const std::vector<Declared> repository_commands = {
    {"get_status", {path}},
    {"get_branches", {path}},
    {"list_remotes", {path}},
    {"get_commits", {path, {"skip", 0, 1.5}, {"limit", 10, -1}}},
    {"get_commit_detail", {path, oid}},
    {"get_commit_context", {path}},
    {"get_commit_requests", {path, oid}},
    {"get_author_avatars", {path, {"emails", array{"a@b.c"}, array{1}}, {"stale", array{}, "a@b.c"}}},
    {"get_file_diff", {path, target}},
    {"get_file_contents", {path, target, {"originalPath", "b", false, true}}},
    {"get_base_changes", {path, {"target", "main", object{}, true}}},
    {"get_target_diff_stat", {path, {"remote", "origin", 1}, {"base", "main", 1}}},
    {"get_repository_tree", {path, oid}},
    {"get_repository_file", {path, oid, file_path}},
    {"list_working_files", {path}},
    {"read_working_file", {path, file_path}},
    {"save_working_file",
     {path,
      {"original", object{{"path", "README.md"}, {"content", ""}, {"revision", "r"}},
       object{{"path", "README.md"}, {"content", ""}}},
      content}},
    {"create_working_file", {path, file_path, content}},
    {"create_working_directory", {path, {"target", "made", array{}}}},
    {"rename_working_path", {path, {"from", "a", 1}, {"to", "b", 1}}},
    {"delete_working_path", {path, {"target", "a", true}}},
    {"get_workspace_activity", {{"paths", array{}, "/nowhere"}}},
};

// Each test gets its own Routing with a committed repository that is already open. Beside it sits
// a folder that is never opened, which the repository reaches through a symlink.
class RemoteRepository : public ::testing::Test {
 protected:
  RemoteRepository() {
    // canonical resolves any symlinks in the test folder, so repo_ and every path built from it
    // use the resolved form.
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    outside_ = routing_.folder() / "outside";
    fs::create_directories(outside_);
    git_test::write_file(outside_ / "secret.txt", "secret\n");
    git_test::write_file(repo_ / "notes/todo.md", "- one\n");
    // linkdir lies inside the repository but points at outside_. The hostile-path cases use it to
    // check that the file commands refuse to follow it.
    fs::create_directory_symlink(outside_, repo_ / "linkdir");
    git_test::git(repo_, {"add", "notes"});
    git_test::commit_all(repo_, "notes");
    // The repository is opened once, here. Calls on repo_ would otherwise answer "This repository
    // is not open."
    auto opened = routing_.call("open_repository", object{{"path", repo_.string()}});
    // A failed open is recorded but the test still runs. Its later expectations then fail on the
    // not-open answers.
    if (!opened) ADD_FAILURE() << wire(opened);
  }

  // Sets path to repo_ and overwrites any path already in args, so every case targets the open
  // repository.
  object at(object args) {
    args["path"] = repo_.string();
    return args;
  }
  // The same call answered the same way remotely and on the desktop.
  std::string both(const std::string& command, const value& args) {
    // Runs the call twice, first as the remote caller and then as Caller::Window. Tests use it
    // only on reads and refusals, where running twice changes nothing.
    const std::string remote = wire(routing_.call(command, args));
    // The remote answer is returned even when the two disagree, so a caller's own comparison still
    // runs after this expectation fails.
    EXPECT_EQ(remote, wire(routing_.call(command, args, Caller::Window))) << command << " " << args;
    return remote;
  }

  // Owns the temporary folder and the application state that every call goes through.
  remote_test::Routing routing_;
  fs::path repo_;
  // A sibling of the repository holding secret.txt; no test opens it.
  fs::path outside_;
};

TEST_F(RemoteRepository, EveryCommandNamesTheFirstKeyThatCannotBeRead) {
  // Checks each table entry: each of the command's keys in turn gets a refused value while the
  // keys before it hold good ones.
  remote_test::expect_refused_calls(routing_, repository_commands);
  // Keys are read in order: a later key that is well formed does not make up for an earlier one.
  EXPECT_EQ(wire(routing_.call("get_commits", at({{"limit", 5}}))), remote_test::invalid("skip"));
  // The key "original" has no revision, unlike the good value in the table, so it is named even
  // though content is well formed.
  EXPECT_EQ(wire(routing_.call("save_working_file",
                               at({{"original", object{{"path", "README.md"}, {"content", ""}}}, {"content", "x"}}))),
            remote_test::invalid("original"));
}

TEST_F(RemoteRepository, ReadsAnswerAsOnTheDesktop) {
  const std::string head = git_test::head_oid(repo_);
  const value reads[] = {
      value(object{{"command", "get_status"}, {"args", at({})}}),
      value(object{{"command", "get_branches"}, {"args", at({})}}),
      value(object{{"command", "list_remotes"}, {"args", at({})}}),
      value(object{{"command", "get_commits"}, {"args", at({{"skip", 0}, {"limit", 5}})}}),
      value(object{{"command", "get_commit_detail"}, {"args", at({{"oid", head}})}}),
      value(object{{"command", "get_repository_tree"}, {"args", at({{"oid", head}})}}),
      value(object{{"command", "get_repository_file"}, {"args", at({{"oid", head}, {"filePath", "notes/todo.md"}})}}),
      value(object{{"command", "list_working_files"}, {"args", at({})}}),
      value(object{{"command", "read_working_file"}, {"args", at({{"filePath", "notes/todo.md"}})}}),
      value(object{{"command", "get_file_diff"},
                   {"args", at({{"target", object{{"kind", "commit"}, {"path", "notes/todo.md"}, {"oid", head}}}})}}),
  };
  // Each read must answer identically both ways. It must also succeed: refusals come back as a
  // bare JSON string, so an answer starting with a quote is a refusal.
  for (const value& read : reads) {
    const std::string command(read.at("command").as_string());
    const std::string answer = both(command, read.at("args"));
    EXPECT_FALSE(answer.starts_with("\"")) << command << " " << answer;
  }
  // An optional argument left out or null is not given.
  const value target = object{{"kind", "unstaged"}, {"path", "notes/todo.md"}};
  // Both sides go through both(), so the desktop's handling of a null originalPath is compared
  // too.
  EXPECT_EQ(both("get_file_contents", at({{"target", target}})),
            both("get_file_contents", at({{"target", target}, {"originalPath", nullptr}})));
  EXPECT_EQ(both("get_base_changes", at({})), both("get_base_changes", at({{"target", nullptr}})));
  // git_version reads no argument at all.
  for (const value& args : {value(nullptr), value(object{}), value(object{{"path", 1}, {"x", array{}}})}) {
    auto version = routing_.call("git_version", args);
    ASSERT_TRUE(version) << wire(version);
    EXPECT_TRUE(version->is_string());
  }
}

TEST_F(RemoteRepository, WorkingFilesAreEditedAndTheirFailuresAreBareCodes) {
  // A failed read becomes null here, so the ASSERT below reports it rather than the code
  // dereferencing an empty answer.
  const value read = routing_.call("read_working_file", at({{"filePath", "notes/todo.md"}})).value_or(value());
  ASSERT_TRUE(read.is_object()) << read;
  // The record from read_working_file is passed back whole as original; its revision is what lets
  // the save go through.
  auto saved = routing_.call("save_working_file", at({{"original", read}, {"content", "- one\n- two\n"}}));
  ASSERT_TRUE(saved) << wire(saved);
  EXPECT_EQ(saved->at("content"), value("- one\n- two\n"));
  EXPECT_EQ(git_test::read_file(repo_ / "notes/todo.md"), "- one\n- two\n");
  // The first revision is stale now.
  EXPECT_EQ(wire(routing_.call("save_working_file", at({{"original", read}, {"content", "- lost\n"}}))),
            refusal("conflict"));
  // The refused save must leave the file exactly as the first save wrote it.
  EXPECT_EQ(git_test::read_file(repo_ / "notes/todo.md"), "- one\n- two\n");
  // Position 1 means the answer object opens with the content member right after its brace.
  EXPECT_EQ(wire(routing_.call("create_working_file", at({{"filePath", "notes/new.md"}, {"content", "new\n"}})))
                .find("\"content\":\"new\\n\""),
            1u);
  // Successful directory creation and rename answer JSON null rather than a record.
  EXPECT_EQ(wire(routing_.call("create_working_directory", at({{"target", "made"}}))), "null");
  EXPECT_EQ(wire(routing_.call("rename_working_path", at({{"from", "notes/new.md"}, {"to", "made/new.md"}}))), "null");
  EXPECT_EQ(git_test::read_file(repo_ / "made/new.md"), "new\n");
  // A path that is not an open repository is the io code of the file commands, a message elsewhere.
  const value closed = object{{"path", outside_.string()}, {"filePath", "secret.txt"}};
  // both() here also checks that the desktop answers the same code and message.
  EXPECT_EQ(both("read_working_file", closed), refusal("io"));
  EXPECT_EQ(both("list_working_files", object{{"path", outside_.string()}}), refusal("This repository is not open."));
}

TEST_F(RemoteRepository, HostilePathsAreRefusedAndChangeNothing) {
  // One byte more than 1 MiB (1048576). Both the save and the create cases with this content
  // expect tooLarge.
  const std::string big(1048577, 'b');
  // The big save is the only case that uses this original, and its expected answer is tooLarge.
  const value original = object{{"path", "README.md"}, {"content", ""}, {"revision", "0:0:0:0:0:0:0:0"}};
  const std::string not_allowed = refusal("This path is not allowed.");
  const std::string parent_gone = refusal("The parent folder is not available.");
  struct Case {
    const char* command;
    object args;
    std::string answer;
  };
  // Relative escapes, absolute paths and .git go to the file commands' unsupported code, and
  // symlinked routes go to io. Directory, rename and delete commands answer messages instead.
  const Case cases[] = {
      {"read_working_file", {{"filePath", "../outside/secret.txt"}}, refusal("unsupported")},
      {"read_working_file", {{"filePath", outside_.string() + "/secret.txt"}}, refusal("unsupported")},
      {"read_working_file", {{"filePath", "linkdir/secret.txt"}}, refusal("io")},
      {"read_working_file", {{"filePath", "-x"}}, refusal("io")},
      {"save_working_file",
       {{"original", object{{"path", "linkdir/secret.txt"}, {"content", "secret\n"}, {"revision", ""}}}, {"content", "x"}},
       refusal("io")},
      {"save_working_file",
       {{"original", object{{"path", "../outside/secret.txt"}, {"content", "secret\n"}, {"revision", ""}}}, {"content", "x"}},
       refusal("unsupported")},
      {"save_working_file", {{"original", original}, {"content", big}}, refusal("tooLarge")},
      {"create_working_file", {{"filePath", "../planted.txt"}, {"content", "x"}}, refusal("unsupported")},
      {"create_working_file", {{"filePath", "/tmp/planted.txt"}, {"content", "x"}}, refusal("unsupported")},
      {"create_working_file", {{"filePath", "linkdir/planted.txt"}, {"content", "x"}}, refusal("io")},
      {"create_working_file", {{"filePath", ".git/hooks/pre-commit"}, {"content", "x"}}, refusal("unsupported")},
      {"create_working_file", {{"filePath", "big.txt"}, {"content", big}}, refusal("tooLarge")},
      {"create_working_directory", {{"target", "../planted"}}, not_allowed},
      {"create_working_directory", {{"target", "linkdir/planted"}}, parent_gone},
      {"rename_working_path", {{"from", "README.md"}, {"to", "../README.md"}}, not_allowed},
      {"rename_working_path", {{"from", "README.md"}, {"to", outside_.string() + "/README.md"}}, not_allowed},
      {"rename_working_path", {{"from", "linkdir/secret.txt"}, {"to", "stolen.txt"}}, parent_gone},
      {"delete_working_path", {{"target", "../outside"}}, not_allowed},
      {"delete_working_path", {{"target", outside_.string()}}, not_allowed},
      {"delete_working_path", {{"target", "linkdir/secret.txt"}}, parent_gone},
      {"delete_working_path", {{"target", ".."}}, not_allowed},
  };
  // Snapshots are taken before any case runs and compared at the end, proving no case wrote to
  // either folder.
  const auto repository = workspace_test::snapshot(repo_);
  const auto outside = workspace_test::snapshot(outside_);
  // Only the number of argument members is printed on failure, which keeps the 1 MiB content out
  // of the output.
  for (const Case& c : cases)
    EXPECT_EQ(wire(routing_.call(c.command, at(c.args))), c.answer) << c.command << " " << value(c.args).as_object().size();
  // Reading through git: an option-like or escaping name answers a message, never an option's effect.
  const std::string head = git_test::head_oid(repo_);
  // Held in a named string because the loop below keeps only its c_str pointer.
  const std::string absolute = outside_.string() + "/secret.txt";
  // Includes an option-like name, a bare dash name, a parent escape, the symlink route and an
  // absolute path outside.
  for (const char* hostile : {"--output=/tmp/planted", "-x", "../outside/secret.txt", "linkdir/secret.txt", absolute.c_str()}) {
    for (const auto& [command, args] :
         {std::pair{"get_repository_file", at({{"oid", head}, {"filePath", hostile}})},
          std::pair{"get_repository_tree", at({{"oid", hostile}})},
          std::pair{"get_commit_detail", at({{"oid", hostile}})},
          std::pair{"get_file_diff", at({{"target", object{{"kind", "unstaged"}, {"path", hostile}}}})},
          std::pair{"get_file_diff", at({{"target", object{{"kind", "untracked"}, {"path", hostile}}}})},
          std::pair{"get_file_contents", at({{"target", object{{"kind", "untracked"}, {"path", hostile}}}})},
          std::pair{"get_file_contents", at({{"target", object{{"kind", "unstaged"}, {"path", hostile}}}})},
          std::pair{"get_file_contents",
                    at({{"target", object{{"kind", "staged"}, {"path", "README.md"}}}, {"originalPath", hostile}})}}) {
      // A refusal may say anything. Only a successful answer is searched, since it must not carry
      // the text of secret.txt.
      auto answer = routing_.call(command, args);
      if (answer) {
        EXPECT_EQ(wire(answer).find("secret"), std::string::npos) << command << " " << hostile;
      }
      // Whether or not the call succeeded, the remote and desktop answers must match.
      EXPECT_EQ(wire(answer), wire(routing_.call(command, args, Caller::Window))) << command << " " << hostile;
    }
  }
  // This file would exist if --output had reached git as an option.
  EXPECT_FALSE(fs::exists("/tmp/planted"));
  EXPECT_EQ(workspace_test::snapshot(repo_), repository);
  EXPECT_EQ(workspace_test::snapshot(outside_), outside);
}

TEST_F(RemoteRepository, AnActivityScanOfTooManyProjectsIsRefused) {
  array paths;
  // All 33 entries are the same path, so the refusal does not depend on the projects being
  // distinct.
  for (int i = 0; i < 33; ++i) paths.push_back(value(repo_.string()));
  EXPECT_EQ(both("get_workspace_activity", object{{"paths", paths}}), refusal("Too many projects for an activity scan."));
}

}  // namespace
}  // namespace remote_commands_repository_test
