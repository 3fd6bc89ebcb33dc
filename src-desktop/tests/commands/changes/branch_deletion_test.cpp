// Branch deletion through the router against real repositories (a bare "origin" by path, linked

#include "support/agent_error.hpp"
// worktrees, a live chat session of the fake Claude in a worktree) and the real archived-branch
// file of the data folder.

#include "commands/changes/branch_deletion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/locks.hpp"
#include "os/temp_dir.hpp"
#include "projects/archive.hpp"

namespace commands {
namespace commands_changes_branch_deletion_test {
namespace {

namespace fs = std::filesystem;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::Call;
using commands_test::text;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;
using namespace std::chrono_literals;

// The refusal text for a target that asks to remove a worktree where a chat session is still live.
// The preview reports it as "blocked" and the deletion reports it as "error", so both tests
// compare against this one string.
const std::string sessions_refusal = "Stop the agent sessions in this worktree before deleting it.";
// The warning added when the branch is gone but the archived-branch store could not be updated. In
// the batch command it fills "warning"; in the single-branch command it is appended to the answer
// text after a newline.
const std::string archive_kept = "The branch was deleted, but its archive preference could not be removed.";

// The fake Claude: its opening, then a turn that ends at once; the session stays live.
std::vector<value> finished_turn() {
  // The scenario expects one user message and answers with a successful result that ends the turn.
  // No step ends the process, so has_live_worktree stays true until the sessions are stopped.
  return provider_test::lines_of(std::string(provider_test::claude_opening) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}}}
)");
}

// Serializes the text as a JSON string, with its quotes and escapes. Expected answers can then
// embed messages and paths exactly as the answer's serializer writes them.
std::string json_text(const std::string& s) { return boost::json::serialize(value(s)); }

// Each test gets a repository whose main branch is pushed to a bare origin and which is open in
// the core. Deletion requests therefore pass the open-repository check, and remote targets have a
// real remote ref to act on.
class DeletionCommands : public commands_test::ChatFixture {
 protected:
  DeletionCommands() {
    git(repo(), {"remote", "add", "origin", origin.string()});
    // The push with -u creates origin/main with a tracking setup. Targets naming "origin/main"
    // resolve to this ref, and the default-branch refusal is tested against it.
    git(repo(), {"push", "-q", "-u", "origin", "main"});
    // Opening comes after the remote exists, so anything read at open time already sees origin.
    open_repository(repo());
  }

