/*
 * Tests the branch and commit checkout commands against a real repository with published branches:
 * switching to local branches, creating tracking branches from remote ones, detaching at a commit
 * id, refusing bad names before git runs, waiting on the repository lock, and the telemetry each
 * checkout sends. The constructor makes and publishes feature/x and remote-only, adds a plain
 * local branch, then drains telemetry so each test sees only its own events. Helpers run the
 * command bodies to their end. checkout_event takes the events of the last checkout. expect_event
 * checks the one event's four properties.
 */
#include "commands/changes/checkout.hpp"

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/changes/branch_fixture.hpp"
#include "git/locks.hpp"

namespace commands_test {
namespace commands_changes_checkout_test {
namespace {

using namespace std::chrono_literals;
using boost::json::object;
using Text = std::expected<std::string, std::string>;

class CheckoutCommands : public BranchCommandsTest {
 protected:
  CheckoutCommands() {
    feature_ = author_branch("feature/x", "main", "x.txt", "x\n");
    publish("feature/x");
    author_branch("remote-only", "main", "r.txt", "r\n");
    publish("remote-only");
    git(repo(), {"branch", "local"});
    // Drains the setup's events, so checkout_event can expect exactly one event per checkout.
    telemetry().take_events();
  }

  Text checkout_branch(const fs::path& path, const std::string& name, bool remote) {
    return run(commands::checkout_branch(core(), path, name, remote));
  }
  Text checkout_commit(const fs::path& path, const std::string& oid) {
    return run(commands::checkout_commit(core(), path, oid));
  }

