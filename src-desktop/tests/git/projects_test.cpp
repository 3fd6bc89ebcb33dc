// Clone addresses, destinations, progress, the clone-job registry, publishing, cloning from local
// repositories, and worktree creation.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "git/locks.hpp"
#include "git/projects.hpp"
#include "repo_fixture.hpp"

namespace git_projects_test {

namespace {

namespace fs = std::filesystem;
using model::CloneProgress;
using model::CloneStage;
using git::projects::ProjectError;
using git_test::commit_all;
using git_test::git;
using git_test::trim;
using git_test::write_file;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Gone, or a zombie that nobody has reaped yet: either way it no longer runs.
bool not_running(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = git_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::size_t clone_folders(const fs::path& parent) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(parent))
    if (e.path().filename().string().starts_with(".torva-clone-")) ++n;
  return n;
}

TEST(NormalizeUrl, AcceptedAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"owner/name", "https://github.com/owner/name.git"},
      {"github.com/owner/name", "https://github.com/owner/name.git"},
      {"  https://GitHub.com/Owner/Repo.git.git?tab=x#readme\t", "https://github.com/Owner/Repo.git"},
      {"git@github.com:owner/repo.git", "ssh://git@github.com/owner/repo.git"},
      {"ssh://git@gitlab.example.com:2222/group/project.git", "ssh://git@gitlab.example.com:2222/group/project.git"},
      {"https://gitlab.example.com/group/sub/project", "https://gitlab.example.com/group/sub/project"},
      {"https://example.com:443/a/b", "https://example.com/a/b"},
      {"HTTP://Example.COM:8080/a", "http://example.com:8080/a"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com//a", "https://example.com//a"},
      {"https://127.1/x", "https://127.0.0.1/x"},
      {"https://[0:0::1]:8443/x", "https://[::1]:8443/x"},
      {"https:///host/a", "https://host/a"},  // slashes after a special scheme are passed over
  };
  for (const auto& [input, expected] : cases) {
    auto url = git::projects::normalize_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(*url, expected) << input;
  }
}

TEST(NormalizeUrl, RefusedAddresses) {
  const std::vector<std::string> cases{
      "",
      "   ",
      "https://user@example.com/a",          // a user name only with ssh
      "https://user:secret@example.com/a",   // never a password
      "ssh://git:secret@example.com/a",
      "ftp://example.com/a",
      "file:///tmp/repo",
      "/tmp/repo",
      "--upload-pack=touch /tmp/x",
      "https://example.com/a?x=1",           // query on another host
      "https://example.com/a#f",
      "https://github.com/o/r/blob/main/x",  // a link to a file
      "https://github.com/o",
      "https://example.com/",                // no path segment
      "https://example.com/a b",
      "https://example.com/a%20b",
      "https://example.com/a\tb",
      "https://ex\xc3\xa4mple.com/a",        // no IDNA: refused rather than guessed
      "ssh:host/path",
      "name",
      "a/b/c",
      "https://example.com:99999/a",
      "https://exa<mple.com/a",
  };
  for (const auto& input : cases)
    EXPECT_EQ(git::projects::normalize_url(input), std::unexpected(ProjectError::invalid_url)) << input;
}

