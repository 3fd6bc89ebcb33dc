// Pushing to a bare origin that a second clone moves on: upstreams, rejections, hostile names and
// which lock each push waits for.

#include "commands/changes/push.hpp"

#include <future>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/changes/push_branch.hpp"
#include "commands/changes/sync_fixture.hpp"
#include "git/locks.hpp"

namespace commands_changes_push_test {

namespace {

using namespace changes_test;
using namespace std::chrono_literals;

// Fixture for the push commands, built on the SyncTest repository, its bare origin and the second
// clone. Each helper runs one command and turns its outcome into one string, with "error: " in
// front of a failure, so an expectation can compare the whole answer.
class Push : public SyncTest {
 protected:
  std::string push(std::optional<std::string> set_upstream = std::nullopt) {
    return text(run(commands::push(core(), repo.string(), std::move(set_upstream))));
  }
  // Pushes `local` to `remote_branch` on `remote`; the tests use it both for the checked-out
  // branch and for branches checked out nowhere.
  std::string push_branch(const std::string& remote, const std::string& local, const std::string& remote_branch) {
    return text(run(commands::push_branch(core(), repo.string(), remote, local, remote_branch)));
  }
  std::string push_local_branch(const std::string& name) {
    return text(run(commands::push_local_branch(core(), repo.string(), name)));
  }
  // Puts the command on the application's executor and hands back a future instead of its result,
  // so the test thread can hold a lock itself and use wait_for to see whether the command is still
  // waiting.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(app_.runtime().executor(), std::move(task), boost::asio::use_future);
  }
  // The references of a bare repository.
  static std::string refs(const fs::path& bare) { return run_git(bare, {"for-each-ref", "--format=%(refname) %(objectname)"}); }
  // An unset key makes try_git fail, which leaves the output empty, so a missing setting reads as
  // "" (see the check that no upstream was recorded). The value is trimmed of its newline.
  std::string setting(const std::string& key) { return git_test::trim(try_git(repo, {"config", "--get-all", key}).out); }
  // A new commit on a branch of our repository that is not checked out.
  std::string commit_on(const std::string& branch) {
    // commit-tree makes a commit with the branch's own tree and the branch as its parent, and
    // update-ref moves the branch to it. Neither the index nor the working tree is touched, so the
    // branch moves ahead without being checked out.
    const std::string oid = git_test::trim(
        run_git(repo, {"commit-tree", "refs/heads/" + branch + "^{tree}", "-p", "refs/heads/" + branch, "-m", "more"}));
    run_git(repo, {"update-ref", "refs/heads/" + branch, oid});
    return oid;
  }

