#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "git/runner.hpp"
#include "repo_fixture.hpp"

namespace git_runner_test {

namespace {

using git::GitError;
using git_test::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Arguments that make git run a shell snippet as an alias: a real git child that does what a test
// needs (print, fail, wait for a file).
git::Args alias(const std::string& script) { return {"-c", "alias.t=!" + script, "t"}; }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::size_t files_starting(const fs::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

class RunnerTest : public git_test::GitTest {
 protected:
  void SetUp() override { repo = git_test::repo_with_commit(tmp / "repo"); }
  fs::path repo;
};

TEST_F(RunnerTest, ReadAnswersStandardOutputOrGitsError) {
  auto head = run(git::read(repo, {"rev-parse", "HEAD"}));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(*head, git_test::head_oid(repo) + "\n");

  // Exit 128 after one line: exactly that line, trimmed.
  auto bad = run(git::read(repo, {"rev-parse", "--verify", "no-such-ref"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), GitError::failed("fatal: Needed a single revision"));

  // A silent failure names the status.
  auto silent = run(git::read(repo, {"rev-parse", "--verify", "--quiet", "no-such-ref"}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), GitError::failed("git exited with status exit status: 1"));

  auto killed = run(git::read(repo, alias("kill -9 $PPID")));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), GitError::failed("git exited with status signal: 9"));
}

TEST_F(RunnerTest, StartFailures) {
  const auto gone = tmp / "gone";
  fs::create_directory(gone);
  fs::remove(gone);
  auto read = run(git::read(gone, {"status"}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), GitError::folder_missing());

  auto write = run(git::write(gone, {"status"}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), GitError::folder_missing());

  auto bounded = run(git::read_bounded(gone, {"status"}, 10));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), GitError::folder_missing());
}

TEST_F(RunnerTest, TheEnvironmentIsFixedAndNeverRedirected) {
  // Another repository named through the inherited environment must not be touched.
  const auto other = git_test::repo_with_commit(tmp / "other");
  ::setenv("GIT_DIR", (other / ".git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.c_str(), 1);
  ::setenv("GIT_INDEX_FILE", (other / ".git/index").c_str(), 1);
  ::setenv("GIT_OPTIONAL_LOCKS", "1", 1);
  auto read_env = run(git::read(repo, alias("env")));
  auto write_env = run(git::write(repo, alias("env")));
  auto dir = run(git::read(repo, {"rev-parse", "--absolute-git-dir"}));
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OPTIONAL_LOCKS"}) ::unsetenv(name);

  ASSERT_TRUE(read_env && write_env && dir);
  EXPECT_EQ(git::text(*dir), (repo / ".git").string());
  auto has = [](const std::string& env, const std::string& line) {
    return ("\n" + env).find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has(*read_env, "GIT_OPTIONAL_LOCKS=0"));
  EXPECT_TRUE(has(*read_env, "GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(has(*read_env, "LC_ALL=C"));
  EXPECT_EQ(read_env->find("GIT_INDEX_FILE="), std::string::npos);
  // Writes: no optional-locks switch at all, no editor.
  EXPECT_EQ(write_env->find("GIT_OPTIONAL_LOCKS="), std::string::npos);
  EXPECT_TRUE(has(*write_env + "\n", "GIT_EDITOR=true"));
  EXPECT_TRUE(has(*write_env + "\n", "LC_ALL=C"));
}

TEST_F(RunnerTest, BoundedReadCutsAtTheLimit) {
  const std::string blob = git_test::trim(git_test::git(repo, {"rev-parse", "HEAD:README.md"}));
  const git::Args show{"cat-file", "blob", blob};  // "hello\n": 6 bytes

  auto exact = run(git::read_bounded(repo, show, 6));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes, "hello\n");
  EXPECT_FALSE(exact->truncated);

  auto cut = run(git::read_bounded(repo, show, 5));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->bytes, "hello");
  EXPECT_TRUE(cut->truncated);

  auto zero = run(git::read_bounded(repo, show, 0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->bytes, "");
  EXPECT_TRUE(zero->truncated);

  auto nothing = run(git::read_bounded(repo, {"ls-files", "--others", "-z"}, 0));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->truncated);

  // A partial answer from a failing git is not an answer.
  auto failed = run(git::read_bounded(repo, alias("printf partial; echo oops >&2; exit 3"), 100));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), GitError::failed("The source is unavailable at this commit."));

  // Lazy fetching is off.
  auto env = run(git::read_bounded(repo, alias("env"), 1 << 20));
  ASSERT_TRUE(env);
  EXPECT_NE(env->bytes.find("GIT_NO_LAZY_FETCH=1\n"), std::string::npos);
}