  // A branch off main with one commit of its own; answers its tip.
  std::string branch(const std::string& name) {
    // The branch is made from main, and the checkout returns to main afterwards. The new branch is
    // then not checked out anywhere, and git will let a linked worktree take it later.
    git(repo(), {"checkout", "-q", "-b", name, "main"});
    write_file(repo() / (name + ".txt"), name + "\n");
    const std::string made = commit_all(repo(), name);
    git(repo(), {"checkout", "-q", "main"});
    return made;
  }
  // The full hash of a ref, with git's trailing newline trimmed. This is the "oid" a selection
  // would carry.
  std::string tip(const std::string& ref) { return trim(git(repo(), {"rev-parse", ref})); }
  bool exists(const std::string& ref, const fs::path& where) {
    // --verify needs the full ref name, such as "refs/heads/x". The exit code is 0 only when that
    // exact ref exists, and --quiet keeps stdout empty.
    return git_test::try_git(where, {"show-ref", "--verify", "--quiet", ref}).code == 0;
  }
  bool exists(const std::string& ref) { return exists(ref, repo()); }
  // Every reference here and in the remote, with its commit, and the worktree list.
  std::string state() {
    // A snapshot of every ref in the repository and in origin, plus the worktree list. Comparing
    // it before and after a refused request shows that nothing changed in either repository or in
    // the worktrees.
    return git(repo(), {"for-each-ref", "--format=%(refname) %(objectname)"}) + "|" +
           git(origin, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "|" +
           git(repo(), {"worktree", "list", "--porcelain"});
  }
  fs::path worktree(const std::string& name, const std::string& branch_name) {
    const fs::path path = folder() / name;
    // Linked worktrees live in the test folder, beside the repository, so they are removed with
    // it.
    git(repo(), {"worktree", "add", "-q", path.string(), branch_name});
    return path;
  }

  // The minimal local target: the branch name and the commit it had when selected. If the oid
  // differs from the current tip, the target is answered with "changed since selection".
  static object target(const std::string& name, const std::string& oid) { return {{"name", name}, {"oid", oid}}; }
  static object removing(const std::string& name, const std::string& oid, const fs::path& wt) {
    // It carries both the worktree path and removeWorktree. Without removeWorktree, the path only
    // says where the branch is checked out, and the worktree is kept.
    return {{"name", name}, {"oid", oid}, {"worktreePath", wt.string()}, {"removeWorktree", true}};
  }

  shell::Answer preview(array targets, const std::string& path) {
    return call("preview_branch_deletion", {{"path", path}, {"targets", std::move(targets)}});
  }
  shell::Answer preview(array targets) { return preview(std::move(targets), repo().string()); }
  shell::Answer remove(array targets, const std::string& path) {
    return call("delete_branches", {{"path", path}, {"targets", std::move(targets)}});
  }
  shell::Answer remove(array targets) { return remove(std::move(targets), repo().string()); }
  shell::Answer delete_one(const std::string& name) {
    // The single-branch command takes a name alone, with no oid or worktree path. A branch checked
    // out in any worktree is therefore refused (see DeleteBranchByName).
    return call("delete_branch", {{"path", repo().string()}, {"name", name}});
  }

  // The answer as text: its JSON, or "error: " and the message.
  static std::string outcome(const shell::Answer& answer) {
    // Success and failure fold into one string, so each expectation is a single comparison that
    // shows the whole answer when it fails.
    return answer ? boost::json::serialize(*answer) : "error: " + text(answer.error());
  }

  // A chat in `wt` whose fake Claude session stays live after one turn.
  void live_session(const fs::path& wt, const std::string& thread_id) {
    // The fake Claude must be in place before the thread is created, so that the message below is
    // answered by scenario_.
    use_claude(scenario_);
    create_thread(wt, thread_id);
    agent::engine::host::NewMessage message;
    message.thread_id = thread_id;
    message.text = "Work";
    message.message_id = thread_id + "-m1";
    // run waits for the send to finish; the session itself stays live after the turn.
    auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
    ASSERT_TRUE(sent) << sent.error();
    using Status = agent::engine::contract::ShellThreadStatus;
    // The loop polls every 10ms for up to 20s for the turn to complete. A timeout is not asserted
    // here; the has_live_worktree assertion below is what fails.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto row = run(chat().shell(thread_id));
      if (row && row->status == Status::completed) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(chat().sessions().has_live_worktree(wt));
  }

  // Reads the core's set of open repositories under its lock; the lock is released at the end of
  // the expression.
  bool is_open(const fs::path& path) { return (**core().repositories->lock()).contains(path); }
  // Returns a copy of the worktree paths currently reserved for removal, taken under the lock, so
  // later changes don't affect it.
  RemovalSet reserved() { return **core().removing->lock(); }

  void archive(const std::string& path, std::vector<std::string> names) {
    // Flags are stored under the exact path text given. A path with a trailing slash is a
    // different key from the same path without one.
    for (const auto& name : names) ASSERT_TRUE(projects::archive::set(data_dir(), path, name, true));
  }
  projects::archive::ArchiveMap archived() {
    auto marks = projects::archive::load(data_dir());
    // A store that cannot be loaded throws, so the test fails outright instead of comparing
    // against an empty map.
    if (!marks) throw std::runtime_error(marks.error());
    return *marks;
  }

  // A bare repository, as shown by the last argument. As a default member initializer it runs
  // after the ChatFixture base, so folder() already exists. It also runs before the constructor
  // body, which adds it as a remote.
  fs::path origin = git_test::init_repo(folder() / "origin.git", true);
  // It is built from finished_turn and is only used by tests that call live_session.
  fake_agent::Scenario scenario_{finished_turn()};
};

TEST_F(DeletionCommands, PreviewAddsTheSessionRefusalToTheReview) {
  const std::string topic = branch("topic");
  const fs::path wt = worktree("wt-topic", "topic");
  live_session(wt, "t1");

  object keeping = target("topic", topic);
  keeping["worktreePath"] = wt.string();
  // Three targets name the same branch, and each gets its own answer. The first asks to remove the
  // worktree that holds the live session. The second keeps the worktree, so it is only flagged for
  // topic's commit that main lacks. The third carries main's tip, which is not topic's tip.
  const array targets{removing("topic", topic, wt), keeping, removing("topic", tip("main"), wt)};
  auto answer = preview(targets);
  EXPECT_EQ(outcome(answer),
            R"([{"name":"topic","blocked":)" + json_text(sessions_refusal) + R"(,"needsForce":[]},)"
            R"({"name":"topic","blocked":null,"needsForce":["unmergedCommits"]},)"
            R"({"name":"topic","blocked":"This branch changed since selection. Review it again before deleting.",)"
            R"("needsForce":[]}])");
  // The preview stops nothing and reserves nothing.
  EXPECT_TRUE(chat().sessions().has_live_worktree(wt));
  // Reviewing a target that removes a worktree must not reserve that worktree.
  EXPECT_TRUE(reserved().empty());

  // Once every session has stopped, the same removing target is no longer blocked. Only the
  // unmerged commit still needs force.
  chat().sessions().stop_all_blocking();
  EXPECT_EQ(outcome(preview({removing("topic", topic, wt)})),
            R"([{"name":"topic","blocked":null,"needsForce":["unmergedCommits"]}])");
}

TEST_F(DeletionCommands, EachTargetIsHandledOnItsOwnAndAnsweredInTheRequestsOrder) {
  // A branch at main's tip is fully merged, so it deletes without force.
  git(repo(), {"branch", "merged", "main"});
  const std::string merged = tip("merged");
  const std::string pushed = branch("pushed");
  // With -u, origin/pushed becomes the upstream of the local pushed branch, which is the case the
  // ordering comment below relies on.
  git(repo(), {"push", "-q", "-u", "origin", "pushed"});
  const std::string unmerged = branch("unmerged");
  const std::string kept = branch("kept");
  const fs::path wt_kept = worktree("wt-kept", "kept");
  const std::string busy = branch("busy");
  const fs::path wt_busy = worktree("wt-busy", "busy");
  const std::string held = branch("held");
  const fs::path wt_held = worktree("wt-held", "held");
  // Only busy's worktree gets a live session.
  live_session(wt_busy, "t1");
  // Flags are set on both deleted and kept branches, and on a remote branch name. The final store
  // check then shows which deletions clear which flags.
  archive(repo().string(), {"merged", "busy", "pushed", "origin/pushed", "unmerged"});
  // Another removal holds one of the worktrees.
  WorktreeRemovals elsewhere(core());
  // The other reservation is held by elsewhere, not by the request. The request must refuse held
  // instead of waiting, and must leave this reservation in place at the end.
  ASSERT_TRUE(elsewhere.reserve(wt_held));

  object keep_worktree = target("kept", kept);
  keep_worktree["worktreePath"] = wt_kept.string();
  // kept has a commit that main lacks, so force is needed. With the worktree kept, the branch goes
  // and the worktree is left detached.
  keep_worktree["force"] = true;
  object remote = target("origin/pushed", pushed);
  remote["remote"] = "origin";
  // The local branch goes before its upstream: once the upstream is gone, git would keep it.
  const array targets{removing("held", held, wt_held), target("merged", merged), removing("busy", busy, wt_busy),
                      target("pushed", pushed), remote, target("unmerged", unmerged), keep_worktree,
                      target("merged", merged)};
  auto answer = remove(targets);
  EXPECT_EQ(outcome(answer),
            R"([{"name":"held","deleted":false,"error":"This worktree is already being removed.","warning":null,)"
            R"("removedWorktreePath":null},)"
            R"({"name":"merged","deleted":true,"error":null,"warning":null,"removedWorktreePath":null},)"
            R"({"name":"busy","deleted":false,"error":)" + json_text(sessions_refusal) +
                R"(,"warning":null,"removedWorktreePath":null},)"
            R"({"name":"pushed","deleted":true,"error":null,"warning":null,"removedWorktreePath":null},)"
            R"({"name":"origin/pushed","remote":"origin","deleted":true,"error":null,"warning":null,)"
            R"("removedWorktreePath":null},)"
            R"({"name":"unmerged","deleted":false,"error":"This branch is not fully merged. Git kept it.",)"
            R"("warning":null,"removedWorktreePath":null},)"
            R"({"name":"kept","deleted":true,"error":null,"warning":null,"removedWorktreePath":null}])");

  EXPECT_FALSE(exists("refs/heads/merged"));
  EXPECT_FALSE(exists("refs/heads/pushed"));
  EXPECT_FALSE(exists("refs/heads/pushed", origin));
  EXPECT_FALSE(exists("refs/heads/kept"));
  EXPECT_EQ(tip("unmerged"), unmerged);
  EXPECT_EQ(tip("busy"), busy);
  EXPECT_EQ(tip("held"), held);
  // The kept worktree stays, detached at the branch's last commit.
  EXPECT_EQ(trim(git(wt_kept, {"rev-parse", "HEAD"})), kept);
  // symbolic-ref -q exits non-zero when HEAD is detached, which is the state a kept worktree is
  // left in.
  EXPECT_NE(git_test::try_git(wt_kept, {"symbolic-ref", "-q", "HEAD"}).code, 0);
  EXPECT_TRUE(fs::exists(wt_busy));
  EXPECT_TRUE(chat().sessions().has_live_worktree(wt_busy));
  // Only the deleted local branches lose their flags; a remote branch's deletion touches none.
  EXPECT_EQ(archived(),
            (projects::archive::ArchiveMap{{repo().string(), {"busy", "origin/pushed", "unmerged"}}}));
  // The reservations of this run are gone; the other removal's stays.
  EXPECT_EQ(reserved(), RemovalSet{wt_held});
}

TEST_F(DeletionCommands, ARemovedWorktreeIsNoLongerOpenAndFlagsFollowTheOpenRepository) {
  const std::string topic = branch("topic");
  const fs::path wt = worktree("wt-topic", "topic");
  // An untracked file in the worktree. With force, the worktree is still removed.
  write_file(wt / "scratch.txt", "untracked work\n");
  open_repository(wt);
  // The same repository, written with a trailing slash. Flags stored under this text form a
  // separate list.
  const std::string other_text = repo().string() + "/";
  archive(repo().string(), {"topic"});
  archive(other_text, {"topic", "other"});
  const std::string locked = branch("locked");
  const fs::path wt_locked = worktree("wt-locked", "locked");
  // A locked worktree, also open, shows that the removal refuses it while the request's other
  // target goes ahead.
  git(repo(), {"worktree", "lock", wt_locked.string()});
  open_repository(wt_locked);

  object forced = removing("topic", topic, wt);
  forced["force"] = true;
  object locked_target = removing("locked", locked, wt_locked);
  locked_target["force"] = true;
  // The repository is named by another text of its path, which the open-repository check accepts.
  auto answer = remove({forced, locked_target}, other_text);
  // The removed worktree's path is reported as it was given in the target.
  EXPECT_EQ(outcome(answer),
            R"([{"name":"topic","deleted":true,"error":null,"warning":null,"removedWorktreePath":)" +
                json_text(wt.string()) + R"(},)"
                R"({"name":"locked","deleted":false,"error":"The main repository and locked worktrees cannot be )"
                R"(removed.","warning":null,"removedWorktreePath":null}])");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(exists("refs/heads/topic"));
  // Removing the worktree also closes it in the core; the main repository and the locked worktree
  // stay open.
  EXPECT_FALSE(is_open(wt));
  EXPECT_TRUE(is_open(repo()));
  EXPECT_TRUE(is_open(wt_locked));
  EXPECT_TRUE(fs::exists(wt_locked));
  EXPECT_TRUE(reserved().empty());
  // The flag goes from the open repository's own list, whatever text named it; a list stored under
  // another text is no list of that repository.
  EXPECT_EQ(archived(), (projects::archive::ArchiveMap{{other_text, {"topic", "other"}}}));
}

