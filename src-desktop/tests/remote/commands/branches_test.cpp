// The branch commands called by a remote browser: their argument keys and forms, the answers in the
// desktop's form (a merged-branch preview sent back unchanged as deletion targets), the archived
// branches, and hostile names, remotes and worktree paths refused as the desktop refuses them with
// nothing changed, on a real repository with a real remote.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "git/repo_fixture.hpp"
#include "remote/commands/argument_kinds.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_commands_branches_test {
namespace {

namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_argument_table::Kind;
using remote_test::wire;

class RemoteBranches : public ::testing::Test {
 protected:
  // The fixture builds a bare origin, then a repository with one commit that pushes main to it.
  // The origin's HEAD is set to main so `origin/HEAD` resolves. The repository is opened before
  // any test runs, and the constructor throws because it cannot use ASSERT.
  RemoteBranches() {
    origin_ = routing_.folder() / "origin.git";
    git_test::init_repo(origin_, true);
    // The path is canonical so it matches the form the opened repository is compared by.
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    git_test::git(repo_, {"remote", "add", "origin", origin_.string()});
    git_test::git(repo_, {"push", "-q", "-u", "origin", "main"});
    git_test::git(origin_, {"symbolic-ref", "HEAD", "refs/heads/main"});
    git_test::git(repo_, {"remote", "set-head", "origin", "main"});
    head_ = git_test::head_oid(repo_);
    outside_ = routing_.folder() / "outside";
    // The "outside" folder holds a file that hostile paths aim at. `state()` reads it to prove it
    // was left alone.
    git_test::write_file(outside_ / "secret.txt", "keep me\n");
    auto opened = routing_.call("open_repository", object{{"path", repo_.string()}});
    if (!opened) throw std::runtime_error("open_repository failed: " + wire(opened));
  }

  // Every call gets the repository's path. `emplace` leaves a "path" the caller already set in
  // place.
  shell::Answer call(const std::string& command, object args, Caller caller = Caller::Remote) {
    args.emplace("path", repo_.string());
    return routing_.call(command, std::move(args), caller);
  }
  std::string git(const std::vector<std::string>& args) { return git_test::git(repo_, args); }
  // Lists every ref with its object id, so creations, renames and deletions all change the text.
  std::string branches() { return git({"for-each-ref", "--format=%(refname) %(objectname)"}); }
  // Refs here and on the remote, worktrees, the working tree, the folder outside and the marker.
  std::string state() {
    // Concatenates every output that a refused call could disturb. Any trace left behind,
    // including a created marker (0 becomes 1) or a config entry injected through an option, makes
    // the string differ from the one taken before.
    return branches() + git_test::git(origin_, {"for-each-ref"}) + git({"worktree", "list", "--porcelain"}) +
           git({"status", "--porcelain=v1", "-uall"}) + git_test::read_file(outside_ / "secret.txt") +
           std::to_string(fs::exists(routing_.folder() / "marker")) + git({"config", "--list", "--local"});
  }