TEST_F(RunnerTest, BoundedReadKillsAGitThatGoesOn) {
  // Git prints more than the limit and would then take a long time: cutting it off must not wait.
  const auto started = std::chrono::steady_clock::now();
  auto cut = run(git::read_bounded(repo, alias("head -c 100000 /dev/zero; exec sleep 30"), 1000));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually([] { return git::READS.available() == git::max_reads; }));
}

TEST_F(RunnerTest, LimitedReadCutsTheOutputAndKeepsGitsError) {
  const std::string blob = git_test::trim(git_test::git(repo, {"rev-parse", "HEAD:README.md"}));
  const std::string noise(200000, 'e');
  struct Case {
    const char* name;
    git::Args args;
    std::size_t limit;
    std::optional<git::Bounded> answer;  // else `error`
    std::string error;
  };
  const Case cases[] = {
      {"fits exactly", {"cat-file", "blob", blob}, 6, git::Bounded{"hello\n", false}, ""},
      {"one byte over", {"cat-file", "blob", blob}, 5, git::Bounded{"hello", true}, ""},
      {"git's own words",
       {"show", "--end-of-options", "HEAD:absent.txt"},
       100,
       std::nullopt,
       "fatal: path 'absent.txt' does not exist in 'HEAD'"},
      {"silent failure", alias("exit 3"), 100, std::nullopt, "git exited with status exit status: 3"},
      // Once the output is cut, how git ends no longer matters.
      {"cut, then failing", alias("head -c 100 /dev/zero; exit 3"), 10, git::Bounded{std::string(10, '\0'), true}, ""},
      // Standard error is drained whole while only its start is kept: git never blocks on it.
      {"loud but fine", alias("head -c 200000 /dev/zero >&2; printf ok"), 100, git::Bounded{"ok", false}, ""},
      {"loud failure", alias("printf '%0200000d' 0 | tr 0 e >&2; exit 1"), 100, std::nullopt,
       noise.substr(0, 64 * 1024)},
  };
  for (const auto& c : cases) {
    auto got = run(git::read_limited(repo, c.args, c.limit));
    if (c.answer) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->bytes, c.answer->bytes) << c.name;
      EXPECT_EQ(got->truncated, c.answer->truncated) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), GitError::failed(c.error)) << c.name;
    }
  }

  // The environment of a plain read: lazy fetching is left as it is.
  auto env = run(git::read_limited(repo, alias("env"), 1 << 20));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->bytes.find("GIT_NO_LAZY_FETCH"), std::string::npos);
  EXPECT_NE(env->bytes.find("GIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
}

TEST_F(RunnerTest, LimitedReadKillsAGitThatGoesOn) {
  const auto started = std::chrono::steady_clock::now();
  auto cut = run(git::read_limited(repo, alias("head -c 100000 /dev/zero; exec sleep 30"), 1000));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes.size(), 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(eventually([] { return git::READS.available() == git::max_reads; }));
}

TEST_F(RunnerTest, WriteTextJoinsBothOutputs) {
  struct Case {
    std::string script;
    std::optional<std::string> ok;
    std::optional<std::string> failed;
  };
  const Case cases[] = {
      {"echo 'Counting objects: 100%' >&2", "Counting objects: 100%", std::nullopt},
      {"true", "", std::nullopt},
      {"echo ' out '", "out", std::nullopt},
      {"echo out; echo err >&2", "out\nerr", std::nullopt},
      {"echo out; echo err >&2; exit 2", std::nullopt, "out\nerr"},
      {"echo only-err >&2; exit 2", std::nullopt, "only-err"},
      {"exit 4", std::nullopt, "git exited with status exit status: 4"},
  };
  for (const auto& c : cases) {
    auto result = run(git::write(repo, alias(c.script)));
    if (c.ok) {
      ASSERT_TRUE(result) << c.script << ": " << result.error().message();
      EXPECT_EQ(*result, *c.ok) << c.script;
    } else {
      ASSERT_FALSE(result) << c.script;
      EXPECT_EQ(result.error(), GitError::failed(*c.failed)) << c.script;
    }
  }
}

TEST_F(RunnerTest, WriteFeedsInputWhileReadingOutput) {
  // More than a pipe holds in both directions at once: feeding and collecting must overlap.
  std::string big;
  for (int i = 0; big.size() < (1 << 20); ++i) big += "line " + std::to_string(i) + "\n";
  auto echoed = run([&]() -> asio::awaitable<git::Result<std::string>> {
    auto guard = co_await git::write_lock(repo);
    co_return co_await git::write_locked(repo, alias("cat; cat >&2 </dev/null"), big);
  }());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, git::trimmed_text(big));

  auto hashed = run([&]() -> asio::awaitable<git::Result<std::string>> {
    auto guard = co_await git::write_lock(repo);
    co_return co_await git::write_locked(repo, {"hash-object", "-w", "--stdin"}, std::string("content\n"));
  }());
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, git_test::trim(git_test::git(repo, {"hash-object", "--stdin"}, "content\n")));

  // Git that succeeds without taking its input: the caller's input was not used.
  auto unread = run([&]() -> asio::awaitable<git::Result<std::string>> {
    auto guard = co_await git::write_lock(repo);
    co_return co_await git::write_locked(repo, alias("exec 0<&-; sleep 0.2"), big);
  }());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind(), GitError::Kind::Io);
}