TEST(Destination, NameAndParentRules) {
  git_test::TempDir tmp;
  fs::create_directories(tmp / "parent" / "taken");
  ASSERT_EQ(::symlink("nowhere", (tmp / "parent" / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "parent").c_str(), (tmp / "via-link").c_str()), 0);
  const fs::path parent = tmp / "parent";

  for (std::string_view name : {"", ".", "..", "-x", " lead", "trail ", "a/b", "a\\b", "tab\there", "nbsp\xc2\xa0",
                                "c1\xc2\x85x"})
    EXPECT_EQ(git::projects::destination(parent, name), std::unexpected(ProjectError::invalid_destination))
        << name;
  EXPECT_EQ(git::projects::destination(std::nullopt, "ok"), std::unexpected(ProjectError::invalid_destination));
  EXPECT_EQ(git::projects::destination(fs::path("relative"), "ok"), std::unexpected(ProjectError::invalid_destination));
  EXPECT_EQ(git::projects::destination(tmp / "missing", "ok"), std::unexpected(ProjectError::invalid_destination));
  EXPECT_EQ(git::projects::destination(parent, "taken"), std::unexpected(ProjectError::destination_exists));
  EXPECT_EQ(git::projects::destination(parent, "dangling"), std::unexpected(ProjectError::destination_exists));

  EXPECT_EQ(git::projects::destination(tmp / "via-link", "new repo"), parent / "new repo");
  EXPECT_EQ(git::projects::destination(parent, "na\xc3\xafve"), parent / "na\xc3\xafve");
}

TEST(ParseProgress, PhasesAndPercentages) {
  using git::projects::parse_progress;
  EXPECT_EQ(parse_progress("Receiving objects:  45% (9/20), 1.2 KiB | 1.0 MiB/s"),
            (CloneProgress{CloneStage::receiving, 45}));
  EXPECT_EQ(parse_progress("Resolving deltas: 100% (3/3), done."), (CloneProgress{CloneStage::resolving, 100}));
  EXPECT_EQ(parse_progress("Updating files: +7% (1/14)"), (CloneProgress{CloneStage::checkout, 7}));
  for (std::string_view none : {"Receiving objects: 120% (1/1)", "Counting objects: 50% (1/2)",
                                "remote: Counting objects: 100% (3/3), done.", "Receiving objects: (1/2)",
                                "Receiving objects: x5% (1/2)", "receiving objects: 5% (1/2)", ""})
    EXPECT_FALSE(parse_progress(none)) << none;
}

TEST(ProgressReader, LinesAtLineFeedsAndCarriageReturns) {
  std::vector<CloneProgress> seen;
  git::projects::ProgressReader reader([&](const CloneProgress& p) { seen.push_back(p); });
  reader.feed("Receiving objects:  10% (1/10)\rReceiving obj");
  reader.feed("ects:  20% (2/10)\rReceiving objects: 100% (10/10), done.\n");
  reader.feed("Resolving deltas: 100% (2/2)");
  reader.finish();
  EXPECT_EQ(seen, (std::vector<CloneProgress>{{CloneStage::receiving, 10},
                                              {CloneStage::receiving, 20},
                                              {CloneStage::receiving, 100},
                                              {CloneStage::resolving, 100}}));
  EXPECT_EQ(reader.failure(), ProjectError::failed);
}

TEST(ProgressReader, TheLastTellingLineDecidesTheFailure) {
  git::projects::ProgressReader reader(nullptr);
  reader.feed("ssh: Could not resolve hostname nowhere: Name or service not known\n");
  EXPECT_EQ(reader.failure(), ProjectError::network);
  reader.feed("git@host: Permission denied (publickey).\r\n");
  EXPECT_EQ(reader.failure(), ProjectError::authentication);
  reader.feed("fatal: Could not read from remote repository.\n");  // says nothing: the kind stays
  EXPECT_EQ(reader.failure(), ProjectError::authentication);
  reader.feed("fatal: unable to access 'x': Failed to connect to host port 443\n");
  EXPECT_EQ(reader.failure(), ProjectError::network);
}

TEST(ProgressReader, OverlongLinesAreCut) {
  std::vector<CloneProgress> seen;
  git::projects::ProgressReader reader([&](const CloneProgress& p) { seen.push_back(p); });
  // The percentage sits beyond the kept 4096 bytes, so the line announces nothing.
  reader.feed("Receiving objects:" + std::string(5000, ' ') + "50%\n");
  reader.feed("Receiving objects: 60%\n");
  EXPECT_EQ(seen, (std::vector<CloneProgress>{{CloneStage::receiving, 60}}));
}

