/*
 * Tests the worktree commands end to end, both called directly and dispatched through a Router
 * with JSON bodies. The first fixture builds its own Core and Router and marks folders open by
 * hand, to check `repository_folder_exists` against open, absent, unopened and reserved paths. The
 * second fixture builds on the chat fixture, with a real repository, chat engine and fake agent.
 * Its helpers wrap each worktree command in its JSON body and inspect the results: git's worktree
 * list, the remembered history under the data folder, the core's open and removing maps, and live
 * agent sessions. Each test starts by deleting the managed worktree folder, because the home
 * folder is shared between tests.
 */
#include "commands/projects/worktrees.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/engine/host/records.hpp"
#include "agent/services/agent_services.hpp"
#include "agent/engine/provider/agent_steps.hpp"
#include "commands/app_fixture.hpp"
#include "commands/chat_fixture.hpp"
#include "commands/chat/frame.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/locks.hpp"
#include "os/folders.hpp"
#include "projects/worktree_location.hpp"
#include "projects/worktree_projects.hpp"

namespace commands {
namespace commands_projects_worktrees_test {
namespace {

namespace fs = std::filesystem;
using commands_test::Call;

using boost::json::array;
using boost::json::object;
using boost::json::value;
using commands_test::text;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;
using namespace std::chrono_literals;

// Fixture holding a temporary folder with a "repo" directory and a plain file, its own Core whose
// data folder lies inside that folder, and a Router with every command registered. The Core is not
// managed by the app until a test calls `manage`, so the router path can be tested both without
// and with it.
class RepositoryFolderExists : public ::testing::Test {
 protected:
  RepositoryFolderExists() {
    fs::create_directories(repo_);
    // The plain file lets a test look up a path below a file, which fails with an operating-system
    // error instead of a simple absence.
    std::ofstream(folder() / "file") << "x";
    register_all(*router_);
  }
  const fs::path& folder() const { return fixture_.folder(); }
  // Marks a path as open by inserting a default OpenRepository into the core's map while holding
  // its lock. The folder need not exist, so a path can be open yet missing on disk.
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }

  // Dispatches the named command with a raw JSON body. The router must accept it, and the answer
  // must already be present right after dispatch, because this command answers synchronously.
  shell::Answer call(const std::string& body) {
    Call c("repository_folder_exists", body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation));
    EXPECT_TRUE(c.answered_within(std::chrono::milliseconds(0)));  // a synchronous command
    return c.get().answer;
  }