TEST_F(RunnerTest, FolderHelpers) {
  git_test::git(repo, {"worktree", "add", "-q", (tmp / "linked").string(), "-b", "side"});
  const auto linked = tmp / "linked";

  EXPECT_EQ(run(git::common_dir(linked)).value(), (repo / ".git").string());
  EXPECT_EQ(run(git::common_dir(repo)).value(), (repo / ".git").string());
  EXPECT_EQ(run(git::git_dir(linked)).value(), (repo / ".git/worktrees/linked").string());

  write_file(repo / "dir/file.txt", "x");
  EXPECT_EQ(run(git::toplevel(repo / "dir/file.txt")).value(), repo.string());
  EXPECT_EQ(run(git::toplevel(repo / "dir/not yet.txt")).value(), repo.string());
  EXPECT_EQ(run(git::toplevel(repo / "dir")).value(), repo.string());
  EXPECT_EQ(run(git::toplevel(linked)).value(), linked.string());
  // A path cut short at a NUL byte would name another folder: the repository itself, here.
  const auto cut = run(git::toplevel(fs::path(repo.string() + std::string("\0x", 2))));
  ASSERT_FALSE(cut) << cut.value();
  EXPECT_EQ(cut.error().message(), "Invalid argument");
  // An empty path is no folder: not taken for a missing git.
  const auto empty = run(git::toplevel(fs::path()));
  ASSERT_FALSE(empty) << empty.value();
  EXPECT_EQ(empty.error().message(), "Invalid argument");

  // The main working tree: the folder of a common ".git" folder, else the folder asked about.
  git_test::git(tmp.path(), {"init", "-q", "--bare", (tmp / "bare.git").string()});
  git_test::git(repo, {"push", "-q", (tmp / "bare.git").string(), "HEAD:refs/heads/main"});
  git_test::git(tmp / "bare.git", {"worktree", "add", "-q", (tmp / "of-bare").string(), "main"});
  const std::pair<fs::path, fs::path> mains[] = {
      {repo, repo},
      {repo / "dir", repo},
      {linked, repo},
      {tmp / "of-bare", tmp / "of-bare"},
  };
  for (const auto& [asked, main] : mains) EXPECT_EQ(run(git::main_worktree(asked)).value(), main) << asked;
  EXPECT_FALSE(run(git::main_worktree(tmp / "nowhere")));
}