TEST(CloneJobs, RegistrationAndCancellation) {
  git::projects::CloneJobs jobs;
  EXPECT_EQ(jobs.start("").error(), ProjectError::busy);
  EXPECT_EQ(jobs.start(std::string(129, 'x')).error(), ProjectError::busy);
  auto long_id = jobs.start(std::string(128, 'x'));
  ASSERT_TRUE(long_id);

  auto first = jobs.start("job");
  ASSERT_TRUE(first);
  EXPECT_EQ(jobs.start("job").error(), ProjectError::busy);
  EXPECT_FALSE(first->cancelled());

  jobs.cancel("other");  // not running: nothing happens
  EXPECT_FALSE(first->cancelled());
  jobs.cancel("job");
  EXPECT_TRUE(first->cancelled());

  jobs.finish("job");
  auto again = jobs.start("job");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cancelled());
}

TEST(CloneJobs, FinishingWakesTheWaiter) {
  git::projects::CloneJobs jobs;
  auto signal = jobs.start("job");
  ASSERT_TRUE(signal);
  runtime::Runtime rt{runtime::RuntimeOptions{.async_threads = 2}};
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    jobs.finish("job");
  });
  rt.block_on(signal->changed());  // returns once the job has ended
  finisher.join();
  EXPECT_FALSE(signal->cancelled());
}

TEST(Publish, ExclusiveRename) {
  git_test::TempDir tmp;
  write_file(tmp / "work" / "repository" / "file", "cloned");
  ASSERT_TRUE(git::projects::publish(tmp / "work" / "repository", tmp / "dest"));
  EXPECT_EQ(git_test::read_file(tmp / "dest" / "file"), "cloned");

  // Someone else's folder at the destination is never replaced.
  write_file(tmp / "work2" / "repository" / "file", "second");
  fs::create_directories(tmp / "theirs");
  write_file(tmp / "theirs" / "mine", "keep");
  EXPECT_EQ(git::projects::publish(tmp / "work2" / "repository", tmp / "theirs"),
            std::unexpected(ProjectError::destination_exists));
  EXPECT_EQ(git_test::read_file(tmp / "theirs" / "mine"), "keep");
  EXPECT_EQ(git_test::read_file(tmp / "work2" / "repository" / "file"), "second");
  // Even an empty folder, which a plain rename would replace.
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(git::projects::publish(tmp / "work2" / "repository", tmp / "empty"),
            std::unexpected(ProjectError::destination_exists));

  EXPECT_EQ(git::projects::publish(tmp / "no-source", tmp / "fresh"), std::unexpected(ProjectError::failed));
}

TEST(ProjectErrorJson, BareWords) {
  EXPECT_EQ(git::projects::to_json(ProjectError::branch_in_use), "\"branchInUse\"");
  EXPECT_EQ(git::projects::to_json(ProjectError::invalid_url), "\"invalidUrl\"");
  EXPECT_EQ(git::projects::word(ProjectError::git_unavailable), "gitUnavailable");
}

class CloneTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    source = git_test::init_repo(tmp / "source.git", true);
    const fs::path seed = git_test::repo_with_commit(tmp / "seed");
    for (int i = 0; i < 20; ++i) write_file(seed / "files" / std::to_string(i), std::string(200, 'a' + i % 26));
    commit_all(seed, "files");
    git(seed, {"push", "-q", source.string(), "main"});
    parent = tmp / "clones";
    fs::create_directories(parent);
  }

  // Starts a clone on the runtime; the future holds its answer.
  std::future<std::expected<std::string, ProjectError>> start_clone(std::string id, std::string url, std::string name) {
    auto promise = std::make_shared<std::promise<std::expected<std::string, ProjectError>>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        rt.executor(),
        [this, promise, id, url, name]() -> boost::asio::awaitable<void> {
          auto signal = jobs.start(id);
          if (!signal) {
            promise->set_value(std::unexpected(signal.error()));
            co_return;
          }
          auto answer = co_await git::projects::clone_into(url, parent, name, sink(), *signal);
          jobs.finish(id);
          promise->set_value(std::move(answer));
        },
        boost::asio::detached);
    return future;
  }

  git::projects::ProgressSink sink() {
    return [this](const CloneProgress& p) {
      std::lock_guard lock(mutex);
      progress.push_back(p);
    };
  }

  std::vector<CloneProgress> seen() {
    std::lock_guard lock(mutex);
    return progress;
  }

  fs::path source;
  fs::path parent;
  git::projects::CloneJobs jobs;
  std::mutex mutex;
  std::vector<CloneProgress> progress;
};