  // Declared first because members initialise in declaration order: `repo_` and `core_` call
  // `folder()`, which needs the fixture to exist already.
  commands_test::AppFixture fixture_;
  fs::path repo_ = folder() / "repo";
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

// Open paths answer true or false for presence. A trailing slash still matches the open entry.
// Unopened paths and lookup failures give error strings.
TEST_F(RepositoryFolderExists, AnswersForOpenRepositoriesOnly) {
  open(repo_);
  open(folder() / "gone");
  open(folder() / "file" / "sub");
  struct Case {
    fs::path path;
    std::optional<bool> exists;
    std::string error;
  };
  const Case cases[] = {
      {repo_, true, ""},
      {repo_.string() + "/", true, ""},
      {folder() / "gone", false, ""},
      {folder() / "elsewhere", std::nullopt, "This repository is not open."},
      // A component that is a file: an error other than absence.
      {folder() / "file" / "sub", std::nullopt, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    auto got = repository_folder_exists(*core_, c.path.string());
    if (c.exists) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      EXPECT_EQ(*got, *c.exists) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
    }
  }
  // Deleted after it was opened.
  fs::remove_all(repo_);
  // A folder deleted after it was opened answers false rather than an error, because it is still
  // in the open map.
  EXPECT_EQ(repository_folder_exists(*core_, repo_.string()), false);
  // Reserved for a removal.
  WorktreeRemovals removal(*core_);
  // The reservation takes precedence over absence: the folder is already deleted, yet the answer
  // becomes the removal error instead of false.
  ASSERT_TRUE(removal.reserve(repo_).has_value());
  EXPECT_EQ(repository_folder_exists(*core_, repo_.string()).error(),
            "This worktree is being removed. Wait for deletion to finish.");
}

// Router-level behaviour: a missing managed Core, argument decoding errors, and path matching that
// ignores a trailing double slash.
TEST_F(RepositoryFolderExists, ThroughTheRouter) {
  // Before Core is managed (never the case in the running application).
  auto unmanaged = call(R"({"path":"/x"})");
  ASSERT_FALSE(unmanaged.has_value());
  // Without `manage`, the router itself refuses, naming the missing state field and the command.
  EXPECT_TRUE(text(unmanaged.error()).starts_with("state not managed for field `core` on command `repository_folder_exists`"));

  ASSERT_TRUE(fixture_.app().manage(core_));
  open(repo_);
  struct Case {
    std::string body;
    std::optional<bool> answer;
    std::string error;
  };
  // Every argument decoding failure is reported with this router prefix, followed by the decoder's
  // own message. An empty object and an array both report the missing `path` key.
  const std::string prefix = "invalid args `path` for command `repository_folder_exists`: ";
  const Case cases[] = {
      {R"({"path":")" + repo_.string() + R"("})", true, ""},
      {R"({"path":")" + repo_.string() + R"(//"})", true, ""},
      {R"({"path":")" + (folder() / "nope").string() + R"("})", std::nullopt, "This repository is not open."},
      {"{}", std::nullopt, prefix + "command repository_folder_exists missing required key path"},
      {"[]", std::nullopt, prefix + "command repository_folder_exists missing required key path"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.body);
    if (c.answer) {
      ASSERT_TRUE(answer.has_value()) << c.body << ": " << text(answer.error());
      EXPECT_EQ(answer->as_bool(), *c.answer) << c.body;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.body;
      EXPECT_EQ(text(answer.error()), c.error) << c.body;
    }
  }
  // A number or null in place of the path string fails the type check instead of being converted.
  for (const char* body : {R"({"path":5})", R"({"path":null})"}) {
    auto answer = call(body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(text(answer.error()).starts_with(prefix + "invalid type")) << text(answer.error());
  }
  fs::remove_all(repo_);
  // After the folder is deleted, the router path also answers false rather than an error.
  auto gone = call(R"({"path":")" + repo_.string() + R"("})");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->as_bool());
}

// ---- The worktree commands against a real chat, real agent services and real repositories ------

// The fake Claude: its opening, then a turn that ends at once; the session stays.
std::vector<value> finished_turn() {
  // The opening is followed by one expectation of a user message and one success result with token
  // usage of one each, so a sent message completes its turn.
  return provider_test::lines_of(std::string(provider_test::claude_opening) + R"(
{"expect":{"type":"user"}}
{"send":{"type":"result","subtype":"success","usage":{"input_tokens":1,"output_tokens":1}}}
)");
}

// The fake Claude: its opening, then a turn that never ends.
std::vector<value> endless_turn() {
  // Only the user message is expected and no result is ever sent, so a chat that sends a message
  // stays running until it is stopped.
  return provider_test::lines_of(std::string(provider_test::claude_opening) + R"(
{"expect":{"type":"user"}}
)");
}

// Fixture that drives the worktree commands through the chat fixture's `call`. Its helpers build
// each command's JSON body and inspect the outcome in git, in the remembered worktree history, in
// the core's open-repository map and in the chat's live sessions.
class WorktreeCommands : public commands_test::ChatFixture {
 protected:
  WorktreeCommands() {
    // The home folder is the test binary's own for every test: start each with no managed folder.
    fs::remove_all(managed_root());
    open_repository(repo());
  }

  // The managed folder is derived from the home folder; `value()` throws if no home folder can be
  // found.
  static fs::path managed_root() { return projects::worktree_location::managed_root(os::home_dir().value()); }

  // Adds a worktree with plain git, placed directly under the test folder and not in the managed
  // folder. For example, `add("topic", {"-b", "topic"})` runs `git worktree add -q -b topic
  // <folder>/topic`. Extra options go before the path.
  fs::path add(const std::string& name, std::vector<std::string> extra = {}) {
    const fs::path path = folder() / name;
    std::vector<std::string> args{"worktree", "add", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path.string());
    git(repo(), args);
    return path;
  }

  // The history is keyed by the data folder and this absolute common git directory, which is
  // shared by the main repository and all its worktrees.
  std::string common_dir() {
    return trim(git(repo(), {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  }
  // Reads the branch the history recorded for a worktree, looked up by its exact path string.
  std::optional<std::string> remembered_branch(const fs::path& worktree) {
    return projects::worktree_projects::branch(data_dir(), common_dir(), worktree.string());
  }
  std::vector<std::string> remembered() { return projects::worktree_projects::worktrees(data_dir(), common_dir()); }
  // Matches a whole "worktree <path>" line of the porcelain listing, so the path must be written
  // exactly as git prints it.
  bool listed(const fs::path& worktree) {
    return git(repo(), {"worktree", "list", "--porcelain"}).find("worktree " + worktree.string() + "\n") !=
           std::string::npos;
  }
  bool is_open(const fs::path& path) { return (**core().repositories->lock()).contains(path); }
  std::string branch_of(const fs::path& worktree) { return trim(git(worktree, {"symbolic-ref", "--short", "HEAD"})); }

  // Builds the object form of the creation input. A null `requestNumber` means no review request
  // is fetched.
  static object input(const fs::path& parent, std::string name, std::string branch, bool new_branch = true,
                      std::string base = "main", value request = nullptr) {
    return {{"parent", parent.string()}, {"name", std::move(name)},     {"branch", std::move(branch)},
            {"base", std::move(base)},   {"newBranch", new_branch},     {"requestNumber", std::move(request)}};
  }
  // Each command helper takes the repository the command runs against as `path`. The short
  // overloads use the fixture's open repository.
  shell::Answer create(value in, const fs::path& path) {
    return call("create_worktree", {{"path", path.string()}, {"input", std::move(in)}});
  }
  shell::Answer create(value in) { return create(std::move(in), repo()); }
  shell::Answer preview(const fs::path& worktree, const fs::path& path) {
    return call("preview_worktree_removal", {{"path", path.string()}, {"worktree", worktree.string()}});
  }
  shell::Answer preview(const fs::path& worktree) { return preview(worktree, repo()); }
  // The `accepted` object carries the two discard choices. Both false means git refuses
  // uncommitted or ignored content.
  shell::Answer remove(const fs::path& worktree, bool discard_changes = false, bool discard_ignored = false) {
    return call("remove_worktree", {{"path", repo().string()},
                                    {"worktree", worktree.string()},
                                    {"accepted", {{"discardChanges", discard_changes}, {"discardIgnored", discard_ignored}}}});
  }
  shell::Answer restore(const fs::path& worktree, const fs::path& path) {
    return call("restore_worktree", {{"path", path.string()}, {"worktree", worktree.string()}});
  }
  shell::Answer restore(const fs::path& worktree) { return restore(worktree, repo()); }
  shell::Answer prune(const fs::path& path) { return call("prune_worktrees", {{"path", path.string()}}); }

  // Turns a success into a marker string, so a comparison against an expected error message prints
  // something readable when it fails.
  static std::string error(const shell::Answer& answer) { return answer ? "(succeeded)" : text(answer.error()); }
  // Returns the preview's `blocked` text, or nullopt when it is null. A failed preview yields a
  // distinct marker, so it can never equal an expected refusal.
  static std::optional<std::string> blocked(const shell::Answer& answer) {
    if (!answer) return "(failed: " + text(answer.error()) + ")";
    const value& b = answer->at("blocked");
    if (b.is_null()) return std::nullopt;
    return std::string(b.as_string());
  }

  // Sends a message as the window caller. Throwing on failure stops the test instead of letting it
  // wait for a status that will never come.
  void send(const std::string& thread_id, const std::string& message_id) {
    agent::engine::host::NewMessage message;
    message.thread_id = thread_id;
    message.text = "Work";
    message.message_id = message_id;
    auto sent = run(chat().send_message(std::move(message), agent::engine::policy::Caller::Window));
    if (!sent) throw std::runtime_error("not sent: " + sent.error().message());
  }
  // Polls the chat's shell row every 10 ms for up to 20 s, until the thread reaches the given
  // status.
  bool wait_status(const std::string& thread_id, agent::engine::contract::ShellThreadStatus status) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      auto row = run(chat().shell(thread_id));
      if (row && row->status == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Polls a condition every 10 ms for up to 20 s, then checks it once more, so a condition that
  // becomes true just at the deadline still counts.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Makes every later recording of a change to the worktree history fail: the history is read
  // into memory first, then its file becomes a folder with something in it.
  void break_history() {
    ASSERT_TRUE(run(project_worktrees(core(), repo())));
    const fs::path file = data_dir() / projects::worktree_projects::file_name;
    fs::remove(file);
    // Writing a file inside the old file's path creates a non-empty folder there, which stands in
    // the way of any later write of the history file.
    write_file(file / "in-the-way", "x");
  }
};

// The branch's surrounding spaces are trimmed before git and the history see it. The answer is the
// created worktree's path.
TEST_F(WorktreeCommands, CreationOnANewBranchInTheManagedFolderIsRemembered) {
  auto created = create(input(managed_root(), "van-1", " van/0123abcd "));
  ASSERT_TRUE(created) << error(created);
  const fs::path made = managed_root() / "van-1";
  EXPECT_EQ(*created, value(made.string()));
  EXPECT_EQ(branch_of(made), "van/0123abcd");
  EXPECT_EQ(remembered_branch(made), "van/0123abcd");

  // An existing branch, given as the array form of the input.
  git(repo(), {"branch", "existing"});
  // Array form, by position: parent, name, branch, base, newBranch, requestNumber. With an
  // existing branch the base is empty.
  auto existing = create(array{managed_root().string(), "existing", "existing", "", false, nullptr});
  ASSERT_TRUE(existing) << error(existing);
  EXPECT_EQ(branch_of(managed_root() / "existing"), "existing");
  EXPECT_EQ(remembered_branch(managed_root() / "existing"), "existing");
}

// Each refusal answers with a bare kind string instead of a message. "failed" is used only when
// the repository is not open.
TEST_F(WorktreeCommands, CreationFailuresAreBareKinds) {
  git(repo(), {"branch", "taken"});
  git(repo(), {"worktree", "add", "-q", (folder() / "holder").string(), "taken"});
  const fs::path elsewhere = folder() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string name;
    value in;
    fs::path path;
    std::string kind;
  };
  // The holder worktree keeps "taken" checked out, so using it again is refused as in use. "main"
  // already exists, so creating it as a new branch is refused as existing.
  const Case cases[] = {
      {"not open", input(elsewhere, "w", "w"), folder() / "closed", "failed"},
      // Two levels below the managed folder: not prepared, so not there.
      {"deep parent", input(managed_root() / "a" / "b", "w", "w"), repo(), "invalidDestination"},
      {"outside parent", input(folder() / "missing", "w", "w"), repo(), "invalidDestination"},
      {"dot name", input(elsewhere, ".", "w"), repo(), "invalidDestination"},
      {"slash name", input(elsewhere, "a/b", "w"), repo(), "invalidDestination"},
      {"branch exists", input(elsewhere, "w", "main"), repo(), "branchExists"},
      {"branch in use", input(elsewhere, "w", "taken", false), repo(), "branchInUse"},
      {"no such branch", input(elsewhere, "w", "absent", false), repo(), "invalidBranch"},
      {"bad base", input(elsewhere, "w", "w", true, "no-such-base"), repo(), "invalidBase"},
  };
  for (const Case& c : cases) {
    auto answer = create(c.in, c.path);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), value(c.kind)) << c.name;
  }
  // None of the refused creations left a folder behind, including the managed subfolders they
  // would have needed.
  EXPECT_FALSE(fs::exists(elsewhere / "w"));
  EXPECT_FALSE(fs::exists(managed_root() / "a"));
  EXPECT_FALSE(fs::exists(folder() / "missing"));

  // A file where the managed folder would be made: its parent cannot be prepared.
  write_file(managed_root(), "a file");
  // The managed folder path is now a file, so its parent cannot be prepared and the destination is
  // refused.
  EXPECT_EQ(create(input(managed_root(), "w", "w")).error(), value("invalidDestination"));
}

TEST_F(WorktreeCommands, RequestWorktreesFromEachForgesOrigin) {
  // A bare "origin" behind forge-style addresses, holding one request head under each forge's
  // reference name, reached offline: the repository's ssh command serves the bare repository
  // whatever host it is asked for. (A url.insteadOf rewrite would not do: "remote get-url" prints
  // the rewritten address, and the forge would not be recognised.)
  const fs::path bare = git_test::init_repo(folder() / "origin.git", true);
  const fs::path ssh = folder() / "fake-ssh";
  write_file(ssh, "#!/bin/sh\nexec git-upload-pack '" + bare.string() + "'\n");
  // The script must be executable for git to run it as its ssh command.
  fs::permissions(ssh, fs::perms::owner_all);
  git(repo(), {"config", "core.sshCommand", ssh.string()});
  // The simple variant makes git pass only the host and the remote command to the script, without
  // OpenSSH-specific options.
  git(repo(), {"config", "ssh.variant", "simple"});
  const std::string github = "git@github.com:acme/widget.git";
  const std::string gitlab = "git@gitlab.example.com:acme/widget.git";
  git(repo(), {"remote", "add", "origin", github});
  git(repo(), {"push", "-q", bare.string(), "main"});
  // Two commits are made on a throwaway branch and pushed under each forge's request reference.
  // The local branch is then deleted, so those commits can only reach the repository through a
  // fetch.
  git(repo(), {"checkout", "-q", "-b", "contribution"});
  write_file(repo() / "pr.txt", "pr\n");
  const std::string pull_head = commit_all(repo(), "pull request");
  git(repo(), {"push", "-q", bare.string(), "contribution:refs/pull/7/head"});
  write_file(repo() / "mr.txt", "mr\n");
  const std::string merge_head = commit_all(repo(), "merge request");
  git(repo(), {"push", "-q", bare.string(), "contribution:refs/merge-requests/7/head"});
  git(repo(), {"checkout", "-q", "main"});
  git(repo(), {"branch", "-D", "-q", "contribution"});
  const fs::path parent = folder() / "reviews";
  fs::create_directories(parent);

  struct Case {
    std::string origin;
    std::string name;
    std::string head;
  };
  // The same request number 7 checks out a different commit depending on the host in origin's
  // address: the pull-request head for github.com and the merge-request head for the other host.
  for (const Case& c : {Case{github, "github", pull_head}, Case{gitlab, "gitlab", merge_head}}) {
    git(repo(), {"remote", "set-url", "origin", c.origin});
    auto created = create(input(parent, c.name, "review-" + c.name, true, "main", 7));
    ASSERT_TRUE(created) << c.name << ": " << error(created);
    EXPECT_EQ(trim(git(parent / c.name, {"rev-parse", "HEAD"})), c.head) << c.name;
    EXPECT_EQ(branch_of(parent / c.name), "review-" + c.name);
    EXPECT_EQ(remembered_branch(parent / c.name), "review-" + c.name);
    // Deletes the fetched review reference, so the next case must fetch again. Because only this
    // one name is deleted each time and nothing under that prefix remains afterwards, both forges
    // store their fetch under it.
    git(repo(), {"update-ref", "-d", "refs/torva/review/origin/pull/7"});
  }

  struct Refused {
    std::string name;
    std::string origin;
    value in;
  };
  // Each of these is refused as a bad base before any fetch: an origin that is not a forge
  // address, request number 0, and a request combined with an existing branch.
  const Refused refused[] = {
      {"not a forge", bare.string(), input(parent, "r", "r", true, "main", 7)},
      {"number 0", github, input(parent, "r", "r", true, "main", 0)},
      {"existing branch", github, input(parent, "r", "main", false, "main", 7)},
  };
  for (const Refused& c : refused) {
    git(repo(), {"remote", "set-url", "origin", c.origin});
    auto answer = create(c.in);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), value("invalidBase")) << c.name;
  }
  // Nothing was fetched for them.
  EXPECT_EQ(git(repo(), {"for-each-ref", "refs/torva/"}), "");
  EXPECT_FALSE(fs::exists(parent / "r"));

  // Without "origin" there is no forge; a request that cannot be fetched fails.
  git(repo(), {"remote", "set-url", "origin", github});
  // Request 8 does not exist in the bare repository, so the fetch itself fails and the kind is
  // "failed" rather than "invalidBase".
  EXPECT_EQ(create(input(parent, "r", "r", true, "main", 8)).error(), value("failed"));
  git(repo(), {"remote", "remove", "origin"});
  EXPECT_EQ(create(input(parent, "r", "r", true, "main", 7)).error(), value("invalidBase"));
  EXPECT_FALSE(fs::exists(parent / "r"));
}

// Decoding failures are reported by the router with its prefix and never reach the command. The
// cases are a negative request number, a fractional request number, a missing `newBranch`, a
// string `newBranch`, and a four-element array.
TEST_F(WorktreeCommands, MalformedCreationInputsGetTheRoutersError) {
  const std::string prefix = "invalid args `input` for command `create_worktree`: ";
  const std::string parent = folder().string();
  const std::string cases[] = {
      R"({"parent":")" + parent + R"(","name":"w","branch":"w","base":"main","newBranch":true,"requestNumber":-1})",
      R"({"parent":")" + parent + R"(","name":"w","branch":"w","base":"main","newBranch":true,"requestNumber":1.5})",
      R"({"parent":")" + parent + R"(","name":"w","branch":"w","base":"main"})",
      R"({"parent":")" + parent + R"(","name":"w","branch":"w","base":"main","newBranch":"yes"})",
      R"([")" + parent + R"(","w","w","main"])",
  };
  for (const std::string& body : cases) {
    auto answer = call("create_worktree", {{"path", repo().string()}, {"input", boost::json::parse(body)}});
    ASSERT_FALSE(answer) << body;
    EXPECT_TRUE(text(answer.error()).starts_with(prefix)) << text(answer.error());
  }
  EXPECT_EQ(error(call("create_worktree", {{"path", repo().string()}})),
            prefix + "command create_worktree missing required key input");
  EXPECT_FALSE(fs::exists(folder() / "w"));
}

// The ignore file makes `run.log` ignored, so the one change counted is the untracked `.gitignore`
// itself.
TEST_F(WorktreeCommands, PreviewReportsTheReviewAndTheRefusals) {
  const fs::path wt = add("topic", {"-b", "topic"});
  write_file(wt / ".gitignore", "*.log\n");
  write_file(wt / "run.log", "log\n");
  auto answer = preview(wt);
  ASSERT_TRUE(answer) << error(answer);
  EXPECT_EQ(boost::json::serialize(*answer),
            R"({"blocked":null,"branch":"topic","changes":1,"ignored":["run.log"],"ignoredMore":false,"missing":false})");

  EXPECT_EQ(blocked(preview(repo())), "The main repository and locked worktrees cannot be removed.");
  EXPECT_EQ(blocked(preview(folder() / "never")), "This worktree is no longer listed. Refresh and try again.");
  // Only an unopened repository fails the command outright; the other refusals succeed with a
  // `blocked` text.
  EXPECT_EQ(error(preview(wt, folder() / "closed")), "This repository is not open.");

  // A failed review is reported before the chats are consulted: an engine that did not open
  // matters only for a worktree that could be removed.
  engine_failed("The chat engine could not open.");
  // The main repository is still refused by the review, which runs before the failed engine is
  // consulted.
  EXPECT_EQ(blocked(preview(repo())), "The main repository and locked worktrees cannot be removed.");
  EXPECT_EQ(error(preview(wt)), "The chat engine could not open.");
  EXPECT_EQ(error(remove(wt, true, true)), "The chat engine could not open.");
  // The failed removal deleted nothing, not even the ignored file it was allowed to discard.
  EXPECT_TRUE(fs::exists(wt / "run.log"));
}

// A model-catalogue read running in the worktree blocks both preview and removal, even when the
// chat engine has failed.
TEST_F(WorktreeCommands, AnAgentProcessInTheWorktreeRefusesItsRemoval) {
  const fs::path wt = add("probed", {"-b", "probed"});
  // A model-catalogue read whose agent never answers runs in the worktree.
  fake_agent::Scenario silent({provider_test::step("sleep", 60)});
  use_claude(silent);
  // Started on the runtime's executor and left running. The future resolves only after the agent
  // process is stopped.
  auto reading = boost::asio::co_spawn(runtime().executor(), core().agents->launcher.instance_models("claude", wt, nullptr),
                                       boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return core().agents->helpers.has_live_worktree(wt); }));