  remote_test::Routing routing_;
  fs::path origin_;
  fs::path repo_;
  fs::path outside_;
  std::string head_;
};

TEST_F(RemoteBranches, ArgumentsAreReadInOrderAndTheFirstBadOneIsNamed) {
  using remote_argument_table::Key;
  const Key path{"path", Kind::text};
  const Key name{"name", Kind::text};
  // The good value is an array of one target with name and oid. The refused values are: a bare
  // object rather than an array, a target without its oid, one without its name, a force of the
  // wrong type, an unacceptable mergedInto, and an array holding a number.
  const Key targets{"targets", Kind::model, array{object{{"name", "b"}, {"oid", "x"}}},
                    {object{{"name", "b"}, {"oid", "x"}},
                     array{object{{"name", "b"}}},
                     array{object{{"oid", "x"}}},
                     array{object{{"name", "b"}, {"oid", "x"}, {"force", "yes"}}},
                     array{object{{"name", "b"}, {"oid", "x"}, {"mergedInto", object{{"oid", "x"}}}}},
                     array{object{{"name", "b"}, {"oid", "x"}}, 1}}};
  // Every command lists "path" first, so null, `{}` and unasked members all name "path". Each
  // later key is tried with the keys before it well formed.
  remote_argument_table::check(routing_, {
      {"create_branch", {path, name, {"startPoint", Kind::optional_text}, {"checkout", Kind::boolean}}},
      {"rename_branch", {path, name, {"newName", Kind::text}}},
      {"delete_branch", {path, name}},
      {"delete_branches", {path, targets}},
      {"track_remote_branch", {path, name}},
      {"merge_branch", {path, name}},
      {"rebase_branch", {path, name, {"onto", Kind::text}}},
      {"push_branch", {path, {"remote", Kind::text}, {"local", Kind::text}, {"remoteBranch", Kind::text}}},
      {"push_local_branch", {path, name}},
      {"create_tag", {path, name, {"oid", Kind::text}, {"message", Kind::optional_text}}},
      {"preview_merged_branches", {path}},
      {"set_branch_archived", {path, name, {"archived", Kind::boolean}}},
      {"list_archived_branches", {path}},
  });
}

TEST_F(RemoteBranches, CreatingRenamingTaggingAndArchivingAnswerTheDesktopForms) {
  // "checkout" is a required boolean, so leaving it out names it, even though "name" alone is well
  // formed.
  EXPECT_EQ(wire(call("create_branch", {{"name", "feature"}})), remote_argument_table::invalid("checkout"));
  auto created = call("create_branch", {{"name", "feature"}, {"checkout", false}});
  ASSERT_TRUE(created) << wire(created);
  EXPECT_TRUE(created->is_string());
  EXPECT_EQ(git_test::trim(git({"rev-parse", "refs/heads/feature"})), head_);
  auto renamed = call("rename_branch", {{"name", "feature"}, {"newName", "topic"}});
  ASSERT_TRUE(renamed) << wire(renamed);
  // `rev-parse --verify -q` exits with 1 when the ref is missing, which shows that the rename
  // removed the old name.
  EXPECT_EQ(git_test::try_git(repo_, {"rev-parse", "--verify", "-q", "refs/heads/feature"}).code, 1);

  // A tag without a message is a lightweight one.
  for (const value& message : {value(nullptr), value("Release")}) {
    // With a null message the tag is lightweight, so `cat-file -t` reports the commit itself. With
    // "Release" it is annotated, so it reports a tag object.
    const std::string tag = message.is_null() ? "v1" : "v2";
    auto tagged = call("create_tag", {{"name", tag}, {"oid", head_}, {"message", message}});
    ASSERT_TRUE(tagged) << wire(tagged);
    EXPECT_EQ(git({"cat-file", "-t", tag}), message.is_null() ? "commit\n" : "tag\n");
  }

  EXPECT_EQ(wire(call("list_archived_branches", {})), "[]");
  // The refused archive call must leave the archived list empty, as checked on the next line.
  EXPECT_EQ(wire(call("set_branch_archived", {{"name", "topic"}})), remote_argument_table::invalid("archived"));
  EXPECT_EQ(wire(call("list_archived_branches", {})), "[]");
  EXPECT_EQ(wire(call("set_branch_archived", {{"name", "topic"}, {"archived", true}})), "null");
  EXPECT_EQ(wire(call("list_archived_branches", {})), R"(["topic"])");
  // The remote and window answers for the list must match byte for byte once a branch is archived.
  EXPECT_EQ(wire(call("list_archived_branches", {})), wire(call("list_archived_branches", {}, Caller::Window)));
  EXPECT_EQ(wire(call("set_branch_archived", {{"name", "topic"}, {"archived", false}})), "null");
  EXPECT_EQ(wire(call("list_archived_branches", {})), "[]");

  // Pushing a branch answers its text and the remote has it.
  auto pushed = call("push_local_branch", {{"name", "topic"}});
  ASSERT_TRUE(pushed) << wire(pushed);
  EXPECT_EQ(git_test::trim(git_test::git(origin_, {"rev-parse", "refs/heads/topic"})), head_);
  // `push_branch` pushes local "topic" under the remote name "other", so the origin gains
  // `refs/heads/other` at the same commit.
  auto pushed_as = call("push_branch", {{"remote", "origin"}, {"local", "topic"}, {"remoteBranch", "other"}});
  ASSERT_TRUE(pushed_as) << wire(pushed_as);
  EXPECT_EQ(git_test::trim(git_test::git(origin_, {"rev-parse", "refs/heads/other"})), head_);
}

TEST_F(RemoteBranches, AMergedBranchPreviewSentBackDeletesItsCandidates) {
  // Both branches stay at the first commit while main moves one commit ahead, so both count as
  // merged into main. The preview then holds exactly these two.
  git({"branch", "done-a"});
  git({"branch", "done-b"});
  git_test::write_file(repo_ / "more.txt", "more\n");
  git_test::commit_all(repo_, "more");
  auto preview = call("preview_merged_branches", {});
  ASSERT_TRUE(preview) << wire(preview);
  // The remote preview must equal the window's, so sending it back unchanged is what the desktop
  // would send.
  EXPECT_EQ(wire(preview), wire(call("preview_merged_branches", {}, Caller::Window)));
  const array& candidates = preview->at("candidates").as_array();
  ASSERT_EQ(candidates.size(), 2u) << wire(preview);
  for (const value& candidate : candidates) {
    // Written only when set: no force key for a branch that needs none, removeWorktree always.
    EXPECT_FALSE(candidate.as_object().contains("force")) << candidate;
    EXPECT_TRUE(candidate.as_object().contains("removeWorktree")) << candidate;
  }
  EXPECT_TRUE(preview->at("unavailableRemotes").is_array());

  // A target lacking its tip is refused before anything is deleted.
  EXPECT_EQ(wire(call("delete_branches", {{"targets", array{candidates[0], object{{"name", "done-b"}}}}})),
            remote_argument_table::invalid("targets"));
  EXPECT_NE(branches().find("refs/heads/done-a"), std::string::npos);

  // The preview's candidates are sent back as they came, and each is reported as deleted with null
  // error, warning and worktree path.
  auto deleted = call("delete_branches", {{"targets", candidates}});
  ASSERT_TRUE(deleted) << wire(deleted);
  ASSERT_EQ(deleted->as_array().size(), 2u);
  for (const value& result : deleted->as_array()) {
    EXPECT_EQ(result.at("deleted"), value(true)) << result;
    for (const char* key : {"error", "warning", "removedWorktreePath"}) EXPECT_TRUE(result.at(key).is_null()) << result;
    // A result carries no "remote" key when no remote branch was removed.
    EXPECT_FALSE(result.as_object().contains("remote")) << result;
  }
  // Searching for the common prefix "refs/heads/done-" confirms that both candidates are gone.
  EXPECT_EQ(branches().find("refs/heads/done-"), std::string::npos);
}

TEST_F(RemoteBranches, HostileValuesAreRefusedAsOnTheDesktopAndChangeNothing) {
  git({"branch", "victim"});
  // Values that would make git run a shell command point at this path. `state()` records whether
  // the file exists, so any execution shows up.
  const std::string marker = (routing_.folder() / "marker").string();
  // 100000 characters, to check that an oversized name is refused like the others.
  const std::string huge(100000, 'b');
  // A symlink inside the repository that leads to the outside folder. A worktree path through it
  // must be refused even though it looks inside the repository.
  fs::create_symlink(outside_, repo_ / "link-out");
  struct Case {
    const char* command;
    object args;
  };
  const Case cases[] = {
      // Names git would read as options, or that leave refs/heads.
      {"create_branch", {{"name", "-x"}, {"checkout", false}}},
      {"create_branch", {{"name", "--force"}, {"startPoint", "victim"}, {"checkout", false}}},
      {"create_branch", {{"name", "../x"}, {"checkout", false}}},
      {"create_branch", {{"name", "a..b"}, {"checkout", false}}},
      {"create_branch", {{"name", "ok"}, {"startPoint", "--orphan"}, {"checkout", true}}},
      {"create_branch", {{"name", huge}, {"checkout", false}}},
      {"rename_branch", {{"name", "victim"}, {"newName", "-D"}}},
      {"rename_branch", {{"name", "-M"}, {"newName", "x"}}},
      {"rename_branch", {{"name", "victim"}, {"newName", "../../config"}}},
      {"delete_branch", {{"name", "-D"}}},
      {"delete_branch", {{"name", "--all"}}},
      {"track_remote_branch", {{"name", "--upload-pack=touch " + marker}}},
      {"track_remote_branch", {{"name", "-x"}}},
      {"merge_branch", {{"name", "--no-ff"}}},
      {"merge_branch", {{"name", "-s ours"}}},
      {"rebase_branch", {{"name", "victim"}, {"onto", "--exec=touch " + marker}}},
      {"rebase_branch", {{"name", "--root"}, {"onto", "main"}}},
      {"push_branch", {{"remote", "ext::sh -c touch% " + marker}, {"local", "victim"}, {"remoteBranch", "victim"}}},
      {"push_branch", {{"remote", "--receive-pack=touch " + marker}, {"local", "victim"}, {"remoteBranch", "victim"}}},
      {"push_branch", {{"remote", "origin"}, {"local", "-f"}, {"remoteBranch", "victim"}}},
      {"push_branch", {{"remote", "origin"}, {"local", "victim"}, {"remoteBranch", "--delete"}}},
      {"push_branch", {{"remote", outside_.string()}, {"local", "victim"}, {"remoteBranch", "victim"}}},
      {"push_local_branch", {{"name", "--mirror"}}},
      {"create_tag", {{"name", "-f"}, {"oid", head_}}},
      {"create_tag", {{"name", "v9"}, {"oid", "--contains"}}},
      {"create_tag", {{"name", "../v9"}, {"oid", head_}}},
      // Deletion targets naming options, or a worktree out of the repository to remove with them.
      {"delete_branches", {{"targets", array{object{{"name", "-D"}, {"oid", head_}}}}}},
      {"delete_branches", {{"targets", array{object{{"name", "victim"}, {"oid", head_}, {"removeWorktree", true},
                                                    {"worktreePath", outside_.string()}}}}}},
      {"delete_branches", {{"targets", array{object{{"name", "victim"}, {"oid", head_}, {"removeWorktree", true},
                                                    {"worktreePath", (repo_ / "link-out").string()}}}}}},
      {"delete_branches", {{"targets", array{object{{"name", "victim"}, {"oid", head_}, {"removeWorktree", true},
                                                    {"worktreePath", repo_.string() + "/.."}}}}}},
  };
  // Taken once: every case must leave the same state, so an earlier case cannot hide a later one's
  // change.
  const std::string before = state();
  for (const Case& c : cases) {
    const std::string shown = std::string(c.command) + " " + boost::json::serialize(c.args).substr(0, 200);
    auto remote = call(c.command, c.args);
    // delete_branches reports each target: one not deleted is its refusal.
    if (remote && remote->is_array()) {
      for (const value& result : remote->as_array()) EXPECT_EQ(result.at("deleted"), value(false)) << shown;
    } else {
      // Every other command must fail with a string error.
      EXPECT_FALSE(remote) << shown << " answered " << wire(remote);
      if (!remote) {
        EXPECT_TRUE(remote.error().is_string()) << shown;
      }
    }
    // The state and the secret file are checked after each case, whatever the answer.
    EXPECT_EQ(state(), before) << shown;
    EXPECT_TRUE(fs::exists(outside_ / "secret.txt")) << shown;
    // The window's answer to the same arguments must be identical, success or failure.
    EXPECT_EQ(wire(remote), wire(call(c.command, c.args, Caller::Window))) << shown;
  }
}

TEST_F(RemoteBranches, APreviewWithoutABaseAnswersItAsNull) {
  // No remote and no branch of a default name: nothing to have merged into.
  const fs::path lone = fs::canonical(git_test::init_repo(routing_.folder() / "lone"));
  git_test::git(lone, {"checkout", "-q", "-b", "work"});
  git_test::write_file(lone / "a.txt", "a\n");
  git_test::commit_all(lone, "a");
  // The lone repository must be opened on its own, because the fixture's `call` sends the main
  // repository's path.
  ASSERT_TRUE(routing_.call("open_repository", object{{"path", lone.string()}}));
  auto preview = routing_.call("preview_merged_branches", object{{"path", lone.string()}});
  ASSERT_TRUE(preview) << wire(preview);
  // `write_sorted` fixes the key order, so the whole answer compares as one string: base null and
  // both lists empty.
  EXPECT_EQ(json::write_sorted(*preview), R"({"base":null,"candidates":[],"unavailableRemotes":[]})");
}

TEST_F(RemoteBranches, ATargetWithOnlyItsNameAndTipIsDeleted) {
  git({"branch", "plain"});
  // Null for remote, worktreePath and mergedInto reads as "not given", so a target with only its
  // name and tip is accepted.
  auto deleted = call("delete_branches", {{"targets", array{object{{"name", "plain"}, {"oid", head_}, {"remote", nullptr},
                                                                   {"worktreePath", nullptr}, {"mergedInto", nullptr}}}}});
  ASSERT_TRUE(deleted) << wire(deleted);
  // The result carries no "remote" key, since no remote was given.
  EXPECT_EQ(json::write_sorted(*deleted),
            R"([{"deleted":true,"error":null,"name":"plain","removedWorktreePath":null,"warning":null}])");
  EXPECT_EQ(branches().find("refs/heads/plain"), std::string::npos);
}

}  // namespace
}  // namespace remote_commands_branches_test