TEST_F(CloneTest, ClonesFromAFileUrlWithProgress) {
  auto cloned = start_clone("a", "file://" + source.string(), "copy").get();
  ASSERT_TRUE(cloned) << git::projects::word(cloned.error());
  EXPECT_EQ(*cloned, (parent / "copy").string());
  EXPECT_TRUE(fs::exists(parent / "copy" / "files" / "19"));
  EXPECT_EQ(trim(git(parent / "copy", {"rev-parse", "HEAD"})), trim(git(source, {"rev-parse", "main"})));
  EXPECT_EQ(clone_folders(parent), 0u);

  const auto messages = seen();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), (CloneProgress{CloneStage::connecting, std::nullopt}));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const CloneProgress& p) {
    return p.stage == CloneStage::receiving && p.percent == 100;
  }));
}

TEST_F(CloneTest, ClonesFromAPath) {
  auto cloned = start_clone("b", source.string(), "from-path").get();
  ASSERT_TRUE(cloned) << git::projects::word(cloned.error());
  EXPECT_TRUE(fs::exists(parent / "from-path" / "README.md"));
}

TEST_F(CloneTest, AnAddressIsNeverTakenForAnOption) {
  const fs::path marker = tmp / "marker";
  auto cloned = start_clone("c", "--upload-pack=touch " + marker.string(), "x").get();
  EXPECT_FALSE(cloned);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(parent / "x"));
  EXPECT_EQ(clone_folders(parent), 0u);
}

TEST_F(CloneTest, FailuresAreClassifiedFromGitsOutput) {
  auto missing = start_clone("d", "file://" + (tmp / "nothing.git").string(), "x").get();
  EXPECT_EQ(missing, std::unexpected(ProjectError::failed));

  struct Case {
    std::string script;
    ProjectError kind;
  };
  const std::vector<Case> cases{
      {"echo 'ssh: Could not resolve hostname nowhere: Name or service not known' >&2; exit 255", ProjectError::network},
      {"echo 'git@host: Permission denied (publickey).' >&2; exit 255", ProjectError::authentication},
      {"echo 'Permission denied' >&2; echo 'ssh: connect to host x: Failed to connect' >&2; exit 255",
       ProjectError::network},
  };
  for (const auto& c : cases) {
    ::setenv("GIT_SSH_COMMAND", (c.script + " #").c_str(), 1);
    auto result = start_clone("e", "ssh://git@example.invalid/owner/repo.git", "x").get();
    ::unsetenv("GIT_SSH_COMMAND");
    EXPECT_EQ(result, std::unexpected(c.kind)) << c.script;
  }
  EXPECT_EQ(clone_folders(parent), 0u);
  EXPECT_FALSE(fs::exists(parent / "x"));
}

TEST_F(CloneTest, CancelWhileGitRunsKillsItsWholeGroup) {
  const fs::path pid_file = tmp / "helper.pid";
  // The "ssh" helper writes its pid and then hangs, as a stalled connection would.
  ::setenv("GIT_SSH_COMMAND", ("echo $$ > " + pid_file.string() + "; exec sleep 30 #").c_str(), 1);
  auto pending = start_clone("slow", "ssh://git@example.invalid/owner/repo.git", "slow");
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  ::unsetenv("GIT_SSH_COMMAND");
  const pid_t helper = std::stoi(git_test::read_file(pid_file));
  EXPECT_EQ(clone_folders(parent), 1u);

  jobs.cancel("slow");
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::unexpected(ProjectError::cancelled));
  EXPECT_TRUE(eventually([&] { return not_running(helper); })) << "the helper in git's group survived";
  EXPECT_EQ(clone_folders(parent), 0u);
  EXPECT_FALSE(fs::exists(parent / "slow"));
  EXPECT_TRUE(jobs.start("slow")) << "the id is free again";
}