TEST_F(RunnerTest, SeventeenthReadWaitsForAFreeSlot) {
  // Each read is a git whose alias marks that it started and waits for its own release file.
  const auto marks = tmp / "marks";
  fs::create_directory(marks);
  const std::string script = "touch " + marks.string() + "/started.$$; while [ ! -e " + marks.string() +
                             "/go.$$ ] && [ ! -e " + marks.string() + "/all ]; do sleep 0.02; done";
  std::atomic<int> finished{0};
  for (int i = 0; i < 17; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&, script]() -> asio::awaitable<void> {
          auto out = co_await git::read(repo, alias(script));
          EXPECT_TRUE(out) << out.error().message();
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(eventually([&] { return files_starting(marks, "started.") == 16; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(files_starting(marks, "started."), 16u);  // the seventeenth waits
  EXPECT_EQ(git::READS.available(), 0u);

  // Releasing one lets exactly the seventeenth in.
  const std::string first = fs::directory_iterator(marks)->path().filename().string();
  write_file(marks / ("go." + first.substr(std::string("started.").size())), "");
  EXPECT_TRUE(eventually([&] { return files_starting(marks, "started.") == 17; }));
  EXPECT_EQ(finished.load(), 1);

  write_file(marks / "all", "");
  EXPECT_TRUE(eventually([&] { return finished.load() == 17; }));
  EXPECT_TRUE(eventually([] { return git::READS.available() == git::max_reads; }));
}

TEST_F(RunnerTest, AnAbandonedReadKeepsItsSlotUntilGitEnds) {
  const auto go = tmp / "go";
  const auto done = tmp / "done";
  const std::string script = "while [ ! -e " + go.string() + " ]; do sleep 0.02; done; touch " + done.string();
  auto finished = run(runtime::timeout(git::read(repo, alias(script)), 300ms));
  EXPECT_FALSE(finished);  // gave up

  // Git goes on (it is not killed) and still counts against the bound.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(git::READS.available(), git::max_reads - 1);
  write_file(go, "");
  EXPECT_TRUE(eventually([&] { return fs::exists(done); }));
  EXPECT_TRUE(eventually([] { return git::READS.available() == git::max_reads; }));
}

TEST_F(RunnerTest, AnAbandonedWriteStopsGentlySoGitRemovesItsLocks) {
  // "commit -a" holds index.lock while its pre-commit hook runs; the hook waits until told.
  const auto go = tmp / "go";
  const auto hook = repo / ".git/hooks/pre-commit";
  write_file(hook, "#!/bin/sh\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n");
  fs::permissions(hook, fs::perms::owner_all);
  write_file(repo / "README.md", "changed\n");

  git::set_runner_timings({.write_stop_grace = 5s});
  const auto started = std::chrono::steady_clock::now();
  auto result = run(runtime::timeout(git::write(repo, {"commit", "-q", "-a", "-m", "never"}), 500ms));
  EXPECT_FALSE(result);
  // Git got SIGTERM and cleaned up before the abandoning side went on; nothing waited for the grace.
  EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  write_file(go, "");  // let the orphaned hook end

  // The locks were released with it: the next write runs.
  auto next = run(git::write(repo, {"commit", "-q", "-a", "-m", "after"}));
  EXPECT_TRUE(next) << next.error().message();
  git::set_runner_timings({});
}

TEST_F(RunnerTest, AWriteThatIgnoresSigtermIsKilledAfterTheGrace) {
  // Git itself always honours SIGTERM; a command that does not stands in for a git stuck in the
  // kernel, through the same write runner.
  const auto pid_file = tmp / "pid";
  os::Command stubborn("sh");
  stubborn.args({"-c", "trap '' TERM; echo $$ > '" + pid_file.string() + "'; while :; do sleep 0.05; done"});
  stubborn.std_out(os::Stdio::Piped).std_err(os::Stdio::Piped);
  git::set_runner_timings({.write_stop_grace = 300ms});
  const auto started = std::chrono::steady_clock::now();
  auto result = run(runtime::timeout(git::run_write(std::move(stubborn)), 300ms));
  const auto took = std::chrono::steady_clock::now() - started;
  git::set_runner_timings({});

  EXPECT_FALSE(result);
  EXPECT_GE(took, 550ms);  // the grace was given
  EXPECT_LT(took, 5s);
  const pid_t pid = std::stoi(git_test::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped before the caller went on
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(RunnerTest, NoLazyFetchOnlyWhereGitKnowsIt) {
  const bool supported = run(git::supports_no_lazy_fetch());
  const std::string version = git_test::git(repo, {"version"});
  EXPECT_EQ(supported, git::version_supports_no_lazy_fetch(version));
  const auto args = run(git::no_lazy_fetch_args());
  EXPECT_EQ(args.empty(), !supported);
  // Whatever the answer, the option list it gives is accepted by this git.
  git::Args listing = args;
  listing.insert(listing.end(), {"ls-tree", "-r", "HEAD"});
  EXPECT_TRUE(run(git::read(repo, listing)));
}

}  // namespace

}  // namespace git_runner_test
