// Fetching and pulling against a bare origin that a second clone moves on, with remote programs
// that record their environment or hang.

#include "commands/changes/fetch_pull.hpp"

#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/changes/sync_fixture.hpp"
#include "git/locks.hpp"
#include "git/runner.hpp"

namespace commands_changes_fetch_pull_test {

namespace {

using namespace changes_test;
using namespace std::chrono_literals;
using commands::FetchTimings;

class FetchPull : public SyncTest {
 protected:
  // Each helper turns the command's result into text, so success and "error: " answers compare as
  // strings.
  std::string fetch() { return text(run(commands::fetch_remotes(core(), repo.string()))); }
  std::string quietly(FetchTimings timings = {}) {
    return text(run(commands::fetch_remotes_quietly_within(core(), repo.string(), timings)));
  }
  std::string pull(bool ff_only, std::optional<std::string> branch = std::nullopt) {
    return text(run(commands::pull(core(), repo.string(), ff_only, std::move(branch))));
  }
  // Removed in some tests so that its presence afterwards shows whether the fetch wrote it.
  fs::path fetch_head() const { return repo / ".git" / "FETCH_HEAD"; }
};

// ---- fetch_remotes ----

TEST_F(FetchPull, FetchUpdatesPrunesAndIsReported) {
  // origin/doomed is created and fetched here so that a later prune has something to delete.
  run_git(repo, {"push", "-q", "origin", "main:doomed"});
  run_git(repo, {"fetch", "-q"});
  const std::string pushed = push_from_other("g.txt");
  // Deleting doomed on origin is what the fetch must prune locally.
  run_git(other, {"push", "-q", "origin", ":doomed"});
  fs::remove(fetch_head());

  const std::string answer = fetch();
  // git's own output, returned as the answer, names the pruned branch.
  EXPECT_NE(answer.find("[deleted]"), std::string::npos) << answer;
  EXPECT_EQ(ref(repo, "refs/remotes/origin/main"), pushed);
  EXPECT_EQ(ref(repo, "refs/remotes/origin/doomed"), "");
  EXPECT_TRUE(fs::exists(fetch_head()));
  // Exactly one report, for this fetch.
  EXPECT_EQ(reported(), std::vector<std::string>{"fetch success none"});
}

TEST_F(FetchPull, FetchFailureIsGitsTextAndReportedButAClosedRepositoryIsNot) {
  // Points origin at a path with no repository, so git itself fails.
  run_git(repo, {"remote", "set-url", "origin", (folder() / "missing.git").string()});
  const std::string answer = fetch();
  EXPECT_TRUE(answer.starts_with("error: fatal: '" + (folder() / "missing.git").string() +
                                 "' does not appear to be a git repository"))
      << answer;
  EXPECT_EQ(reported(), std::vector<std::string>{"fetch failure git_failed"});

  // A repository that is not open is refused before git runs. The unchanged report count shows no
  // report is made for it.
  EXPECT_EQ(text(run(commands::fetch_remotes(core(), other.string()))),
            "error: This repository is not open.");
  EXPECT_EQ(text(run(commands::pull(core(), other.string(), false, std::nullopt))),
            "error: This repository is not open.");
  EXPECT_EQ(reported().size(), 1u);
}

// ---- fetch_remotes_quietly ----

TEST_F(FetchPull, QuietFetchTakesOnlyRemoteBranchesAndTellsNobody) {
  // origin/doomed exists locally before origin loses it, so keeping it shows the quiet fetch does
  // not prune.
  run_git(repo, {"push", "-q", "origin", "main:doomed"});
  run_git(repo, {"fetch", "-q"});
  const std::string pushed = push_from_other("g.txt");
  run_git(other, {"tag", "v1"});
  run_git(other, {"push", "-q", "origin", "v1", ":doomed"});
  fs::remove(fetch_head());

  EXPECT_EQ(quietly(), "fetched");
  EXPECT_EQ(ref(repo, "refs/remotes/origin/main"), pushed);
  // Kept because the quiet fetch does not prune.
  EXPECT_NE(ref(repo, "refs/remotes/origin/doomed"), "");  // not pruned
  // The tag pushed along with the branch is not fetched.
  EXPECT_EQ(ref(repo, "refs/tags/v1"), "");
  EXPECT_FALSE(fs::exists(fetch_head()));
  // Nothing new: git says nothing, the answer is the same.
  EXPECT_EQ(call("fetch_remotes_quietly", {{"path", repo.string()}}), "\"fetched\"");
  // Neither quiet fetch produced any event.
  EXPECT_TRUE(events().empty());
}

TEST_F(FetchPull, QuietFetchIsBusyWhileAnotherWriteHoldsTheRepositoryAndStartsNoGit) {
  const fs::path linked = folder() / "linked";
  run_git(repo, {"worktree", "add", "-q", "-b", "side", linked.string()});
  const fs::path started = folder() / "started";
  // The upload program leaves a marker file, so the file's existence shows that a fetch reached
  // the remote.
  run_git(repo, {"config", "remote.origin.uploadpack",
                 script("record.sh", "touch '" + started.string() + "'\nexec git upload-pack \"$@\"\n").string()});

  {
    // A commit running in another worktree of the repository.
    auto commit = run(git::write_lock(linked));
    // The lock is held on the linked worktree, yet the quiet fetch of the main repository is busy,
    // so one worktree's write blocks the whole repository.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(quietly(), "busy");
    // Busy is answered at once, not after waiting for the lock.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  }
  {
    // The updater holding the gate.
    auto updater = git::WRITE_GATE.try_write();
    // Holding the global write gate makes the quiet fetch busy as well.
    ASSERT_TRUE(updater);
    EXPECT_EQ(quietly(), "busy");
  }
  // Neither busy answer started git against the remote.
  EXPECT_FALSE(fs::exists(started));
  EXPECT_EQ(quietly(), "fetched");
  EXPECT_TRUE(fs::exists(started));
}

TEST_F(FetchPull, QuietFetchNeverLetsAnythingAsk) {
  const fs::path record = folder() / "env";
  // The upload program writes its whole environment to a file, showing what git passed down to it.
  run_git(repo, {"config", "remote.origin.uploadpack",
                 script("env.sh", "env > '" + record.string() + "'\nexec git upload-pack \"$@\"\n").string()});
  // Askpass programs are set in our environment. The checks below expect the remote side not to
  // see them.
  const ScopedEnv askpass("GIT_ASKPASS", "/bin/false");
  const ScopedEnv ssh_askpass("SSH_ASKPASS", "/bin/false");

  struct Case {
    std::string name;
    std::optional<std::string> ssh_command;  // GIT_SSH_COMMAND in our environment
    std::optional<std::string> ssh;          // GIT_SSH in our environment
    std::optional<std::string> configured;   // core.sshCommand
    std::optional<std::string> seen;         // GIT_SSH_COMMAND as git's programs see it
  };
  // Expected GIT_SSH_COMMAND per case. With nothing from the user, a batch-mode ssh is supplied.
  // An empty value is passed as it stands. With GIT_SSH or core.sshCommand set, none is added.
  const std::vector<Case> cases{
      {"nothing of the user's", std::nullopt, std::nullopt, std::nullopt, "ssh -o BatchMode=yes"},
      {"an empty GIT_SSH_COMMAND", "", std::nullopt, std::nullopt, ""},
      {"GIT_SSH", std::nullopt, "/usr/bin/ssh", std::nullopt, std::nullopt},
      {"core.sshCommand", std::nullopt, std::nullopt, "ssh -i key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv ssh_command("GIT_SSH_COMMAND", c.ssh_command);
    const ScopedEnv ssh("GIT_SSH", c.ssh);
    // try_git is used for the unset because git config --unset fails when the key is already
    // absent.
    if (c.configured)
      run_git(repo, {"config", "core.sshCommand", *c.configured});
    else
      try_git(repo, {"config", "--unset", "core.sshCommand"});
    fs::remove(record);
    ASSERT_EQ(quietly(), "fetched");

    std::vector<std::string> lines;
    std::istringstream env(read_file(record));
    for (std::string line; std::getline(env, line);) lines.push_back(line);
    const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
    const auto starts = [&](const std::string& prefix) {
      return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(prefix); });
    };
    // These three variables turn off prompts from ssh, Git Credential Manager and git's terminal.
    EXPECT_TRUE(has("SSH_ASKPASS_REQUIRE=never"));
    EXPECT_TRUE(has("GCM_INTERACTIVE=never"));
    EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
    EXPECT_FALSE(starts("GIT_ASKPASS="));
    EXPECT_FALSE(starts("SSH_ASKPASS="));
    if (c.seen)
      EXPECT_TRUE(has("GIT_SSH_COMMAND=" + *c.seen));
    else
      EXPECT_FALSE(starts("GIT_SSH_COMMAND="));
  }
}

TEST_F(FetchPull, QuietFetchThatHangsEndsEverythingItStartedBeforeTheRepositoryIsFree) {
  // A second remote whose upload program ignores SIGTERM and serves only once "go" exists: by then
  // nothing that fetch started may be left to write its branches.
  const fs::path slow = folder() / "slow.git";
  // A second remote with a copy of origin, whose upload program hangs.
  run_git(folder(), {"clone", "-q", "--bare", origin.string(), slow.string()});
  const fs::path pids = folder() / "pids";
  const fs::path go = folder() / "go";
  run_git(repo, {"remote", "add", "slow", slow.string()});
  // The script ignores SIGTERM, appends its pid, and serves only once the go file exists.
  run_git(repo, {"config", "remote.slow.uploadpack",
                 script("hang.sh", "trap '' TERM\necho $$ >> '" + pids.string() + "'\nwhile [ ! -e '" + go.string() +
                                       "' ]; do sleep 0.02; done\nexec git upload-pack \"$@\"\n")
                     .string()});
  // The grace period is shortened for this test and restored once the hanging fetch has ended.
  const auto saved = git::runner_timings();
  git::set_runner_timings({.write_stop_grace = 200ms});

  const auto before = std::chrono::steady_clock::now();
  // Spawned on the app's executor with a future, so this thread can make a second call while the
  // fetch hangs.
  auto hanging = boost::asio::co_spawn(
      app_.runtime().executor(),
      commands::fetch_remotes_quietly_within(core(), repo.string(), {.quiet_fetch_limit = 1s}), boost::asio::use_future);
  // A second refresh meanwhile finds the repository in use.
  while (!fs::exists(pids) && std::chrono::steady_clock::now() - before < 5s) std::this_thread::sleep_for(10ms);
  // Waits up to 5 s for the hanging program to record its pid. Only then is the repository known
  // to be held, and a second quiet fetch is busy.
  EXPECT_EQ(call("fetch_remotes_quietly", {{"path", repo.string()}}), "\"busy\"");
  ASSERT_EQ(hanging.wait_for(10s), std::future_status::ready);
  // The limit of 1 s is given as seconds in the error text.
  EXPECT_EQ(text(hanging.get()), "error: No answer after 1 seconds.");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  git::set_runner_timings(saved);

  std::istringstream listed(read_file(pids));
  std::vector<pid_t> started;
  for (pid_t pid = 0; listed >> pid;) started.push_back(pid);
  ASSERT_FALSE(started.empty());
  // Each recorded process is dead, even though it ignored SIGTERM.
  for (const pid_t pid : started) EXPECT_FALSE(alive(pid)) << pid;
  // The repository is free at once.
  EXPECT_TRUE(run(runtime::timeout(git::write_lock_repo(repo), 1s)));

  // Serving now would write refs/remotes/slow/main. That ref stays empty because nothing from the
  // fetch is left to do it.
  write_file(go, "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ref(repo, "refs/remotes/slow/main"), "");
  EXPECT_TRUE(events().empty());
}

// ---- pull ----

TEST_F(FetchPull, PullNeverRebasesAndMergesUnlessAskedForAFastForward) {
  // Settings that would rebase, or refuse anything but a fast-forward.
  run_git(repo, {"config", "pull.rebase", "true"});
  // pull.rebase=true and pull.ff=only are set, and the command must ignore both.
  run_git(repo, {"config", "pull.ff", "only"});
  const std::string theirs = push_from_other("g.txt");
  write_file(repo / "h.txt", "h\n");
  const std::string mine = commit_all(repo, "mine");

  // The histories diverged, so a fast-forward-only pull fails and HEAD stays on mine.
  EXPECT_TRUE(call("pull", {{"path", repo.string()}, {"ffOnly", true}}).starts_with("error: "));
  EXPECT_EQ(git_test::head_oid(repo), mine);

  // A null ffOnly means a merge is allowed.
  const std::string answer = call("pull", {{"path", repo.string()}, {"ffOnly", nullptr}});
  EXPECT_FALSE(answer.starts_with("error: ")) << answer;
  // A two-parent merge with mine first, not a rebase, despite the rebase setting.
  EXPECT_EQ(git_test::trim(run_git(repo, {"rev-parse", "HEAD^1", "HEAD^2"})), mine + "\n" + theirs);
  EXPECT_EQ(reported(), (std::vector<std::string>{"pull failure git_failed", "pull success none"}));
}

TEST_F(FetchPull, PullThatConflictsIsAbortedAndSaysSo) {
  // Both sides change README.md, so the pull's merge conflicts.
  write_file(other / "README.md", "theirs\n");
  commit_all(other, "theirs");
  run_git(other, {"push", "-q"});
  write_file(repo / "README.md", "mine\n");
  const std::string mine = commit_all(repo, "mine");

  const std::string answer = pull(false);
  EXPECT_TRUE(answer.starts_with("error: ")) << answer;
  EXPECT_TRUE(answer.ends_with("\n\nThe merge was aborted.")) << answer;
  EXPECT_EQ(git_test::head_oid(repo), mine);
  EXPECT_EQ(read_file(repo / "README.md"), "mine\n");
  // No MERGE_HEAD means the aborted merge left no merge in progress.
  EXPECT_NE(try_git(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).code, 0);
}

TEST_F(FetchPull, PullOfABranchCheckedOutElsewhereRunsInThatWorktree) {
  const fs::path linked = folder() / "linked";
  run_git(repo, {"push", "-q", "origin", "main:feature"});
  run_git(repo, {"fetch", "-q"});
  // feature is checked out in the linked worktree and tracks origin/feature.
  run_git(repo, {"worktree", "add", "-q", "--track", "-b", "feature", linked.string(), "origin/feature"});
  const std::string main_before = git_test::head_oid(repo);
  const std::string theirs = push_from_other("g.txt", "feature");

  EXPECT_FALSE(pull(false, "feature").starts_with("error: "));
  // The linked worktree moved and got the new file. The main worktree's HEAD did not move.
  EXPECT_EQ(git_test::head_oid(linked), theirs);
  EXPECT_TRUE(fs::exists(linked / "g.txt"));
  EXPECT_EQ(git_test::head_oid(repo), main_before);

  // Its folder gone: refused without running git there.
  push_from_other("h.txt", "feature");
  // The worktree folder is gone while git still records it.
  fs::remove_all(linked);
  EXPECT_EQ(pull(false, "feature"),
            "error: The branch's worktree is missing. Restore or remove that worktree first.");
  // The newer push was not taken; the branch stays where the first pull left it.
  EXPECT_EQ(ref(repo, "refs/heads/feature"), theirs);
}

TEST_F(FetchPull, PullOfABranchCheckedOutNowhereOnlyFastForwardsIt) {
  run_git(repo, {"push", "-q", "origin", "main:feature"});
  run_git(repo, {"fetch", "-q"});
  // feature exists as a branch but is checked out nowhere.
  run_git(repo, {"branch", "--track", "feature", "origin/feature"});
  const std::string theirs = push_from_other("g.txt", "feature");

  EXPECT_FALSE(pull(true, "feature").starts_with("error: "));
  EXPECT_EQ(ref(repo, "refs/heads/feature"), theirs);
  // Only the ref moved: no file appears in the main worktree, and HEAD still names main.
  EXPECT_FALSE(fs::exists(repo / "g.txt"));
  EXPECT_EQ(read_file(repo / ".git" / "HEAD"), "ref: refs/heads/main\n");

  // Tracking a branch of this repository itself.
  run_git(repo, {"branch", "--track", "follower", "main"});
  // Moving main gives follower, which tracks main, something to fast-forward to.
  write_file(repo / "h.txt", "h\n");
  const std::string main_now = commit_all(repo, "main moves");
  EXPECT_FALSE(pull(false, "follower").starts_with("error: "));
  EXPECT_EQ(ref(repo, "refs/heads/follower"), main_now);

  // Diverged from its upstream: never moved backwards or sideways.
  const std::string aside = git_test::trim(run_git(repo, {"commit-tree", "HEAD^{tree}", "-p", "HEAD~1", "-m", "aside"}));
  run_git(repo, {"update-ref", "refs/heads/follower", aside});
  EXPECT_EQ(pull(false, "follower"),
            "error: The branch cannot fast-forward. Open it in a worktree to merge or rebase its upstream.");
  EXPECT_EQ(ref(repo, "refs/heads/follower"), aside);
  // One report per pull in this test, with the refusal counted as a git failure.
  EXPECT_EQ(reported(), (std::vector<std::string>{"pull success none", "pull success none", "pull failure git_failed"}));
}

TEST_F(FetchPull, PullOfABranchRefusesNamesAndUpstreamsItCannotUse) {
  // Each branch has an unusable upstream setup. lonely has none, twice merges two branches,
  // stranger names an unknown remote, tagged merges a tag, and halfway has a remote but no merge.
  run_git(repo, {"branch", "lonely"});
  run_git(repo, {"branch", "twice"});
  run_git(repo, {"config", "branch.twice.remote", "origin"});
  run_git(repo, {"config", "--add", "branch.twice.merge", "refs/heads/main"});
  run_git(repo, {"config", "--add", "branch.twice.merge", "refs/heads/other"});
  run_git(repo, {"branch", "stranger"});
  run_git(repo, {"config", "branch.stranger.remote", "nowhere"});
  run_git(repo, {"config", "branch.stranger.merge", "refs/heads/main"});
  run_git(repo, {"branch", "tagged"});
  run_git(repo, {"config", "branch.tagged.remote", "origin"});
  run_git(repo, {"config", "branch.tagged.merge", "refs/tags/v1"});
  run_git(repo, {"branch", "halfway"});
  run_git(repo, {"config", "branch.halfway.remote", "origin"});
  push_from_other("g.txt");
  const std::string needs_upstream = "error: This branch needs one configured upstream branch before updating.";

  struct Case {
    std::string branch;
    std::string answer;
  };
  // Invalid names are refused, with control characters escaped in the message. A missing branch
  // returns git's text. A missing upstream is a plain git exit. An unusable upstream gets its own
  // message.
  const std::vector<Case> cases{
      {"-x", "error: \"-x\" is not a valid name."},
      {"a b", "error: \"a b\" is not a valid name."},
      {"", "error: \"\" is not a valid name."},
      {"line\nbreak", "error: \"line\\nbreak\" is not a valid name."},
      {"nope", "error: fatal: 'refs/heads/nope' - not a valid ref"},
      {"lonely", "error: git exited with status exit status: 1"},
      {"halfway", "error: git exited with status exit status: 1"},
      {"twice", needs_upstream},
      {"stranger", needs_upstream},
      {"tagged", needs_upstream},
  };
  const std::string before = repo_state(repo);
  for (const auto& c : cases) {
    EXPECT_EQ(pull(false, c.branch), c.answer) << c.branch;
    EXPECT_EQ(repo_state(repo), before) << c.branch;
  }
  // Every refusal, including the name checks, is reported as a git failure.
  EXPECT_EQ(reported(), std::vector<std::string>(cases.size(), "pull failure git_failed"));
}

}  // namespace

}  // namespace commands_changes_fetch_pull_test