TEST_F(CloneTest, CancelWhileWaitingForTheLock) {
  const fs::path target = parent / "locked";
  auto guard = run(git::write_lock(target));
  auto pending = start_clone("waiting", "file://" + source.string(), "locked");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  jobs.cancel("waiting");
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), std::unexpected(ProjectError::cancelled));
  EXPECT_TRUE(seen().empty());  // not even "connecting"
  EXPECT_EQ(clone_folders(parent), 0u);
}

TEST_F(CloneTest, CloneRepositoryChecksInOrderAndFreesTheId) {
  fs::create_directories(parent / "exists");
  auto bad_url = run(git::projects::clone_repository(jobs, "r", "file:///x", parent, "exists", nullptr));
  EXPECT_EQ(bad_url, std::unexpected(ProjectError::invalid_url));  // the address is looked at first
  auto bad_name = run(git::projects::clone_repository(jobs, "r", "owner/name", parent, "..", nullptr));
  EXPECT_EQ(bad_name, std::unexpected(ProjectError::invalid_destination));
  auto taken = run(git::projects::clone_repository(jobs, "r", "owner/name", parent, "exists", nullptr));
  EXPECT_EQ(taken, std::unexpected(ProjectError::destination_exists));
  auto long_id = run(git::projects::clone_repository(jobs, std::string(129, 'i'), "owner/name", parent, "n", nullptr));
  EXPECT_EQ(long_id, std::unexpected(ProjectError::busy));
  EXPECT_TRUE(jobs.start("r"));  // every ending unregistered it
}

class CreateWorktreeTest : public git_test::GitTest {
 protected:
  void SetUp() override {
    repo = git_test::repo_with_commit(tmp / "repo");
    parent = tmp / "trees";
    fs::create_directories(parent);
  }

  std::expected<std::string, ProjectError> create(model::CreateWorktreeInput input,
                                                  std::optional<git::projects::RequestSource> source = std::nullopt) {
    return run(git::projects::create_worktree_from(std::move(source), repo, std::move(input)));
  }

  model::CreateWorktreeInput input(std::string name, std::string branch, bool new_branch, std::string base = "main") {
    return {parent.string(), std::move(name), std::move(branch), std::move(base), new_branch, std::nullopt};
  }

  fs::path repo;
  fs::path parent;
};

TEST_F(CreateWorktreeTest, NewAndExistingBranches) {
  auto created = create(input("feature", " feature/one ", true));
  ASSERT_TRUE(created) << git::projects::word(created.error());
  EXPECT_EQ(*created, (parent / "feature").string());
  EXPECT_EQ(trim(git(parent / "feature", {"symbolic-ref", "--short", "HEAD"})), "feature/one");

  git(repo, {"branch", "existing"});
  auto existing = create(input("existing", "existing", false));
  ASSERT_TRUE(existing);
  EXPECT_EQ(trim(git(parent / "existing", {"symbolic-ref", "--short", "HEAD"})), "existing");
}

