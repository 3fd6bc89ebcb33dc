// The commands that change a repository, called by a remote browser: their argument keys and forms,
// their answers in the desktop's form, and hostile values (paths out of the worktree, names that
// read as options, oversized values) refused as the desktop refuses them with nothing changed, on
// a real repository with a real remote.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/git_report.hpp"
#include "git/repo_fixture.hpp"
#include "remote/commands/argument_kinds.hpp"
#include "remote/commands/routing_fixture.hpp"

namespace remote_commands_changes_test {
namespace {

namespace fs = std::filesystem;
using agent::engine::policy::Caller;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using remote_argument_table::Kind;
using remote_test::wire;

class RemoteChanges : public ::testing::Test {
 protected:
  // The origin receives only the first commit. `first_` is that commit, and `second_` is a later
  // local commit not yet pushed, so the push test can see origin/main move to `second_`.
  RemoteChanges() {
    const fs::path origin = routing_.folder() / "origin.git";
    git_test::init_repo(origin, true);
    repo_ = fs::canonical(git_test::repo_with_commit(routing_.folder() / "repo"));
    git_test::git(repo_, {"remote", "add", "origin", origin.string()});
    git_test::git(repo_, {"push", "-q", "-u", "origin", "main"});
    first_ = git_test::head_oid(repo_);
    git_test::write_file(repo_ / "README.md", "hello\nsecond\n");
    second_ = git_test::commit_all(repo_, "second");
    outside_ = routing_.folder() / "outside";
    git_test::write_file(outside_ / "secret.txt", "keep me\n");
    auto opened = routing_.call("open_repository", object{{"path", repo_.string()}});
    if (!opened) throw std::runtime_error("open_repository failed: " + wire(opened));
    // Telemetry is installed after opening, so only events from the test's own calls are recorded;
    // the telemetry test counts exactly two.
    auto sink = std::make_shared<commands::TelemetrySink>();
    // The lambda keeps its own copy of the shared pointer, so the recorded events stay reachable
    // through the sink. The lock guards each append against a concurrent read in `events()`.
    sink->capture = [events = events_](std::string_view event, object properties) {
      std::lock_guard lock(events->mutex);
      events->recorded.emplace_back(std::string(event), std::move(properties));
    };
    // Faults are ignored so that only captured events are observed.
    sink->fault = [](std::string_view, std::source_location) {};
    routing_.core().telemetry = std::move(sink);
  }

  // `recorded` is shared between the sink's callback and the test, and `mutex` guards it.
  struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, object>> recorded;
  };
  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  std::vector<std::pair<std::string, object>> events() {
    std::lock_guard lock(events_->mutex);
    return events_->recorded;
  }

  shell::Answer call(const std::string& command, object args, Caller caller = Caller::Remote) {
    args.emplace("path", repo_.string());
    return routing_.call(command, std::move(args), caller);
  }
  std::string git(const std::vector<std::string>& args) { return git_test::git(repo_, args); }
  // Everything a change could touch: HEAD, refs, index and working tree, stashes, the file outside.
  std::string state() {
    // Covers every change a call could make: HEAD, all refs, working-tree status, stashes,
    // unstaged and staged diffs, the outside file and the marker's existence.
    return git({"rev-parse", "HEAD"}) + git({"for-each-ref"}) + git({"status", "--porcelain=v1", "-uall"}) +
           git({"stash", "list"}) + git({"diff"}) + git({"diff", "--cached"}) + git_test::read_file(outside_ / "secret.txt") +
           std::to_string(fs::exists(routing_.folder() / "marker"));
  }