TEST_F(DeletionCommands, RepeatedTargetsAreHandledOnceAndLongSelectionsRefused) {
  git(repo(), {"branch", "merged", "main"});
  const std::string merged = tip("merged");
  const std::string topic = branch("topic");
  array repeated;
  // Ten thousand identical targets. Repeats must be merged before any per-target work, or the
  // review would run git once for each.
  for (int i = 0; i < 10'000; ++i) repeated.push_back(target("topic", topic));

  // One review, not ten thousand: quick, and answered once.
  const auto started = std::chrono::steady_clock::now();
  auto reviewed = preview(repeated);
  // The bound is generous. It only catches per-repeat work, not normal slowness.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(outcome(reviewed), R"([{"name":"topic","blocked":null,"needsForce":["unmergedCommits"]}])");
  // Variants of one branch are no repeats: each is reviewed.
  EXPECT_EQ(outcome(preview({target("topic", topic), target("topic", merged), target("topic", topic)})),
            R"([{"name":"topic","blocked":null,"needsForce":["unmergedCommits"]},)"
            R"({"name":"topic","blocked":"This branch changed since selection. Review it again before deleting.",)"
            R"("needsForce":[]}])");

  array deleting;
  for (int i = 0; i < 10'000; ++i) deleting.push_back(target("merged", merged));
  // The deletion merges repeats too. Without that, the second copy would be answered with "no
  // longer exists".
  EXPECT_EQ(outcome(remove(deleting)),
            R"([{"name":"merged","deleted":true,"error":null,"warning":null,"removedWorktreePath":null}])");
  EXPECT_FALSE(exists("refs/heads/merged"));

  // More distinct targets than any selection holds are refused whole, before anything is looked at.
  git(repo(), {"branch", "kept", "main"});
  const std::string before = state();
  array many{target("kept", tip("kept"))};
  // With "kept", that makes 501 distinct targets. None of the b0…b499 branches exists, which is
  // harmless here because the count is refused before any branch is looked up.
  for (int i = 0; i < 500; ++i) many.push_back(target("b" + std::to_string(i), topic));
  EXPECT_EQ(outcome(preview(many)), "error: Select at most 500 branches at a time.");
  EXPECT_EQ(outcome(remove(many)), "error: Select at most 500 branches at a time.");
  // Neither the preview nor the deletion touched anything.
  EXPECT_EQ(state(), before);
  many.pop_back();
  // Exactly 500 distinct targets is within the limit. The answer succeeds whatever each entry says
  // about its missing branch.
  EXPECT_TRUE(preview(many)) << "500 are taken";
}

TEST_F(DeletionCommands, AnArchiveStoreThatCannotBeChangedOnlyWarns) {
  git(repo(), {"branch", "one", "main"});
  git(repo(), {"branch", "two", "main"});
  fs::create_directories(data_dir());
  // Valid JSON, but not a map of repository paths to name lists, so the store cannot be updated.
  const std::string damaged = R"({"x": 1})";
  // The store's file name in the data folder.
  os_test::write_text(data_dir() / "archived-branches.json", damaged);

  EXPECT_EQ(outcome(remove({target("one", tip("one"))})),
            R"([{"name":"one","deleted":true,"error":null,"warning":)" + json_text(archive_kept) +
                R"(,"removedWorktreePath":null}])");
  // The single-branch answer is one string: git's message, a newline, then the warning.
  EXPECT_EQ(outcome(delete_one("two")), json_text("Deleted branch two.\n" + archive_kept));
  EXPECT_FALSE(exists("refs/heads/one"));
  EXPECT_FALSE(exists("refs/heads/two"));
  // A store that cannot be changed is left byte for byte as it was.
  EXPECT_EQ(os_test::read_text(data_dir() / "archived-branches.json"), damaged);
}

TEST_F(DeletionCommands, DeleteBranchByName) {
  git(repo(), {"branch", "done", "main"});
  branch("unmerged");
  branch("held");
  worktree("wt-held", "held");
  archive(repo().string(), {"done", "unmerged"});

  struct Case {
    std::string name;
    std::string answer;  // the JSON answer, or "error: " and the message
  };
  // The cases run in order and share the repository. The second "done" fails because the first
  // deleted it. "held" fails because its branch is checked out in a linked worktree that a bare
  // name cannot select. "+main" passes the name check but matches no branch.
  const std::vector<Case> cases{
      {"done", json_text("Deleted branch done.")},
      {"unmerged", "error: This branch is not fully merged. Git kept it."},
      {"held", "error: This branch's worktree changed since selection. Review it again before deleting."},
      {"main", "error: The default branch cannot be deleted."},
      {"absent", "error: This branch no longer exists."},
      {"done", "error: This branch no longer exists."},
      {"+main", "error: This branch no longer exists."},
      {"a:b", R"(error: "a:b" is not a valid name.)"},
      {"@{-1}", R"(error: "@{-1}" is not a valid name.)"},
      {"-x", R"(error: "-x" is not a valid name.)"},
      {"a b", R"(error: "a b" is not a valid name.)"},
      {"tab\t", R"(error: "tab\t" is not a valid name.)"},
      {"", R"(error: "" is not a valid name.)"},
  };
  for (const Case& c : cases) {
    const std::string before = state();
    EXPECT_EQ(outcome(delete_one(c.name)), c.answer) << c.name;
    // Every refused case must leave refs, the remote and worktrees as they were.
    if (c.answer.starts_with("error: ")) {
      EXPECT_EQ(state(), before) << c.name;
    }
  }
  EXPECT_FALSE(exists("refs/heads/done"));
  // Only the deleted branch loses its flag; unmerged keeps its own.
  EXPECT_EQ(archived(), (projects::archive::ArchiveMap{{repo().string(), {"unmerged"}}}));

  // The current branch of the repository has a worktree: the main one.
  git(repo(), {"checkout", "-q", "-b", "current"});
  EXPECT_EQ(outcome(delete_one("current")),
            "error: This branch's worktree changed since selection. Review it again before deleting.");
  EXPECT_TRUE(exists("refs/heads/current"));

  // A path that was never opened is refused before the name is considered.
  EXPECT_EQ(outcome(call("delete_branch", {{"path", (folder() / "closed").string()}, {"name", "current"}})),
            "error: This repository is not open.");
  // A missing argument is rejected by the router, in its own error format, before the command
  // runs.
  EXPECT_EQ(outcome(call("delete_branch", {{"path", repo().string()}})),
            "error: invalid args `name` for command `delete_branch`: command delete_branch missing required key name");
}

TEST_F(DeletionCommands, InvalidTargetsFailTheWholeRequestAndChangeNothing) {
  git(repo(), {"branch", "merged", "main"});
  const std::string merged = tip("merged");
  const std::string topic = branch("topic");
  const fs::path wt = worktree("wt-topic", "topic");
  // 65 hex digits, one more than the 64 of a SHA-256 object name.
  const std::string oid65(65, 'a');
  object remote_forced = target("origin/main", merged);
  remote_forced["remote"] = "origin";
  // Force is allowed only on local targets; the remote form is refused for the whole request.
  remote_forced["force"] = true;
  object bad_remote = target("origin/main", merged);
  bad_remote["remote"] = "-o";
  object bad_base = target("merged", merged);
  // The merge base's oid is checked like the target's own oid, for the whole request.
  bad_base["mergedInto"] = object{{"fullRef", "refs/heads/main"}, {"oid", "xyz"}};

  struct Case {
    value hostile;
    std::string error;
  };
  const std::vector<Case> cases{
      {target("-x", merged), R"("-x" is not a valid name.)"},
      {target("a b", merged), R"("a b" is not a valid name.)"},
      {target("merged", "abc"), R"(Could not read the git output: not a commit hash: "abc")"},
      {target("merged", oid65), "Could not read the git output: not a commit hash: \"" + oid65 + "\""},
      {target("merged", "123g"), R"(Could not read the git output: not a commit hash: "123g")"},
      {target("merged", "../x"), R"(Could not read the git output: not a commit hash: "../x")"},
      {bad_remote, R"("-o" is not a valid name.)"},
      {remote_forced, "Force deletion applies only to selected local branches."},
      {bad_base, R"(Could not read the git output: not a commit hash: "xyz")"},
  };
  for (const Case& c : cases) {
    // A deletable branch and a worktree to remove come first: neither is touched.
    const array targets{target("merged", merged), removing("topic", topic, wt), c.hostile};
    const std::string before = state();
    EXPECT_EQ(outcome(preview(targets)), "error: " + c.error) << boost::json::serialize(c.hostile);
    EXPECT_EQ(outcome(remove(targets)), "error: " + c.error) << boost::json::serialize(c.hostile);
    EXPECT_EQ(state(), before) << boost::json::serialize(c.hostile);
    EXPECT_TRUE(reserved().empty());
  }
  EXPECT_TRUE(fs::exists(wt));

  // A clean-up target belongs to its own preview; the deletion takes it (see the clean-up tests).
  object cleanup = target("merged", merged);
  // With a well-formed mergedInto, the target is a merged-branch clean-up, which this preview
  // refuses.
  cleanup["mergedInto"] = object{{"fullRef", "refs/heads/main"}, {"oid", merged}};
  EXPECT_EQ(outcome(preview({cleanup})), "error: Merged-branch cleanup has its own preview.");

  // Malformed arguments are the router's argument errors.
  const std::string prefix = "error: invalid args `targets` for command `delete_branches`: ";
  struct Malformed {
    value element;
    std::string reason;
  };
  // Each element fails the router's decoding of the targets array, so the command never sees it.
  // The message names the field or the type that failed.
  const std::vector<Malformed> malformed{
      {object{{"name", "merged"}}, "missing field `oid`"},
      {object{{"oid", merged}}, "missing field `name`"},
      {object{{"name", 5}, {"oid", merged}}, "invalid type: integer `5`, expected a string"},
      {object{{"name", "merged"}, {"oid", merged}, {"force", "yes"}}, R"(invalid type: string "yes", expected a boolean)"},
      {value("merged"), R"(invalid type: string "merged", expected struct BranchDeleteTarget)"},
  };
  for (const Malformed& m : malformed) EXPECT_EQ(outcome(remove(array{m.element})), prefix + m.reason);
  // targets as an object, not an array, is also an argument error.
  EXPECT_TRUE(outcome(call("delete_branches", {{"path", repo().string()}, {"targets", object{}}})).starts_with(prefix));
  EXPECT_EQ(outcome(call("preview_branch_deletion", {{"path", repo().string()}})),
            "error: invalid args `targets` for command `preview_branch_deletion`: command preview_branch_deletion "
            "missing required key targets");
  EXPECT_TRUE(exists("refs/heads/merged"));
}

TEST_F(DeletionCommands, OutsideValuesThatPassTheChecksAreRefusedPerTarget) {
  const std::string topic = branch("topic");
  const fs::path wt = worktree("wt-topic", "topic");
  // "current" is checked out in the main worktree, so repo() is its worktree and the removal is
  // refused for it.
  git(repo(), {"checkout", "-q", "-b", "current"});
  const std::string current = tip("current");
  const std::string main_tip = tip("main");
  auto remote = [](const std::string& name, const std::string& oid, const std::string& remote_name) {
    object t = target(name, oid);
    t["remote"] = remote_name;
    return t;
  };
  const std::string no_branch = "This branch no longer exists. Refresh the branch list.";
  const std::string no_remote_branch = "This remote branch no longer exists. Refresh the branch list.";
  struct Case {
    object target;
    std::string error;
  };
  // Each value is well-formed, so the request goes ahead, and only that target is refused.
  // "refs/heads/topic" is a full ref, not a branch name. A 7-digit prefix is not the full tip. A
  // worktree path is compared exactly, so a trailing slash does not match. A remote name must
  // carry its remote's prefix, and "elsewhere" is not a remote of this repository.
  const std::vector<Case> cases{
      {target("+main", main_tip), no_branch},
      {target("refs/heads/topic", topic), no_branch},
      {target("topic", topic.substr(0, 7)), "This branch changed since selection. Review it again before deleting."},
      {removing("topic", topic, "/etc"), "This branch's worktree changed since selection. Review it again before deleting."},
      {removing("topic", topic, wt.string() + "/"),
       "This branch's worktree changed since selection. Review it again before deleting."},
      {removing("current", current, repo()), "The main repository and locked worktrees cannot be removed."},
      {remote("origin/+main", main_tip, "origin"), no_remote_branch},
      {remote("main", main_tip, "origin"), no_remote_branch},
      {remote("origin/main", main_tip, "origin"), "The default branch cannot be deleted."},
      {remote("elsewhere/main", main_tip, "elsewhere"), no_remote_branch},
  };
  for (const Case& c : cases) {
    const std::string before = state();
    auto answer = remove(array{c.target});
    // A per-target refusal is still a successful answer holding one entry.
    ASSERT_TRUE(answer) << outcome(answer);
    ASSERT_EQ(answer->as_array().size(), 1u);
    EXPECT_EQ(answer->as_array()[0].at("error"), value(c.error)) << boost::json::serialize(c.target);
    EXPECT_EQ(state(), before) << boost::json::serialize(c.target);
    // Refused targets leave no reservation behind.
    EXPECT_TRUE(reserved().empty());
  }
  EXPECT_TRUE(fs::exists(wt));
  EXPECT_TRUE(is_open(repo()));
}

TEST_F(DeletionCommands, AnEmptySelection) {
  // An empty selection is accepted and answered with an empty list.
  EXPECT_EQ(outcome(preview({})), "[]");
  EXPECT_EQ(outcome(remove({})), "[]");
  // The preview still reads the branch list; the deletion asks git nothing.
  const fs::path plain = folder() / "plain";
  fs::create_directories(plain);
  open_repository(plain);
  // The folder is open but is not a git repository. The preview fails with git's own error,
  // showing that it reads the branch list even with nothing selected.
  const std::string refused = outcome(preview({}, plain.string()));
  EXPECT_TRUE(refused.starts_with("error: fatal: not a git repository")) << refused;
  // The deletion has nothing to do, so it succeeds without git.
  EXPECT_EQ(outcome(remove({}, plain.string())), "[]");
  // The open-repository check comes first for both commands, even for an empty selection.
  EXPECT_EQ(outcome(preview({}, (folder() / "closed").string())), "error: This repository is not open.");
  EXPECT_EQ(outcome(remove({}, (folder() / "closed").string())), "error: This repository is not open.");
}

TEST_F(DeletionCommands, AWorktreeIsReservedFromBeforeGitUntilTheAnswer) {
  const std::string topic = branch("topic");
  const fs::path wt = worktree("wt-topic", "topic");
  open_repository(wt);
  // Another git write of the repository runs: the deletion waits for its lock.
  auto holder = run(git::write_lock_repo(repo()));
  Call first("delete_branches");
  object forced = removing("topic", topic, wt);
  forced["force"] = true;
  first.invocation.body = value(object{{"path", repo().string()}, {"targets", array{forced}}});
  Router router;
  register_all(router);
  // The dispatch returns before the command answers; the answer is read later from first.
  ASSERT_TRUE(router.dispatch(app(), first.invocation));
  // The loop polls until the worktree is reserved, which happens while git is still locked out.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !reserved().contains(wt) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(reserved().contains(wt));

  // Meanwhile a second deletion of the same worktree is refused at once, and so is work in it.
  EXPECT_EQ(outcome(remove({forced})),
            R"([{"name":"topic","deleted":false,"error":"This worktree is already being removed.","warning":null,)"
            R"("removedWorktreePath":null}])");
  // Opening the reserved worktree is refused while it is reserved.
  EXPECT_EQ(check_open(core(), wt).error(), "This worktree is being removed. Wait for deletion to finish.");
  // The first request is still waiting on the write lock.
  EXPECT_FALSE(first.answered_within(0ms));
  EXPECT_TRUE(fs::exists(wt));

  // Replacing the guard with an empty one releases the write lock, so the first deletion can go
  // on.
  holder = git::WriteGuard();
  // get blocks until the first request answers.
  auto answer = first.get().answer;
  EXPECT_EQ(outcome(answer), R"([{"name":"topic","deleted":true,"error":null,"warning":null,"removedWorktreePath":)" +
                                 json_text(wt.string()) + "}]");
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(is_open(wt));
  // The reservation is dropped once the answer is given.
  EXPECT_TRUE(reserved().empty());
}

}  // namespace
}  // namespace commands_changes_branch_deletion_test
}  // namespace commands