TEST_F(CreateWorktreeTest, Refusals) {
  git(repo, {"branch", "used"});
  git(repo, {"worktree", "add", "-q", (tmp / "elsewhere").string(), "used"});
  fs::create_directories(parent / "taken");
  struct Case {
    model::CreateWorktreeInput in;
    ProjectError kind;
  };
  const std::vector<Case> cases{
      {input("trailing ", "b1", true), ProjectError::invalid_destination},
      {input("..", "b1", true), ProjectError::invalid_destination},
      {input("a/b", "b1", true), ProjectError::invalid_destination},
      {input("taken", "b1", true), ProjectError::destination_exists},
      {input("n1", "-x", true), ProjectError::invalid_branch},
      {input("n1", "bad..name", true), ProjectError::invalid_branch},
      {input("n1", "main", true), ProjectError::branch_exists},
      {input("n1", "used", false), ProjectError::branch_in_use},
      {input("n1", "main", false), ProjectError::branch_in_use},  // the main worktree has it
      {input("n1", "absent", false), ProjectError::invalid_branch},
      {input("n1", "b1", true, "no-such-base"), ProjectError::invalid_base},
      {input("n1", "b1", true, "--orphan"), ProjectError::invalid_base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.in), std::unexpected(c.kind)) << c.in.name << " " << c.in.branch;
    EXPECT_FALSE(fs::exists(parent / "n1"));
  }
  EXPECT_NE(git_test::try_git(repo, {"show-ref", "--verify", "--quiet", "refs/heads/b1"}).code, 0);
}

// A branch named "HEAD" (a fetch or update-ref can make one) would give a worktree detached at the
// main worktree's commit while the creation reports success.
TEST_F(CreateWorktreeTest, ABranchNamedHeadIsRefused) {
  git(repo, {"commit", "-q", "--allow-empty", "-m", "second"});
  git(repo, {"update-ref", "refs/heads/HEAD", "HEAD~1"});
  for (bool new_branch : {false, true}) {
    EXPECT_EQ(create(input("n1", "HEAD", new_branch)), std::unexpected(ProjectError::invalid_branch)) << new_branch;
    EXPECT_EQ(create(input("n1", " HEAD ", new_branch)), std::unexpected(ProjectError::invalid_branch)) << new_branch;
    EXPECT_FALSE(fs::exists(parent / "n1"));
  }
  EXPECT_EQ(trim(git(repo, {"worktree", "list", "--porcelain"})).find("n1"), std::string::npos);
}

TEST_F(CreateWorktreeTest, ReviewingAMergeRequestStartsAtItsHead) {
  const fs::path remote = git_test::init_repo(tmp / "remote.git", true);
  git(repo, {"remote", "add", "origin", remote.string()});
  git(repo, {"push", "-q", "origin", "main"});
  git(repo, {"checkout", "-q", "-b", "mr"});
  write_file(repo / "mr.txt", "mr\n");
  const std::string mr_head = commit_all(repo, "mr");
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"push", "-q", "origin", "mr:refs/merge-requests/7/head"});
  git(repo, {"branch", "-D", "-q", "mr"});

  auto created = create(input("review", "review-7", true, "main"),
                        git::projects::RequestSource{"origin", git::projects::Forge::gitlab, 7});
  ASSERT_TRUE(created) << git::projects::word(created.error());
  EXPECT_EQ(trim(git(parent / "review", {"rev-parse", "HEAD"})), mr_head);
  EXPECT_EQ(trim(git(repo, {"rev-parse", "refs/torva/review/origin/pull/7"})), mr_head);
}

TEST_F(CreateWorktreeTest, TheMainWorktreesOwnWorktreesFolderIsMadeOnDemand) {
  model::CreateWorktreeInput inside{(repo / ".worktrees").string(), "w1", "w1", "main", true, std::nullopt};
  auto created = create(inside);
  ASSERT_TRUE(created) << git::projects::word(created.error());
  EXPECT_TRUE(fs::is_directory(repo / ".worktrees" / "w1"));

  model::CreateWorktreeInput elsewhere{(tmp / "missing" / ".worktrees").string(), "w2", "w2", "main", true,
                                       std::nullopt};
  fs::create_directories(tmp / "missing");
  EXPECT_EQ(create(elsewhere), std::unexpected(ProjectError::invalid_destination));
  model::CreateWorktreeInput other_name{(repo / "other").string(), "w3", "w3", "main", true, std::nullopt};
  EXPECT_EQ(create(other_name), std::unexpected(ProjectError::invalid_destination));
  EXPECT_FALSE(fs::exists(repo / "other"));
}