  remote_test::Routing routing_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  fs::path repo_;
  fs::path outside_;
  std::string first_;
  std::string second_;
};

TEST_F(RemoteChanges, ArgumentsAreReadInOrderAndTheFirstBadOneIsNamed) {
  using remote_argument_table::Key;
  const Key path{"path", Kind::text};
  const Key worktree{"worktree", Kind::text};
  const Key oid{"oid", Kind::text};
  const Key paths{"paths", Kind::texts};
  // The good commit input has subject, body, amend, signOff and snapshot. The refused inputs are:
  // one missing the snapshot, a numeric subject, amend as text, an author with only a name, and a
  // bare string.
  const Key commit{"input", Kind::model,
                   object{{"subject", "s"}, {"body", ""}, {"amend", false}, {"signOff", false}, {"snapshot", "x"}},
                   {object{{"subject", "s"}, {"body", ""}, {"amend", false}, {"signOff", false}},
                    object{{"subject", 1}, {"body", ""}, {"amend", false}, {"signOff", false}, {"snapshot", "x"}},
                    object{{"subject", "s"}, {"body", ""}, {"amend", "no"}, {"signOff", false}, {"snapshot", "x"}},
                    object{{"subject", "s"}, {"body", ""}, {"amend", false}, {"signOff", false}, {"snapshot", "x"},
                           {"author", object{{"name", "a"}}}},
                    value("commit")}};
  // The undo record needs both store and tree as text. It cannot be a "store:tree" string or an
  // array of either length.
  const Key undo{"undo", Kind::model, object{{"store", "a"}, {"tree", "b"}},
                 {object{{"store", "a"}}, object{{"store", 1}, {"tree", "b"}}, value("a:b"), array{"a"}, array{"a", "b", "c"}}};
  // The stash input needs all three booleans. A missing keepIndex, a numeric message and an empty
  // object are refused.
  const Key stash{"input", Kind::model, object{{"includeUntracked", false}, {"keepIndex", false}, {"stagedOnly", false}},
                  {object{{"includeUntracked", false}, {"stagedOnly", false}},
                   object{{"message", 1}, {"includeUntracked", false}, {"keepIndex", false}, {"stagedOnly", false}},
                   object{}}};
  // Mode is matched exactly: "Hard" and "HARD" are refused, and so is "keep", although it is a git
  // reset mode.
  const Key mode{"mode", Kind::model, value("hard"), {value("Hard"), value("HARD"), value("keep"), value(1)}};
  remote_argument_table::check(routing_, {
      {"stage_files", {path, paths, {"stage", Kind::boolean}}},
      {"create_commit", {path, commit}},
      {"discard_changes", {path, worktree, paths}},
      {"discard_all_changes", {path, worktree}},
      {"undo_discard", {path, worktree, undo, paths}},
      {"preview_reset", {path, oid}},
      {"reset_to_commit", {path, oid, mode}},
      {"save_stash", {path, worktree, stash}},
      {"apply_stash", {path, worktree, oid, {"pop", Kind::boolean}}},
      {"drop_stash", {path, oid}},
      {"checkout_branch", {path, {"name", Kind::text}, {"remote", Kind::boolean}}},
      {"checkout_commit", {path, oid}},
      {"checkout_pull_request", {path, {"number", Kind::u64}}},
      {"pull", {path, {"ffOnly", Kind::optional_boolean}, {"branch", Kind::optional_text}}},
      {"push", {path, {"setUpstream", Kind::optional_text}}},
      {"fetch_remotes", {path}},
      {"predict_request_conflicts",
       {path, {"headBranch", Kind::text}, {"headOid", Kind::optional_text}, {"baseBranch", Kind::text}}},
  });
  // A malformed undo and malformed paths: the earlier key.
  EXPECT_EQ(wire(call("undo_discard", {{"worktree", repo_.string()}, {"undo", "x"}, {"paths", "y"}})),
            remote_argument_table::invalid("undo"));
}

TEST_F(RemoteChanges, StagingAndCommittingAnswerNullAndChangeTheRepository) {
  git_test::write_file(repo_ / "new.txt", "new\n");
  // Without "stage" the call is refused and the index stays empty.
  EXPECT_EQ(wire(call("stage_files", {{"paths", array{"new.txt"}}})), remote_argument_table::invalid("stage"));
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  // An unknown member such as "extra" is ignored once the declared keys are well formed.
  EXPECT_EQ(wire(call("stage_files", {{"paths", array{"new.txt"}}, {"stage", true}, {"extra", 1}})), "null");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "new.txt\n");