  const std::string refusal = "Wait for the agent operation in this worktree to finish before removing it.";
  EXPECT_EQ(blocked(preview(wt)), refusal);
  EXPECT_EQ(error(remove(wt, true, true)), refusal);
  EXPECT_TRUE(listed(wt));
  // Checked before the chats: even without an engine.
  engine_failed("The chat engine could not open.");
  EXPECT_EQ(blocked(preview(wt)), refusal);

  // Stopping the worktree's agent processes ends the read. It then reports failure, and the
  // preview falls through to the engine error.
  run(core().agents->launcher.stop_worktree(wt));
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_EQ(error(preview(wt)), "The chat engine could not open.");
}

// A queued message is reported ahead of a running chat. Refused removals leave the sessions and
// the worktree untouched.
TEST_F(WorktreeCommands, QueuedMessagesOutrankAWorkingChat) {
  const fs::path wt = add("busy", {"-b", "busy"});
  fake_agent::Scenario held(endless_turn());
  use_claude(held);
  create_thread(wt, "running");
  create_thread(wt, "queueing");
  create_thread(repo(), "elsewhere");
  // Chats alone do not block the removal, as long as none is working and none has queued messages.
  EXPECT_EQ(blocked(preview(wt)), std::nullopt);

  using Status = agent::engine::contract::ShellThreadStatus;
  send("running", "r1");
  send("queueing", "q1");
  ASSERT_TRUE(wait_status("running", Status::running));
  ASSERT_TRUE(wait_status("queueing", Status::running));
  // The "queueing" thread is still running its first turn, so this second message waits in its
  // queue.
  send("queueing", "q2");

  const std::string queued = "This worktree has queued messages. Send or remove them before removing it.";
  const std::string working = "A chat is working in this worktree. Interrupt it or wait for it to finish.";
  EXPECT_EQ(blocked(preview(wt)), queued);
  EXPECT_EQ(error(remove(wt, true, true)), queued);
  // Cancelling the only queued message leaves the running turns as the reason for refusal.
  ASSERT_TRUE(run(chat().cancel_queued("queueing", "q2", agent::engine::policy::Caller::Window)));
  EXPECT_EQ(blocked(preview(wt)), working);
  EXPECT_EQ(error(remove(wt, true, true)), working);
  // The sessions were not stopped by the refused removals.
  EXPECT_TRUE(chat().sessions().has_live_worktree(wt));
  EXPECT_TRUE(listed(wt));
  // Another worktree's chats do not matter.
  EXPECT_EQ(blocked(preview(repo())), "The main repository and locked worktrees cannot be removed.");
}