  // The tail that every rejection shares; the tests put the upstream's name in front, either "The
  // upstream " or "origin/main ".
  const std::string moved_on = "has commits this branch does not have. Pull them, then push again.";
};

// ---- push ----

TEST_F(Push, WithoutAnUpstreamGitsRefusalStandsAndSetUpstreamRecordsIt) {
  // A branch made locally has no upstream, so the plain push below is git's to refuse.
  run_git(repo, {"checkout", "-q", "-b", "fresh"});
  write_file(repo / "f.txt", "f\n");
  const std::string head = commit_all(repo, "fresh");
  const std::string before = refs(origin);

  // Git's own fatal message is passed through after "error: ", and origin keeps every reference it
  // had.
  const std::string refused = push();
  EXPECT_TRUE(refused.starts_with("error: fatal: The current branch fresh has no upstream branch.")) << refused;
  EXPECT_EQ(refs(origin), before);

  // Through the router, "setUpstream" pushes the branch and records branch.fresh.remote and
  // branch.fresh.merge.
  EXPECT_EQ(call("push", {{"path", repo.string()}, {"setUpstream", "origin"}}).find("error"), std::string::npos);
  EXPECT_EQ(ref(origin, "refs/heads/fresh"), head);
  EXPECT_EQ(setting("branch.fresh.remote"), "origin");
  EXPECT_EQ(setting("branch.fresh.merge"), "refs/heads/fresh");
  // The refused push is reported as git_failed and the second push as a success with error kind
  // none.
  EXPECT_EQ(reported(), (std::vector<std::string>{"push failure git_failed", "push success none"}));
}

TEST_F(Push, ARejectedPushFetchesTheUpstreamAndSaysWhatToDo) {
  write_file(repo / "mine.txt", "mine\n");
  commit_all(repo, "mine");
  // Runs twice: once without an upstream argument and once with "origin". In each round the other
  // clone first pushes a new file ("theirs-none", then "theirs-origin"), so our main and origin's
  // have diverged.
  for (const std::optional<std::string>& set_upstream : {std::optional<std::string>(), std::optional<std::string>("origin")}) {
    SCOPED_TRACE(set_upstream.value_or("(none)"));
    const std::string theirs = push_from_other("theirs-" + set_upstream.value_or("none"));
    EXPECT_EQ(push(set_upstream), "error: The upstream " + moved_on);
    EXPECT_EQ(ref(origin, "refs/heads/main"), theirs);
    // Our remote-tracking branch now names their commit: after the rejection the command fetched
    // the upstream, so a pull can follow.
    EXPECT_EQ(ref(repo, "refs/remotes/origin/main"), theirs);
  }
  EXPECT_EQ(reported(), (std::vector<std::string>{"push failure git_failed", "push failure git_failed"}));
}

TEST_F(Push, AnUpstreamNamedLikeAnOptionIsRefusedBeforeGitRuns) {
  const std::string before = refs(origin) + repo_state(repo);
  // A leading dash, a space, an option with a value and the empty name are each refused with the
  // name quoted. Repository state and origin's references stay exactly as before, which shows git
  // never ran.
  for (const std::string remote : {"-x", "a b", "--repo=elsewhere", ""}) {
    EXPECT_EQ(push(remote), "error: " + git::quoted(remote) + " is not a valid name.");
    EXPECT_EQ(refs(origin) + repo_state(repo), before);
  }
  // Even a refusal made before git runs is reported, once per name, as git_failed.
  EXPECT_EQ(reported(), std::vector<std::string>(4, "push failure git_failed"));
}

// ---- push_branch ----

TEST_F(Push, PushBranchPublishesALocalBranchUnderAnotherName) {
  // The branch starts at main, and commit_on then puts it one commit ahead without checking it
  // out.
  run_git(repo, {"branch", "feature"});
  const std::string feature = commit_on("feature");
  const std::string answer =
      call("push_branch", {{"path", repo.string()}, {"remote", "origin"}, {"local", "feature"}, {"remoteBranch", "review"}});
  EXPECT_FALSE(answer.starts_with("\"error")) << answer;
  EXPECT_EQ(ref(origin, "refs/heads/review"), feature);
  // Unlike push with an upstream argument, push_branch records no upstream for the local branch.
  EXPECT_EQ(setting("branch.feature.remote"), "");  // no upstream recorded
}

TEST_F(Push, PushBranchRejectionNamesTheRemoteBranch) {
  run_git(repo, {"branch", "feature"});
  commit_on("feature");
  // The short and the full form of the remote branch both give a rejection that names
  // "origin/main". The other clone's file names differ by the form's length ("theirs-4",
  // "theirs-15"), so each round adds a new commit.
  for (const std::string remote_branch : {"main", "refs/heads/main"}) {
    const std::string theirs = push_from_other("theirs-" + std::to_string(remote_branch.size()));
    EXPECT_EQ(push_branch("origin", "feature", remote_branch), "error: origin/main " + moved_on) << remote_branch;
    EXPECT_EQ(ref(origin, "refs/heads/main"), theirs);
    EXPECT_EQ(ref(repo, "refs/remotes/origin/main"), theirs);
  }
}

TEST_F(Push, PushBranchNeverForcesNorTakesAnotherRefspec) {
  // Our main is behind origin's: a forced push of it would throw away the other clone's commit.
  push_from_other("theirs");
  run_git(repo, {"branch", "feature"});
  // A real branch named "+main" exists, so when "+main" is refused as the local side, that comes
  // from the name rule and not from a missing branch.
  run_git(repo, {"branch", "+main"});
  struct Case {
    std::string remote;
    std::string local;
    std::string remote_branch;
    std::string refused;  // the name the refusal quotes
  };
  // Each case gives the refused name that the answer must quote. Bad remotes, local sides and
  // remote sides are each covered: option-like, containing spaces or tabs, prefixed with "+",
  // holding a colon refspec, or empty.
  const std::vector<Case> cases{
      {"-x", "main", "main", "-x"},
      {"a b", "main", "main", "a b"},
      {"origin", "-x", "main", "-x"},
      {"origin", "a b", "main", "a b"},
      {"origin", "+main", "main", "+main"},
      {"origin", "main:refs/heads/main", "other", "main:refs/heads/main"},
      {"origin", "feature", "+main", "+main"},
      {"origin", "feature", "a:b", "a:b"},
      {"origin", "feature", "-x", "-x"},
      {"origin", "feature", "", ""},
      {"origin", "feature", "tab\there", "tab\there"},
  };
  const std::string before = refs(origin) + repo_state(repo);
  for (const auto& c : cases) {
    EXPECT_EQ(push_branch(c.remote, c.local, c.remote_branch), "error: " + git::quoted(c.refused) + " is not a valid name.")
        << c.remote << " " << c.local << " " << c.remote_branch;
    // Every refusal leaves origin's references and our repository's state unchanged.
    EXPECT_EQ(refs(origin) + repo_state(repo), before);
  }
  // One git_failed event per case.
  EXPECT_EQ(reported(), std::vector<std::string>(cases.size(), "push failure git_failed"));
}

TEST_F(Push, OnlyAConfiguredRemoteIsAPushTarget) {
  // A repository git would push to as gladly as to a remote: by path, by URL, and by a folder
  // name relative to the worktree that passes every name rule.
  const fs::path stranger = folder() / "stranger.git";
  // Made outside the worktree; "inner.git" below is made inside it, so a bare folder name relative
  // to the worktree would reach a real repository.
  git_test::init_repo(stranger, true);
  git_test::init_repo(repo / "inner.git", true);
  run_git(repo, {"branch", "feature"});
  const fs::path config = repo / ".git" / "config";
  // Kept so the end of the test can show that no refused push wrote an upstream into the
  // configuration.
  const std::string config_before = git_test::read_file(config);
  const std::string before = refs(origin) + refs(stranger) + refs(repo / "inner.git") + repo_state(repo);

  const std::string not_a_remote = " is not a remote of this repository.";
  const std::string invalid = " is not a valid name.";
  struct Case {
    std::string remote;
    std::string refusal;
  };
  // Paths, URLs, "." and "..", refspecs and @{-1} break the name rules. "inner.git" and "upstream"
  // pass those rules but are not configured remotes, so they get the second refusal.
  const std::vector<Case> cases{
      {stranger.string(), invalid},
      {"file://" + stranger.string(), invalid},
      {".", invalid},
      {"..", invalid},
      {"inner.git", not_a_remote},
      {"upstream", not_a_remote},
      {"feature:main", invalid},
      {"@{-1}", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    // Each name is tried with the plain push and with push_branch of both the checked-out main and
    // the not-checked-out feature, and each gives the same refusal.
    EXPECT_EQ(push(c.remote), "error: " + git::quoted(c.remote) + c.refusal);
    EXPECT_EQ(push_branch(c.remote, "main", "main"), "error: " + git::quoted(c.remote) + c.refusal);
    EXPECT_EQ(push_branch(c.remote, "feature", "feature"), "error: " + git::quoted(c.remote) + c.refusal);
  }
  // The refspec's sides are plain branch names.
  for (const std::string side : {"feature:main", "main@{1}", "@{-1}", "HEAD~1"}) {
    EXPECT_EQ(push_branch("origin", side, "main"), "error: " + git::quoted(side) + invalid);
    EXPECT_EQ(push_branch("origin", "feature", side), "error: " + git::quoted(side) + invalid);
  }
  EXPECT_EQ(git_test::read_file(config), config_before) << "no upstream was recorded";
  // No refused attempt reached origin, the stranger or the inner repository.
  EXPECT_EQ(refs(origin) + refs(stranger) + refs(repo / "inner.git") + repo_state(repo), before);

  // A configured remote is still taken, by both commands.
  run_git(repo, {"remote", "add", "upstream", stranger.string()});
  EXPECT_EQ(push_branch("upstream", "feature", "feature").find("error"), std::string::npos);
  EXPECT_EQ(ref(stranger, "refs/heads/feature"), ref(repo, "refs/heads/feature"));
  EXPECT_EQ(push("upstream").find("error"), std::string::npos);
  EXPECT_EQ(setting("branch.main.remote"), "upstream");
}

// ---- push_local_branch ----

TEST_F(Push, PushLocalBranchGoesToItsUpstreamOrTheOneRemoteOnOffer) {
  const fs::path fork = folder() / "fork.git";
  const fs::path mirror = folder() / "mirror.git";
  // Two more bare clones of origin, so cases can mix one, several or no remotes.
  run_git(folder(), {"clone", "-q", "--bare", origin.string(), fork.string()});
  run_git(folder(), {"clone", "-q", "--bare", origin.string(), mirror.string()});
  const std::map<std::string, fs::path> bare{{"origin", origin}, {"fork", fork}, {"mirror", mirror}};

  // When `answer` is empty, the push must succeed, land on `remote` under `target`, and be
  // recorded as the branch's upstream.
  struct Case {
    std::string name;
    std::vector<std::string> remotes;
    std::vector<std::pair<std::string, std::string>> settings;  // of the branch, "remote" and "merge"
    std::string answer;                                       // "" for a successful push
    std::string remote;                                       // where it went
    std::string target;                                       // under what name
  };
  const std::string several = "error: This repository has several remotes. Set an upstream before publishing this branch.";
  const std::string incomplete = "error: This branch has an incomplete upstream configuration.";
  const std::string needs_remote = "error: This branch needs one configured remote upstream before pushing.";
  // Without settings, the branch goes to origin when origin is one of the remotes, to the single
  // remote when there is exactly one, and nowhere otherwise. With only one of the two settings,
  // the configuration counts as incomplete. A remote of ".", an unconfigured remote or a merge
  // outside refs/heads is refused. "ten" goes to its configured fork under the other name,
  // "published".
  const std::vector<Case> cases{
      {"one", {"fork", "origin"}, {}, "", "origin", "one"},
      {"two", {"fork"}, {}, "", "fork", "two"},
      {"three", {"fork", "mirror"}, {}, several},
      {"four", {}, {}, "error: Add a remote before publishing this branch."},
      {"five", {"origin"}, {{"merge", "refs/heads/five"}}, incomplete},
      {"six", {"origin"}, {{"remote", "origin"}}, incomplete},
      {"seven", {"origin"}, {{"remote", "."}, {"merge", "refs/heads/main"}}, needs_remote},
      {"eight", {"origin"}, {{"remote", "mirror"}, {"merge", "refs/heads/eight"}}, needs_remote},
      {"nine", {"origin"}, {{"remote", "origin"}, {"merge", "refs/tags/nine"}}, needs_remote},
      {"ten", {"origin", "fork"}, {{"remote", "fork"}, {"merge", "refs/heads/published"}}, "", "fork", "published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every remote configured so far is removed, then only the case's remotes are added, so each
    // case starts from its own remote list.
    std::istringstream configured(run_git(repo, {"remote"}));
    for (std::string remote; std::getline(configured, remote);) run_git(repo, {"remote", "remove", remote});
    for (const auto& remote : c.remotes) run_git(repo, {"remote", "add", remote, bare.at(remote).string()});
    run_git(repo, {"branch", c.name});
    const std::string oid = commit_on(c.name);
    // The branch settings are written after the branch exists, as "branch.<name>.remote" and
    // "branch.<name>.merge".
    for (const auto& [key, value] : c.settings) run_git(repo, {"config", "branch." + c.name + "." + key, value});
    const std::string remotes_before = refs(origin) + refs(fork) + refs(mirror);

    const std::string answer = push_local_branch(c.name);
    // On a refusal, the answer must match exactly and none of the three bare repositories may
    // change.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(refs(origin) + refs(fork) + refs(mirror), remotes_before);
      continue;
    }
    EXPECT_FALSE(answer.starts_with("error")) << answer;
    EXPECT_EQ(ref(bare.at(c.remote), "refs/heads/" + c.target), oid);
    // A successful publish records where the branch went as its upstream.
    EXPECT_EQ(setting("branch." + c.name + ".remote"), c.remote);
    EXPECT_EQ(setting("branch." + c.name + ".merge"), "refs/heads/" + c.target);
  }
  // A missing branch reaches git, and git's message is passed through. A name with a space is
  // refused before git runs.
  EXPECT_EQ(push_local_branch("nope"), "error: fatal: 'refs/heads/nope' - not a valid ref");
  EXPECT_EQ(push_local_branch("a b"), "error: \"a b\" is not a valid name.");
  // One event for each case and one for each of the two closing calls.
  EXPECT_EQ(reported().size(), cases.size() + 2);
}

TEST_F(Push, PushLocalBranchRejectionNamesItsUpstream) {
  write_file(repo / "mine.txt", "mine\n");
  commit_all(repo, "mine");
  const std::string theirs = push_from_other("theirs");
  // The rejection names the configured upstream of main, and the upstream is fetched just as for
  // the plain push.
  EXPECT_EQ(push_local_branch("main"), "error: origin/main " + moved_on);
  EXPECT_EQ(ref(origin, "refs/heads/main"), theirs);
  EXPECT_EQ(ref(repo, "refs/remotes/origin/main"), theirs);
  EXPECT_EQ(reported(), std::vector<std::string>{"push failure git_failed"});
}

// ---- Locks ----

TEST_F(Push, EachPushWaitsOnlyForTheLockItNeeds) {
  const fs::path linked = folder() / "linked";
  // Branch "tracked" is checked out in the linked worktree and tracks origin/main, so pushing it
  // updates origin's main.
  run_git(repo, {"worktree", "add", "-q", "--track", "-b", "tracked", linked.string(), "origin/main"});
  write_file(linked / "t.txt", "t\n");
  const std::string tracked = commit_all(linked, "tracked");
  // "nowhere" is checked out in no worktree, so its push has no worktree of its own to lock.
  run_git(repo, {"branch", "nowhere"});
  const std::string nowhere = commit_on("nowhere");

  {
    // Another worktree's write: a branch with an upstream pushes beside it under its own
    // worktree's lock, and so does a push_branch of the linked worktree's branch.
    auto other_write = run(git::write_lock(repo));
    auto pushed = start(commands::push_local_branch(core(), repo.string(), "tracked"));
    // A bounded wait turns a push that wrongly waits for the held lock into a failure instead of a
    // hang.
    ASSERT_EQ(pushed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text(pushed.get()).find("error"), std::string::npos);
    EXPECT_EQ(ref(origin, "refs/heads/main"), tracked);

    // A branch checked out nowhere waits for the repository path's worktree.
    auto waiting = start(commands::push_branch(core(), repo.string(), "origin", "nowhere", "nowhere"));
    // After 300 ms the push is still waiting, so it is blocked on the held lock.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // Assigning an empty guard lets go of the held lock, and the waiting push then finishes.
    other_write = git::WriteGuard();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text(waiting.get()).find("error"), std::string::npos);
    EXPECT_EQ(ref(origin, "refs/heads/nowhere"), nowhere);
  }
  {
    // Recording an upstream needs the whole repository: it waits for any write of it.
    run_git(linked, {"checkout", "-q", "-b", "fresh"});
    auto other_write = run(git::write_lock(repo));
    auto waiting = start(commands::push_local_branch(core(), repo.string(), "fresh"));
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    other_write = git::WriteGuard();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text(waiting.get()).find("error"), std::string::npos);
    // The upstream was recorded once the lock was let go.
    EXPECT_EQ(setting("branch.fresh.remote"), "origin");
  }
}

}  // namespace

}  // namespace commands_changes_push_test