  // `create_commit` needs the snapshot from the commit context. A null author and an unknown
  // member are accepted beside it.
  auto context = call("get_commit_context", {});
  ASSERT_TRUE(context) << wire(context);
  object input{{"subject", "Add new"}, {"body", ""}, {"amend", false}, {"signOff", false},
               {"snapshot", context->at("snapshot")}, {"author", nullptr}, {"unknown", 1}};
  EXPECT_EQ(wire(call("create_commit", {{"input", input}})), "null");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add new\n");
  // The same snapshot again no longer holds: the operation's refusal, as a JSON string.
  auto stale = call("create_commit", {{"input", input}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_string()) << wire(stale);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add new\n");
}

TEST_F(RemoteChanges, DiscardAndItsUndoAnswerTheDesktopForms) {
  git_test::write_file(repo_ / "README.md", "edited\n");
  // The answer lists the discarded paths and an undo record, and the file returns to its committed
  // content.
  auto discarded = call("discard_changes", {{"worktree", repo_.string()}, {"paths", array{"README.md"}}});
  ASSERT_TRUE(discarded) << wire(discarded);
  EXPECT_EQ(discarded->at("paths"), value(array{"README.md"}));
  ASSERT_TRUE(discarded->at("undo").is_object()) << wire(discarded);
  EXPECT_EQ(git_test::read_file(repo_ / "README.md"), "hello\nsecond\n");

  // Sending the record back restores the edit: one path restored, none kept.
  auto undone = call("undo_discard", {{"worktree", repo_.string()}, {"undo", discarded->at("undo")},
                                      {"paths", array{"README.md"}}});
  ASSERT_TRUE(undone) << wire(undone);
  EXPECT_EQ(json::write_sorted(*undone), R"({"kept":0,"restored":1})");
  EXPECT_EQ(git_test::read_file(repo_ / "README.md"), "edited\n");

  // Nothing left to discard: the operation's message.
  git({"checkout", "--", "README.md"});
  // With a clean worktree, the answer is the operation's message written as a JSON string.
  EXPECT_EQ(wire(call("discard_all_changes", {{"worktree", repo_.string()}})),
            json::write_sorted(value("There are no changes to discard.")));
}

TEST_F(RemoteChanges, ResetStashCheckoutAndTheRemoteAnswerAsTheDesktopDoes) {
  // Resetting from `second_` to `first_` leaves one commit behind and gains none.
  EXPECT_EQ(wire(call("preview_reset", {{"oid", first_}})), R"({"gaining":0,"leaving":1})");
  // Each wrongly cased or unsupported mode is refused, so HEAD is still `second_` afterwards.
  for (const char* mode : {"Hard", "HARD", "keep"})
    EXPECT_EQ(wire(call("reset_to_commit", {{"oid", first_}, {"mode", mode}})), remote_argument_table::invalid("mode"));
  EXPECT_EQ(git_test::head_oid(repo_), second_);

  git_test::write_file(repo_ / "README.md", "stashed\n");
  auto saved = call("save_stash", {{"worktree", repo_.string()},
                                   {"input", object{{"includeUntracked", false}, {"keepIndex", false}, {"stagedOnly", false}}}});
  ASSERT_TRUE(saved) << wire(saved);
  EXPECT_TRUE(saved->is_string());
  EXPECT_EQ(git_test::read_file(repo_ / "README.md"), "hello\nsecond\n");
  const std::string stash = git_test::trim(git({"rev-parse", "stash@{0}"}));
  // Applying with pop restores the edit and removes the stash, leaving the list empty.
  auto applied = call("apply_stash", {{"worktree", repo_.string()}, {"oid", stash}, {"pop", true}});
  ASSERT_TRUE(applied) << wire(applied);
  EXPECT_EQ(git_test::read_file(repo_ / "README.md"), "stashed\n");
  EXPECT_EQ(git({"stash", "list"}), "");
  git({"checkout", "--", "README.md"});

  // The remote: pushing, fetching and pulling answer their texts.
  for (const char* command : {"push", "fetch_remotes", "pull"}) {
    // The same arguments go to all three commands. Null for an optional key means "not given", and
    // a key a command does not declare is ignored.
    auto answered = call(command, {{"ffOnly", nullptr}, {"setUpstream", nullptr}});
    ASSERT_TRUE(answered) << command << " " << wire(answered);
    EXPECT_TRUE(answered->is_string()) << command;
  }
  // The push moved the origin's main to `second_`, which fetching then reports as origin/main.
  EXPECT_EQ(git_test::trim(git({"rev-parse", "origin/main"})), second_);

  // Checking out a commit detaches HEAD at it, and checking out main afterwards restores the
  // symbolic ref.
  auto checked_out = call("checkout_commit", {{"oid", first_}});
  ASSERT_TRUE(checked_out) << wire(checked_out);
  EXPECT_EQ(git_test::head_oid(repo_), first_);
  auto back = call("checkout_branch", {{"name", "main"}, {"remote", false}});
  ASSERT_TRUE(back) << wire(back);
  EXPECT_EQ(git_test::trim(git({"symbolic-ref", "--short", "HEAD"})), "main");

  // A hard reset with the exact mode answers text and moves HEAD to `first_`.
  auto reset = call("reset_to_commit", {{"oid", first_}, {"mode", "hard"}});
  ASSERT_TRUE(reset) << wire(reset);
  EXPECT_TRUE(reset->is_string());
  EXPECT_EQ(git_test::head_oid(repo_), first_);
}

TEST_F(RemoteChanges, HostileValuesAreRefusedAsOnTheDesktopAndChangeNothing) {
  // The README edit gives the discard cases something to remove. The symlink is committed so a
  // path through it names a tracked file.
  git_test::write_file(repo_ / "README.md", "edited\n");
  fs::create_symlink(outside_, repo_ / "link-out");
  git({"add", "link-out"});
  git({"commit", "-q", "-m", "link"});
  const std::string marker = (routing_.folder() / "marker").string();
  const std::string secret = (outside_ / "secret.txt").string();
  const std::string huge(100000, 'a');
  struct Case {
    const char* command;
    object args;
  };
  const std::string worktree = repo_.string();
  // Each case must fail, leave the state untouched and answer exactly as the window does.
  const Case cases[] = {
      // Paths out of the worktree.
      {"stage_files", {{"paths", array{"../outside/secret.txt"}}, {"stage", true}}},
      {"stage_files", {{"paths", array{secret}}, {"stage", true}}},
      {"stage_files", {{"paths", array{"link-out/secret.txt"}}, {"stage", true}}},
      {"discard_changes", {{"worktree", worktree}, {"paths", array{"../outside/secret.txt"}}}},
      {"discard_changes", {{"worktree", worktree}, {"paths", array{secret}}}},
      {"discard_changes", {{"worktree", worktree}, {"paths", array{"link-out/secret.txt"}}}},
      {"discard_changes", {{"worktree", outside_.string()}, {"paths", array{"secret.txt"}}}},
      {"discard_changes", {{"worktree", worktree + "/.."}, {"paths", array{"outside/secret.txt"}}}},
      {"discard_changes", {{"worktree", (repo_ / "link-out").string()}, {"paths", array{"secret.txt"}}}},
      {"discard_all_changes", {{"worktree", outside_.string()}}},
      {"discard_all_changes", {{"worktree", (repo_ / "link-out").string()}}},
      {"save_stash", {{"worktree", outside_.string()},
                      {"input", object{{"includeUntracked", true}, {"keepIndex", false}, {"stagedOnly", false}}}}},
      // Names and ids that git would read as options.
      {"checkout_branch", {{"name", "-x"}, {"remote", false}}},
      {"checkout_branch", {{"name", "--orphan=evil"}, {"remote", false}}},
      {"checkout_branch", {{"name", "--upload-pack=touch " + marker}, {"remote", true}}},
      {"checkout_branch", {{"name", "../../x"}, {"remote", false}}},
      {"checkout_commit", {{"oid", "--detach"}}},
      {"checkout_commit", {{"oid", "-b evil"}}},
      {"reset_to_commit", {{"oid", "--hard"}, {"mode", "hard"}}},
      {"preview_reset", {{"oid", "--all"}}},
      {"drop_stash", {{"oid", "-x"}}},
      {"apply_stash", {{"worktree", worktree}, {"oid", "--index"}, {"pop", true}}},
      {"pull", {{"branch", "--upload-pack=touch " + marker}}},
      {"pull", {{"branch", "ext::sh -c touch% " + marker}}},
      {"push", {{"setUpstream", "--receive-pack=touch " + marker}}},
      {"push", {{"setUpstream", "ext::sh -c touch% " + marker}}},
      {"predict_request_conflicts", {{"headBranch", "--output=" + marker}, {"baseBranch", "main"}}},
      {"predict_request_conflicts", {{"headBranch", "main"}, {"headOid", "-x"}, {"baseBranch", "--all"}}},
      // Oversized values.
      {"checkout_branch", {{"name", huge}, {"remote", false}}},
      {"stage_files", {{"paths", array{value(huge)}}, {"stage", true}}},
      {"checkout_pull_request", {{"number", UINT64_MAX}}},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    const std::string shown = std::string(c.command) + " " + boost::json::serialize(c.args).substr(0, 200);
    auto remote = call(c.command, c.args);
    EXPECT_FALSE(remote) << shown << " answered " << wire(remote);
    // If a case succeeds, the failure is already recorded, and `error()` must not be read from a
    // successful answer.
    if (remote) continue;
    EXPECT_TRUE(remote.error().is_string()) << shown;
    EXPECT_EQ(state(), before) << shown;
    // The desktop's refusal, word for word.
    EXPECT_EQ(wire(remote), wire(call(c.command, c.args, Caller::Window))) << shown;
  }
  // A final check that the whole run together changed nothing.
  EXPECT_EQ(state(), before);
}

TEST_F(RemoteChanges, FoldersOtherThanTheOpenRepositoryAreNotOpen) {
  const std::string not_open = json::write_sorted(value("This repository is not open."));
  // Parent folders, the outside folder, the root, a subfolder of the repository and an option-like
  // text are all refused. Only the exact opened path counts as open.
  for (const std::string& path : {std::string(".."), repo_.string() + "/..", outside_.string(), std::string("/"),
                                  (repo_ / "sub").string(), std::string("-x")}) {
    // `routing_.call` is used directly so that the path given is the only one sent.
    EXPECT_EQ(wire(routing_.call("fetch_remotes", object{{"path", path}})), not_open) << path;
    EXPECT_EQ(wire(routing_.call("stage_files", object{{"path", path}, {"paths", array{"README.md"}}, {"stage", true}})),
              not_open)
        << path;
  }
}

TEST_F(RemoteChanges, GitOperationsRecordTheirTelemetryAsOnTheDesktop) {
  // A push that fails: the message as a JSON string, and the event of the failed push.
  git({"remote", "set-url", "origin", (routing_.folder() / "gone.git").string()});
  auto failed = call("push", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_string()) << wire(failed);
  auto fetched = call("fetch_remotes", {});
  EXPECT_FALSE(fetched) << wire(fetched);
  const auto recorded = events();
  // Exactly two events, both `git_operation_completed`, in the order the calls were made: push,
  // then fetch.
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& [event, properties] : recorded) EXPECT_EQ(event, "git_operation_completed");
  EXPECT_EQ(recorded[0].second.at("operation"), value("push")) << recorded[0].second;
  EXPECT_EQ(recorded[1].second.at("operation"), value("fetch")) << recorded[1].second;
}