// A successful removal deletes the folder and the git entry, stops sessions, and closes the
// worktree. It keeps the branch and the history entry.
TEST_F(WorktreeCommands, RemovalStopsTheChatsSessionsAndForgetsTheOpenWorktree) {
  const fs::path wt = add("done", {"-b", "done"});
  open_repository(wt);
  fake_agent::Scenario scenario(finished_turn());
  use_claude(scenario);
  create_thread(wt, "t1");
  send("t1", "m1");
  ASSERT_TRUE(wait_status("t1", agent::engine::contract::ShellThreadStatus::completed));
  ASSERT_TRUE(chat().sessions().has_live_worktree(wt));
  write_file(wt / "scratch.txt", "unsaved\n");

  // Refused at git's step: the sessions were stopped already, the worktree stays as it was.
  EXPECT_EQ(error(remove(wt)), "The worktree has uncommitted changes. Review it again before removing.");
  EXPECT_FALSE(chat().sessions().has_live_worktree(wt));
  EXPECT_TRUE(is_open(wt));
  EXPECT_EQ(git_test::read_file(wt / "scratch.txt"), "unsaved\n");

  // Discarding changes but not ignored files is enough here, because the only extra file is
  // untracked and not ignored.
  auto removed = remove(wt, true, false);
  ASSERT_TRUE(removed) << error(removed);
  EXPECT_EQ(*removed, value(nullptr));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(listed(wt));
  EXPECT_FALSE(chat().sessions().has_live_worktree(wt));
  EXPECT_FALSE(is_open(wt));
  EXPECT_TRUE(is_open(repo()));
  // The branch stays, and the history knows the worktree for a restore.
  EXPECT_EQ(git_test::try_git(repo(), {"show-ref", "--verify", "--quiet", "refs/heads/done"}).code, 0);
  EXPECT_EQ(remembered_branch(wt), "done");
  // The path is free again.
  EXPECT_EQ(error(remove(wt)), "This worktree is no longer listed. Refresh and try again.");
}