  // The one event of the last checkout.
  object checkout_event() {
    // The events are taken here, so the next checkout's check sees only its own.
    auto events = telemetry().take_events();
    EXPECT_EQ(events.size(), 1u);
    // Returning early after the failed size check keeps front() from running on an empty vector.
    if (events.empty()) return {};
    EXPECT_EQ(events.front().name, "git_operation_completed");
    return events.front().properties;
  }
  // The event must have exactly these four keys, and duration_ms must be a non-negative integer
  // under a minute: 0 passes, 60000 fails.
  static void expect_event(const object& event, const char* outcome, const char* error_kind) {
    EXPECT_EQ(event.at("operation"), "checkout");
    EXPECT_EQ(event.at("outcome"), outcome);
    EXPECT_EQ(event.at("error_kind"), error_kind);
    ASSERT_TRUE(event.at("duration_ms").is_int64());
    EXPECT_GE(event.at("duration_ms").as_int64(), 0);
    EXPECT_LT(event.at("duration_ms").as_int64(), 60'000);
    EXPECT_EQ(event.size(), 4u);
  }

  std::string feature_;
};

TEST_F(CheckoutCommands, SwitchesToALocalBranchAndReportsIt) {
  auto switched = checkout_branch(repo(), "local", false);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(*switched, "Switched to branch 'local'");
  EXPECT_EQ(head_branch(repo()), "local");
  expect_event(checkout_event(), "success", "none");
  EXPECT_TRUE(telemetry().faults().empty());
}

TEST_F(CheckoutCommands, ARemoteBranchIsCheckedOutThroughANewTrackingBranch) {
  auto switched = checkout_branch(repo(), "origin/feature/x", true);
  ASSERT_TRUE(switched) << switched.error();
  // Git's own two-line output for a new tracking branch, passed back unchanged.
  EXPECT_EQ(*switched, "branch 'feature/x' set up to track 'origin/feature/x'.\nSwitched to a new branch 'feature/x'");
  EXPECT_EQ(head_branch(repo()), "feature/x");
  EXPECT_EQ(oid_of("HEAD"), feature_);
  EXPECT_EQ(trim(git(repo(), {"rev-parse", "--abbrev-ref", "feature/x@{upstream}"})), "origin/feature/x");
  expect_event(checkout_event(), "success", "none");
}

TEST_F(CheckoutCommands, AnExistingLocalBranchOfARemoteOneIsSwitchedToUnchanged) {
  // The local feature/x stays behind the remote one and tracks nothing.
  git(repo(), {"branch", "feature/x", "main"});
  const std::string local = oid_of("feature/x");
  auto switched = checkout_branch(repo(), "origin/feature/x", true);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(*switched, "Switched to branch 'feature/x'");
  EXPECT_EQ(head_branch(repo()), "feature/x");
  EXPECT_EQ(oid_of("HEAD"), local);
  // A non-zero exit from rev-parse --verify means feature/x has no upstream, so the existing
  // branch was switched to without gaining tracking.
  EXPECT_NE(git_test::try_git(repo(), {"rev-parse", "--verify", "--quiet", "feature/x@{upstream}"}).code, 0);
  expect_event(checkout_event(), "success", "none");
}

// Another worktree's write holds the repository lock shared: switching to a local branch only
// needs this worktree, while creating a branch (a ref every worktree shares) waits for the whole
// repository.
TEST_F(CheckoutCommands, OnlyCreatingATrackingBranchWaitsForTheWholeRepository) {
  // The second worktree checks out local. Holding its write lock keeps the repository lock shared
  // until busy is reset.
  const fs::path other = folder() / "other";
  git(repo(), {"worktree", "add", "-q", other.string(), "local"});
  // The guard is kept in an optional so it can be released partway through with reset.
  auto busy = std::make_optional(run(git::write_lock(other)));

  // Local main already exists, so this only switches this worktree's branch and finishes while the
  // lock is held.
  auto existing = checkout_branch(repo(), "origin/main", true);  // local main exists
  ASSERT_TRUE(existing) << existing.error();

  // co_spawn with use_future runs the command on the application's executor, so the test can wait
  // on it with a timeout instead of blocking.
  auto creating = boost::asio::co_spawn(
      executor(), commands::checkout_branch(core(), repo(), "origin/feature/x", true),
      boost::asio::use_future);
  // No result after 300ms and no feature/x ref yet: the creating checkout is waiting for the whole
  // repository.
  EXPECT_EQ(creating.wait_for(300ms), std::future_status::timeout);
  EXPECT_NE(git_test::try_git(repo(), {"rev-parse", "--verify", "--quiet", "refs/heads/feature/x"}).code, 0);
  // Dropping the guard frees the lock. The 20s bound turns a hang into a failure rather than a
  // stalled test.
  busy.reset();
  ASSERT_EQ(creating.wait_for(20s), std::future_status::ready);
  auto created = creating.get();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(head_branch(repo()), "feature/x");
}

TEST_F(CheckoutCommands, AbsentBranchesAreRefusedWithoutGuessing) {
  // Only the remote has it: a plain switch must not create a tracking branch.
  const std::string before = state(repo());
  auto refused = checkout_branch(repo(), "remote-only", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fatal: invalid reference: remote-only");
  // Git's refusal leaves the fingerprint unchanged and is reported as git_failed.
  EXPECT_EQ(state(repo()), before);
  expect_event(checkout_event(), "failure", "git_failed");
}

TEST_F(CheckoutCommands, OutsideNamesAreRefusedAndChangeNothing) {
  struct Case {
    std::string name;
    bool remote;
    std::string text;
  };
  // Names are checked before git runs. For a remote name, the remote and branch parts are checked
  // separately, so "origin/-cevil" is reported by "-cevil" while "origin/a:b" is reported whole. A
  // remote name needs a slash, so "main" with remote set is not a remote branch. Names that pass
  // the check but that git cannot resolve, such as "+main" or "origin/nope", get git's "invalid
  // reference" text.
  const Case cases[] = {
      {"-x", false, "\"-x\" is not a valid name."},
      {"a b", false, "\"a b\" is not a valid name."},
      {"", false, "\"\" is not a valid name."},
      {"HEAD", false, "\"HEAD\" is not a valid name."},
      {"+main", false, "fatal: invalid reference: +main"},
      {"a:b", false, "\"a:b\" is not a valid name."},
      {"main", true, "\"main\" is not a remote branch."},
      {"a\"b", true, "\"a\\\"b\" is not a remote branch."},
      {"-x/main", true, "\"-x/main\" is not a valid name."},
      // Each part is a name of its own: "-c…" would make git create a branch.
      {"origin/-cevil", true, "\"-cevil\" is not a valid name."},
      {"origin/", true, "\"origin/\" is not a valid name."},
      {"/main", true, "\"/main\" is not a valid name."},
      {"origin/HEAD", true, "\"HEAD\" is not a valid name."},
      {"origin/nope", true, "fatal: invalid reference: origin/nope"},
      {"origin/+main", true, "fatal: invalid reference: origin/+main"},
      {"origin/a:b", true, "\"origin/a:b\" is not a valid name."},
  };
  const std::string before = state(repo());
  for (const Case& c : cases) {
    auto refused = checkout_branch(repo(), c.name, c.remote);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.text) << c.name;
    EXPECT_EQ(state(repo()), before) << c.name;
    // Refusals before git runs are reported like git's own.
    expect_event(checkout_event(), "failure", "git_failed");
  }
}

// A path that was never opened is refused and sends no event. An opened path whose folder is gone
// is reported as folder_missing.
TEST_F(CheckoutCommands, AClosedRepositoryIsNotReportedAndAVanishedOneIs) {
  auto closed = checkout_branch(folder() / "elsewhere", "local", false);
  EXPECT_EQ(outcome(closed), failed("This repository is not open."));
  EXPECT_TRUE(telemetry().take_events().empty());

  const fs::path gone = folder() / "gone";
  open(gone);
  auto vanished = checkout_branch(gone, "local", false);
  EXPECT_EQ(outcome(vanished), failed("This folder no longer exists."));
  expect_event(checkout_event(), "failure", "folder_missing");
}

// Ids of 4 to 64 hex digits pass the check and go to git. Shorter, longer or non-hex text, and
// branch names, are refused as unreadable. A 64-digit id that matches nothing gets git's refusal.
TEST_F(CheckoutCommands, DetachesAtACommitIdOnly) {
  const std::string first = oid_of("main");
  struct Case {
    std::string oid;
    std::optional<std::string> text;  // the refusal; none for a switch
  };
  const Case cases[] = {
      {first.substr(0, 3), "Could not read the git output: not a commit hash: \"" + first.substr(0, 3) + "\""},
      {std::string(65, 'a'), "Could not read the git output: not a commit hash: \"" + std::string(65, 'a') + "\""},
      {"abcg", "Could not read the git output: not a commit hash: \"abcg\""},
      {"-x", "Could not read the git output: not a commit hash: \"-x\""},
      {"main", "Could not read the git output: not a commit hash: \"main\""},
      {"a b", "Could not read the git output: not a commit hash: \"a b\""},
      {std::string(64, 'a'), "fatal: invalid reference: " + std::string(64, 'a')},
      {first.substr(0, 4), std::nullopt},
      {feature_, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts again from main, so a detach in one case does not change the next case's
    // starting state.
    git(repo(), {"switch", "-q", "main"});
    const std::string before = state(repo());
    auto switched = checkout_commit(repo(), c.oid);
    if (c.text) {
      ASSERT_FALSE(switched) << c.oid;
      EXPECT_EQ(switched.error(), *c.text);
      EXPECT_EQ(state(repo()), before) << c.oid;
    } else {
      ASSERT_TRUE(switched) << c.oid << ": " << switched.error();
      // The 4-digit case is a prefix of main's tip, so HEAD must end on the full id. Git's "HEAD
      // is now at" line shows its first 7 digits.
      const std::string target = c.oid.size() == 4 ? first : c.oid;
      EXPECT_TRUE(switched->starts_with("HEAD is now at " + target.substr(0, 7) + " ")) << *switched;
      EXPECT_EQ(head_branch(repo()), "");
      EXPECT_EQ(oid_of("HEAD"), target);
    }
  }
  EXPECT_EQ(outcome(checkout_commit(folder() / "elsewhere", first)), failed("This repository is not open."));
  // Nothing is reported of commit checkouts.
  EXPECT_TRUE(telemetry().take_events().empty());
}

// Through the router, the arguments arrive as JSON, and a missing or wrongly typed key is refused
// with the key's name.
TEST_F(CheckoutCommands, ThroughTheRouter) {
  auto switched = call("checkout_branch", {{"path", repo().string()}, {"name", "local"}, {"remote", false}});
  ASSERT_TRUE(switched) << error_text(switched);
  EXPECT_EQ(*switched, "Switched to branch 'local'");

  auto detached = call("checkout_commit", {{"path", repo().string()}, {"oid", feature_}});
  ASSERT_TRUE(detached) << error_text(detached);
  EXPECT_EQ(oid_of("HEAD"), feature_);

  auto refused = call("checkout_branch", {{"path", repo().string()}, {"name", "-x"}, {"remote", false}});
  EXPECT_EQ(error_text(refused), "\"-x\" is not a valid name.");
  // "remote" has no default, so leaving it out is an error that names the missing key.
  EXPECT_EQ(error_text(call("checkout_branch", {{"path", repo().string()}, {"name", "local"}})),
            "invalid args `remote` for command `checkout_branch`: command checkout_branch missing required key remote");
  EXPECT_TRUE(error_text(call("checkout_commit", {{"path", repo().string()}, {"oid", 5}}))
                  .starts_with("invalid args `oid` for command `checkout_commit`: "));
}

}  // namespace
}  // namespace commands_changes_checkout_test
}  // namespace commands_test