TEST_F(RemoteChanges, ADiscardWithoutAWayBackAnswersUndoAsNull) {
  // The undo records cannot be kept: a file stands where their folder belongs.
  git_test::write_file(routing_.core().data_dir / "discard", "in the way\n");
  git_test::write_file(repo_ / "README.md", "edited\n");
  auto discarded = call("discard_changes", {{"worktree", repo_.string()}, {"paths", array{"README.md"}}});
  ASSERT_TRUE(discarded) << wire(discarded);
  // The discard still happens, but its answer carries a null undo.
  EXPECT_EQ(json::write_sorted(*discarded), R"({"paths":["README.md"],"undo":null})");
  EXPECT_EQ(git_test::read_file(repo_ / "README.md"), "hello\nsecond\n");
}

TEST_F(RemoteChanges, AnUndoRecordNamingAnotherStoreOrPathIsRefused) {
  git_test::write_file(repo_ / "README.md", "edited\n");
  auto discarded = call("discard_changes", {{"worktree", repo_.string()}, {"paths", array{"README.md"}}});
  ASSERT_TRUE(discarded) << wire(discarded);
  const value undo = discarded->at("undo");
  ASSERT_TRUE(undo.is_object()) << wire(discarded);
  const value tree = undo.at("tree");
  const std::string worktree = repo_.string();
  struct Case {
    object args;
  };
  // Each case changes one part of a valid call: a store outside the data folder or option-like, an
  // option-like tree, paths outside the worktree, or another worktree.
  const Case cases[] = {
      {{{"worktree", worktree}, {"undo", object{{"store", "../.."}, {"tree", tree}}}, {"paths", array{"README.md"}}}},
      {{{"worktree", worktree}, {"undo", object{{"store", "/"}, {"tree", tree}}}, {"paths", array{"README.md"}}}},
      {{{"worktree", worktree}, {"undo", object{{"store", outside_.string()}, {"tree", tree}}}, {"paths", array{"README.md"}}}},
      {{{"worktree", worktree}, {"undo", object{{"store", "-x"}, {"tree", tree}}}, {"paths", array{"README.md"}}}},
      {{{"worktree", worktree}, {"undo", object{{"store", undo.at("store")}, {"tree", "--all"}}}, {"paths", array{"README.md"}}}},
      {{{"worktree", worktree}, {"undo", undo}, {"paths", array{"../outside/secret.txt"}}}},
      {{{"worktree", worktree}, {"undo", undo}, {"paths", array{(outside_ / "secret.txt").string()}}}},
      {{{"worktree", outside_.string()}, {"undo", undo}, {"paths", array{"secret.txt"}}}},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    auto answer = call("undo_discard", c.args);
    EXPECT_FALSE(answer) << boost::json::serialize(c.args) << " answered " << wire(answer);
    // Each refusal must leave the state unchanged and match the window's answer.
    EXPECT_EQ(state(), before) << boost::json::serialize(c.args);
    EXPECT_EQ(wire(answer), wire(call("undo_discard", c.args, Caller::Window))) << boost::json::serialize(c.args);
  }
  // The record itself still undoes its own discard.
  auto undone = call("undo_discard", {{"worktree", worktree}, {"undo", undo}, {"paths", array{"README.md"}}});
  ASSERT_TRUE(undone) << wire(undone);
  EXPECT_EQ(git_test::read_file(repo_ / "README.md"), "edited\n");
}

}  // namespace
}  // namespace remote_commands_changes_test