// When the history cannot be written, removal and prune both fail before any session is stopped or
// any git entry is removed.
TEST_F(WorktreeCommands, NothingIsStoppedOrPrunedUntilTheHistoryIsSaved) {
  const std::string unsaved = "The worktree history could not be saved. Try again before removing it.";
  fake_agent::Scenario scenario(finished_turn());
  use_claude(scenario);
  break_history();
  const fs::path wt = add("unsaved", {"-b", "unsaved"});
  create_thread(wt, "t1");
  send("t1", "m1");
  ASSERT_TRUE(wait_status("t1", agent::engine::contract::ShellThreadStatus::completed));

  EXPECT_EQ(error(remove(wt, true, true)), unsaved);
  EXPECT_TRUE(listed(wt));
  EXPECT_TRUE(chat().sessions().has_live_worktree(wt));

  break_history();
  const fs::path stale = add("stale", {"-b", "stale"});
  fs::remove_all(stale);
  // The stale worktree's folder is gone but git still lists it. The failed prune keeps that entry.
  EXPECT_EQ(error(prune(repo())), unsaved);
  EXPECT_TRUE(listed(stale));
}

// A removal waiting on the repository's write lock is already registered in the removing map. That
// makes a second removal and any folder lookup in the worktree fail at once.
TEST_F(WorktreeCommands, ASecondRemovalOfTheSameWorktreeIsRefusedAtOnce) {
  const fs::path wt = add("twice", {"-b", "twice"});
  open_repository(wt);
  // The repository's write lock is held elsewhere: the first removal waits inside git's step.
  auto holder = run(git::write_lock_repo(repo()));
  Call first("remove_worktree");
  first.invocation.body = value(object{{"path", repo().string()},
                                       {"worktree", wt.string()},
                                       {"accepted", {{"discardChanges", false}, {"discardIgnored", false}}}});
  // Delivered without waiting for its answer.
  Router router;
  register_all(router);
  ASSERT_TRUE(router.dispatch(app(), first.invocation));
  ASSERT_TRUE(eventually([&] { return (**core().removing->lock()).contains(wt); }));

  EXPECT_EQ(error(remove(wt)), "This worktree is already being removed.");
  // While it runs, nothing else works in the worktree.
  EXPECT_EQ(repository_folder_exists(core(), wt.string()).error(),
            "This worktree is being removed. Wait for deletion to finish.");
  EXPECT_FALSE(first.answered_within(0ms));
  EXPECT_TRUE(fs::exists(wt));

  // Replacing the held guard with an empty one releases the write lock and lets the first removal
  // finish.
  holder = git::WriteGuard();
  auto answer = first.get().answer;
  ASSERT_TRUE(answer) << error(answer);
  EXPECT_FALSE(fs::exists(wt));
  // The worktree is taken out of the removing map once its removal has answered.
  EXPECT_FALSE((**core().removing->lock()).contains(wt));
  EXPECT_FALSE(is_open(wt));
}