// A bare "origin" reached offline through forge-style addresses, holding a request head under each
// forge's reference name.
class RequestWorktreeTest : public CreateWorktreeTest {
 protected:
  void SetUp() override {
    CreateWorktreeTest::SetUp();
    const fs::path remote = git_test::init_repo(tmp / "origin.git", true);
    for (const char* address : {"https://github.com/acme/widget.git", "https://gitlab.example.com/acme/widget.git"})
      git(repo, {"config", "--add", "url." + remote.string() + ".insteadOf", address});
    git(repo, {"remote", "add", "origin", "https://github.com/acme/widget.git"});
    git(repo, {"remote", "add", "lab", "https://gitlab.example.com/acme/widget.git"});
    git(repo, {"push", "-q", "origin", "main"});
    git(repo, {"checkout", "-q", "-b", "contribution"});
    write_file(repo / "pr.txt", "pr\n");
    request_head = commit_all(repo, "contribution");
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"push", "-q", "origin", "contribution:refs/pull/7/head", "contribution:refs/merge-requests/7/head"});
    git(repo, {"branch", "-D", "-q", "contribution"});
  }

  std::expected<std::string, ProjectError> request(model::CreateWorktreeInput in, std::string remote,
                                                   git::projects::Forge forge) {
    return run(git::projects::create_request_worktree(repo, std::move(in), std::move(remote), forge));
  }

  model::CreateWorktreeInput numbered(std::string name, std::optional<std::uint64_t> number, bool new_branch = true) {
    auto in = input(name, "review-" + name, new_branch);
    in.request_number = number;
    return in;
  }

  std::string request_head;
};

TEST_F(RequestWorktreeTest, EachForgesRequestHeadStartsTheNewBranch) {
  struct Case {
    std::string remote;
    git::projects::Forge forge;
  };
  for (const Case& c : {Case{"origin", git::projects::Forge::github}, Case{"lab", git::projects::Forge::gitlab}}) {
    auto created = request(numbered(c.remote, 7), c.remote, c.forge);
    ASSERT_TRUE(created) << c.remote << ": " << git::projects::word(created.error());
    EXPECT_EQ(trim(git(parent / c.remote, {"rev-parse", "HEAD"})), request_head);
    EXPECT_EQ(trim(git(parent / c.remote, {"symbolic-ref", "--short", "HEAD"})), "review-" + c.remote);
    EXPECT_EQ(trim(git(repo, {"rev-parse", "refs/torva/review/" + c.remote + "/pull/7"})), request_head);
  }
}

TEST_F(RequestWorktreeTest, UnusableRequestsAreRefusedBeforeGitRuns) {
  struct Case {
    model::CreateWorktreeInput in;
    std::string remote;
    ProjectError kind;
  };
  const Case cases[] = {
      {numbered("zero", 0), "origin", ProjectError::invalid_base},
      {numbered("none", std::nullopt), "origin", ProjectError::invalid_base},
      {numbered("existing", 7, false), "origin", ProjectError::invalid_base},
      {numbered("option", 7), "-origin", ProjectError::invalid_base},
      {numbered("blank", 7), "or igin", ProjectError::invalid_base},
      {numbered("empty", 7), "", ProjectError::invalid_base},
      // Fetched, but the forge has no such request.
      {numbered("unknown", 8), "origin", ProjectError::failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.in, c.remote, git::projects::Forge::github), std::unexpected(c.kind)) << c.in.name;
    EXPECT_FALSE(fs::exists(parent / c.in.name)) << c.in.name;
  }
  // Nothing was fetched for the refused ones.
  EXPECT_EQ(git(repo, {"for-each-ref", "refs/torva/"}), "");
}

}  // namespace

}  // namespace git_projects_test