// The session refusal applies only to local branch targets whose deletion also removes a worktree
// that has live sessions. The worktree path is compared as a path, not as text.
TEST_F(WorktreeCommands, SessionRefusalOnlyForTargetsThatRemoveTheirWorktree) {
  const fs::path wt = add("deleting", {"-b", "deleting"});
  fake_agent::Scenario scenario(finished_turn());
  use_claude(scenario);
  create_thread(wt, "t1");
  send("t1", "m1");
  ASSERT_TRUE(wait_status("t1", agent::engine::contract::ShellThreadStatus::completed));

  const std::string refusal = "Stop the agent sessions in this worktree before deleting it.";
  auto target = [&](std::optional<std::string> remote, std::optional<std::string> worktree, bool removes) {
    model::BranchDeleteTarget t;
    t.name = "deleting";
    t.remote = std::move(remote);
    t.worktree_path = std::move(worktree);
    t.remove_worktree = removes;
    return t;
  };
  struct Case {
    model::BranchDeleteTarget target;
    std::optional<std::string> refusal;
  };
  // A remote target, a target that keeps its worktree, a target without a worktree path, and the
  // main repository all pass.
  const Case cases[] = {
      {target(std::nullopt, wt.string(), true), refusal},
      // Compared as paths.
      {target(std::nullopt, wt.string() + "/", true), refusal},
      {target("origin", wt.string(), true), std::nullopt},
      {target(std::nullopt, wt.string(), false), std::nullopt},
      {target(std::nullopt, std::nullopt, true), std::nullopt},
      {target(std::nullopt, repo().string(), true), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(worktree_session_refusal(core(), c.target), c.refusal)
        << c.target.worktree_path.value_or("-") << " " << c.target.remote.value_or("-");

  // With no live sessions, or with the engine failed, there is nothing to refuse.
  chat().sessions().stop_all_blocking();
  EXPECT_EQ(worktree_session_refusal(core(), cases[0].target), std::nullopt);
  engine_failed("The chat engine could not open.");
  EXPECT_EQ(worktree_session_refusal(core(), cases[0].target), std::nullopt);
}

// Restoring recreates a removed worktree, including its missing managed parent folder. The
// checkout holds the work committed on its branch.
TEST_F(WorktreeCommands, RestoreBringsBackARemovedWorktreeOnItsBranch) {
  auto created = create(input(managed_root(), "kept", "kept"));
  ASSERT_TRUE(created) << error(created);
  const fs::path kept = managed_root() / "kept";
  write_file(kept / "work.txt", "work\n");
  commit_all(kept, "work");
  ASSERT_TRUE(remove(kept));
  ASSERT_FALSE(fs::exists(kept));
  // Its managed parent is gone too, and made again.
  fs::remove_all(managed_root());

  auto restored = restore(kept);
  ASSERT_TRUE(restored) << error(restored);
  EXPECT_EQ(*restored, value(kept.string()));
  EXPECT_EQ(branch_of(kept), "kept");
  EXPECT_EQ(git_test::read_file(kept / "work.txt"), "work\n");

  // Deleted by hand and still listed: git's own entry gives the branch.
  const fs::path by_hand = add("by-hand", {"-b", "by-hand"});
  fs::remove_all(by_hand);
  auto again = restore(by_hand);
  ASSERT_TRUE(again) << error(again);
  EXPECT_EQ(branch_of(by_hand), "by-hand");
}

// The history was recorded while all three worktrees were detached, so it has no branch for any of
// them. Only a chat row can supply one.
TEST_F(WorktreeCommands, RestoreTakesTheBranchOfAChatWhenTheHistoryHasNone) {
  // Remembered while detached, then deleted and pruned.
  const fs::path alone = add("alone", {"--detach"});
  const fs::path unnamed = add("unnamed", {"--detach"});
  // A chat's temporary branch.
  const fs::path named = add("named", {"-b", "van/0a1b2c3d"});
  create_thread(unnamed, "no-branch");
  create_thread(named, "with-branch", "van/0a1b2c3d");
  // Detaching after the thread was created leaves the chat's branch as the only record of it.
  git(named, {"checkout", "-q", "--detach"});
  // The newest row names no branch: the first that names one counts.
  create_thread(named, "newest-no-branch");
  ASSERT_TRUE(run(project_worktrees(core(), repo())));
  for (const fs::path& wt : {alone, unnamed, named}) {
    ASSERT_EQ(remembered_branch(wt), std::nullopt);
    fs::remove_all(wt);
  }
  git(repo(), {"worktree", "prune"});

  // Neither git, the history nor any chat names a branch for these two, so both are refused.
  EXPECT_EQ(restore(alone).error(), value("invalidBranch"));
  EXPECT_EQ(restore(unnamed).error(), value("invalidBranch"));
  auto restored = restore(named);
  ASSERT_TRUE(restored) << error(restored);
  EXPECT_EQ(branch_of(named), "van/0a1b2c3d");
  // Without the engine, only git and the history are asked.
  fs::remove_all(named);
  git(repo(), {"worktree", "prune"});
  engine_failed("The chat engine could not open.");
  // With the engine failed, chat rows are not read, and the same worktree can no longer be
  // restored.
  EXPECT_EQ(restore(named).error(), value("invalidBranch"));
}

// Each restore refusal is a bare kind. Unlike the folder lookup, a trailing slash makes the
// worktree unknown.
TEST_F(WorktreeCommands, RestoreFailuresAreBareKinds) {
  const fs::path present = add("present", {"-b", "present"});
  const fs::path moved = add("moved", {"-b", "moved"});
  ASSERT_TRUE(remove(moved));
  // Its branch is now checked out elsewhere.
  git(repo(), {"worktree", "add", "-q", (folder() / "holder").string(), "moved"});
  struct Case {
    std::string name;
    fs::path worktree;
    fs::path path;
    std::string kind;
  };
  const Case cases[] = {
      {"not open", present, folder() / "closed", "failed"},
      {"unknown", folder() / "never", repo(), "invalidDestination"},
      // Neither listed nor remembered as written.
      {"written otherwise", fs::path(moved.string() + "/"), repo(), "invalidDestination"},
      {"present", present, repo(), "destinationExists"},
      {"branch in use", moved, repo(), "branchInUse"},
  };
  for (const Case& c : cases) {
    auto answer = restore(c.worktree, c.path);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), value(c.kind)) << c.name;
  }
  EXPECT_FALSE(fs::exists(moved));
}

// Prune answers with how many entries git dropped: two here, then zero on a repeat. Worktrees
// listed before the prune stay remembered and can be restored.
TEST_F(WorktreeCommands, PruneCountsWhatGitForgotAndTheHistoryKeepsIt) {
  const fs::path one = add("one", {"-b", "one"});
  const fs::path two = add("two", {"-b", "two"});
  add("kept", {"-b", "kept"});
  fs::remove_all(one);
  fs::remove_all(two);

  auto pruned = prune(repo());
  ASSERT_TRUE(pruned) << error(pruned);
  EXPECT_EQ(*pruned, value(2));
  EXPECT_EQ(prune(repo()).value(), value(0));
  EXPECT_FALSE(listed(one));
  // Listed before the prune, so remembered and restorable.
  EXPECT_EQ(remembered_branch(one), "one");
  auto restored = restore(one);
  ASSERT_TRUE(restored) << error(restored);
  EXPECT_EQ(branch_of(one), "one");

  // Prune on an unopened repository fails with the message, not a bare kind.
  EXPECT_EQ(error(prune(folder() / "closed")), "This repository is not open.");
}

}  // namespace
}  // namespace commands_projects_worktrees_test
}  // namespace commands
