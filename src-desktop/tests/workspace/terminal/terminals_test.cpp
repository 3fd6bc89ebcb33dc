/*
 * Exercises Terminals, a per-path registry of terminal sessions, through real /bin/sh and bash
 * children on pseudo-terminals. The fixture gives each test a temporary folder with a repo folder
 * inside it, HOME and SHELL pointed there, and a fresh registry. Sessions are started, fed input,
 * resized, stopped and closed, then observed through listings, reads followed along next offsets
 * by terminal_test::Reader, and /proc. Several tests read the shared next_id counter to prove
 * whether a start consumed a sequence number.
 */
#include "workspace/terminal/terminals.hpp"

#include <dirent.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "workspace/terminal/terminal_support.hpp"
#include "workspace/terminal/worker.hpp"

namespace workspace::terminal {
namespace workspace_terminal_terminals_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using terminal_test::eventually;
using terminal_test::process_gone;
using terminal_test::Reader;
using terminal_test::sh;
using testing::HasSubstr;

using Info = model::TerminalInfo;

// Ids look like "<ms>-<n>"; for "12-5" this returns 5.
std::uint64_t sequence_of(const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); }

// Gives 0 for a missing file, so polls can start before the child has created it.
std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Members are built in declaration order, so repo_ can use dir_. terminals_ comes last, so it is
// destroyed first, ending its sessions while HOME and SHELL still point at the temporary folder.
class TerminalsTest : public ::testing::Test {
 protected:
  TerminalsTest() { fs::create_directories(repo_); }

  // Starts `/bin/sh -c script` at 80x24 in repo_ or in *path. A failed start is recorded as a test
  // failure and yields an empty Info, so the caller's later checks fail rather than crash.
  Info start_sh(const std::string& script, ExitCallback on_exit = nullptr, const fs::path* path = nullptr) {
    auto started = terminals_.start_command(path ? *path : repo_, "/bin/sh", sh(script), 80, 24, std::move(on_exit));
    EXPECT_TRUE(started.has_value()) << started.error();
    return started.value_or(Info{});
  }

  // False both when listing fails and when the id is not registered, so eventually() simply keeps
  // polling.
  bool exited(const fs::path& path, const std::string& id) {
    auto listed = terminals_.list(path);
    if (!listed) return false;
    auto it = std::find_if(listed->begin(), listed->end(), [&](const Info& i) { return i.id == id; });
    return it != listed->end() && it->exited;
  }

  // Looks the id up in repo_'s listing; a missing id is a test failure and gives a default Info.
  Info listed(const std::string& id) {
    auto all = terminals_.list(repo_);
    EXPECT_TRUE(all.has_value());
    for (const Info& info : all.value_or(std::vector<Info>{}))
      if (info.id == id) return info;
    ADD_FAILURE() << "not listed: " << id;
    return {};
  }

  os_test::TempDir dir_;
  fs::path repo_ = dir_ / "repo";
  terminal_test::ShellEnvironment environment_{dir_.path()};
  Terminals terminals_;
};

// ---- Starting -----------------------------------------------------------------------------------

TEST_F(TerminalsTest, SizesOutsideTheLimitsAreRefusedWithoutTakingANumber) {
  struct Case {
    std::uint16_t cols;
    std::uint16_t rows;
    bool accepted;
  };
  // The accepted bounds are 2-500 columns and 2-300 rows. Each refused case sits one step outside
  // a bound, and 0x0 breaks both.
  const Case cases[] = {{80, 1, false}, {80, 301, false}, {1, 24, false}, {501, 24, false}, {0, 0, false},
                        {80, 2, true},  {80, 300, true},  {2, 24, true},  {500, 24, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    // A refused start must leave next_id unchanged, while an accepted one takes exactly this value
    // as its sequence.
    const std::uint64_t before = next_id.load();
    auto started = terminals_.start_command(repo_, "/bin/sh", sh("exit 0"), c.cols, c.rows, nullptr);
    EXPECT_EQ(started.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(started.error(), invalid_size_text);
      EXPECT_EQ(next_id.load(), before);
    } else {
      EXPECT_EQ(sequence_of(started->id), before);
    }
  }
}

TEST_F(TerminalsTest, IdsCountUpAcrossPathsAndFailedSpawns) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  const Info first = start_sh("exit 0");
  // A spawn that fails after the size check still consumes a sequence number, so if the first
  // start got n, the next one gets n + 2.
  auto failed = terminals_.start_command(repo_, "/nonexistent/shell", {"/nonexistent/shell", {}, {}}, 80, 24, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Could not start the shell.");
  const Info second = start_sh("exit 0", nullptr, &other);
  EXPECT_EQ(sequence_of(second.id), sequence_of(first.id) + 2) << "the failed spawn took a number";

  // The id's first part is a millisecond time no later than started_at, and started_at falls
  // within the last minute.
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9]+-[0-9]+")));
  const std::uint64_t id_ms = std::stoull(first.id.substr(0, first.id.find('-')));
  EXPECT_LE(id_ms, first.started_at);
  EXPECT_LE(first.started_at, now_ms);
  EXPECT_GT(first.started_at + 60'000, now_ms);
  EXPECT_EQ(first.path, repo_.string());
  // shell holds only the file name of the program that was run, not its full path.
  EXPECT_EQ(first.shell, "sh");
  EXPECT_FALSE(first.exited);
  EXPECT_EQ(first.exit_code, std::nullopt);
  ASSERT_TRUE(first.pid.has_value());
}

TEST_F(TerminalsTest, TheShellComesFromSHELLThenThePasswdEntry) {
  // What the passwd entry gives this user (the test machine's own), "/bin/sh" when unusable.
  std::string passwd_shell = "/bin/sh";
  // Mirrors choose_shell's rule for the passwd entry: an absolute path to a regular file, else
  // /bin/sh.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_shell != nullptr &&
                                                     entry->pw_shell[0] == '/' && fs::is_regular_file(entry->pw_shell))
    passwd_shell = entry->pw_shell;
  struct Case {
    std::optional<std::string> shell;
    std::string runs;  // the program the session's child runs
  };
  const Case cases[] = {
      {"/bin/sh", "/bin/sh"},           {"/bin/bash", "/bin/bash"},       {std::nullopt, passwd_shell},
      {"sh", passwd_shell},             {"/tmp", passwd_shell},           {"/bin/\xff" "sh", passwd_shell},
      {"/nonexistent/zsh", passwd_shell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    // nullopt unsets SHELL for this case, overriding the fixture's /bin/bash.
    test_support::ScopedEnv shell("SHELL", c.shell);
    auto started = terminals_.start(repo_, 80, 24);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->shell, fs::path(c.runs).filename().string());
    // The child really is that shell, started as a login shell.
    std::error_code ec;
    // Both sides are resolved, because the kernel's exe link names the real file while c.runs may
    // pass through symbolic links.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*started->pid) + "/exe", ec), fs::canonical(c.runs));
    EXPECT_TRUE(terminals_.close_terminal(repo_, started->id).has_value());
  }
}

TEST_F(TerminalsTest, TheChildGetsItsTerminalEnvironmentAndFolder) {
  // GIT variables inherited from this process must not reach the child, or git commands there
  // would act on another work tree.
  test_support::ScopedEnv leaked_work_tree("GIT_WORK_TREE", "/somewhere/else");
  test_support::ScopedEnv leaked_index("GIT_INDEX_FILE", "/somewhere/index");
  TerminalRun run{
      .title = "Run app",
      .script = "printf 'env:%s|%s|%s|%s|%s|%s|%s|%s\\n' \"$TERM\" \"$COLORTERM\" \"${GIT_DIR-unset}\" "
                "\"${GIT_WORK_TREE-unset}\" \"${GIT_INDEX_FILE-unset}\" \"$FOO\" \"$TORVA_TERMINAL_ID\" "
                "\"$TORVA_WORKTREE\"; printf 'pwd:%s\\n' \"$(pwd -P)\"",
      .environment = {{"TERM", "dumb"}, {"GIT_DIR", "/x/.git"}, {"FOO", "bar"}, {"FOO", "baz"}},
  };
  // The run's environment entries are applied, but TERM is still forced to xterm-256color and
  // GIT_DIR is dropped like the inherited GIT variables. Of the two FOO entries, the later one,
  // baz, wins.
  auto started = terminals_.start_run(repo_, std::move(run), 80, 24);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->shell, "Run app");
  Reader reader(terminals_, repo_, started->id);
  ASSERT_TRUE(reader.to_end()) << reader.seen();
  // The pty turns each \n into \r\n, so the lines are matched with \r\n.
  EXPECT_THAT(reader.seen(), HasSubstr("env:xterm-256color|truecolor|unset|unset|unset|baz|" + started->id + "|" +
                                       repo_.string() + "\r\n"));
  EXPECT_THAT(reader.seen(), HasSubstr("pwd:" + repo_.string() + "\r\n"));
}

// ---- Ending by itself, exit codes ---------------------------------------------------------------

TEST_F(TerminalsTest, ExitCodesReachTheOutputAndTheCallbackOnTheTerminalThread) {
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  // A shell ended by a signal reports 128 plus the signal number.
  const Case cases[] = {
      {"echo last words; exit 3", 3},
      {"exit 0", 0},
      {"exec /bin/true", 0},  // a shell that is gone at once
      {"echo last words; kill -USR1 $$", 128 + SIGUSR1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    struct Called {
      std::mutex mutex;
      std::vector<std::optional<std::uint32_t>> codes;
      std::string thread;
    };
    auto called = std::make_shared<Called>();
    // Records every code and the name of the thread that delivered it, under a mutex, because the
    // callback runs on the session's own thread.
    const Info info = start_sh(c.script, [called](std::optional<std::uint32_t> code) {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(called->mutex);
      called->codes.push_back(code);
      called->thread = name;
    });
    Reader reader(terminals_, repo_, info.id);
    ASSERT_TRUE(reader.to_end());
    EXPECT_EQ(reader.last()->terminal.exit_code, std::optional(c.code));
    EXPECT_FALSE(reader.last()->io_error) << "EIO after the end is not an I/O error";
    if (c.script.starts_with("echo")) {
      EXPECT_EQ(reader.seen(), "last words\r\n");
    }
    const Info now = listed(info.id);
    EXPECT_TRUE(now.exited);
    EXPECT_EQ(now.exit_code, std::optional(c.code));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(called->mutex);
      return !called->codes.empty();
    }));
    // Gives a second, wrong call time to arrive before the count is checked.
    std::this_thread::sleep_for(30ms);
    std::lock_guard lock(called->mutex);
    EXPECT_EQ(called->codes, std::vector<std::optional<std::uint32_t>>{c.code}) << "called once, with the code";
    EXPECT_EQ(called->thread, "torva-terminal");
  }
}

TEST_F(TerminalsTest, InputAfterTheExitAndAfterTheClose) {
  const Info info = start_sh("exit 3");
  ASSERT_TRUE(eventually([&] { return exited(repo_, info.id); }));
  // The thread has ended and dropped its end of the channel; the session is still registered.
  ASSERT_TRUE(eventually([&] { return terminals_.input(repo_, info.id, "x") != std::expected<void, std::string>(); },
                         5s));
  // Once the session's thread has dropped its channel, input and resize answer busy_text while the
  // session stays registered. After close_terminal, the same calls answer closed_text.
  EXPECT_EQ(terminals_.input(repo_, info.id, "echo hi\n"), std::unexpected(std::string(busy_text)));
  EXPECT_EQ(terminals_.resize(repo_, info.id, 100, 30), std::unexpected(std::string(busy_text)));
  EXPECT_TRUE(terminals_.has_live_worktree(repo_) == false);

  // An ended session closes without waiting for the close budget.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(terminals_.close_terminal(repo_, info.id).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(terminals_.input(repo_, info.id, "echo hi\n"), std::unexpected(std::string(closed_text)));
  EXPECT_EQ(terminals_.resize(repo_, info.id, 100, 30), std::unexpected(std::string(closed_text)));
  EXPECT_EQ(terminals_.stop(repo_, info.id), std::unexpected(std::string(closed_text)));
  // A closed id reads as success with no output, not as an error.
  EXPECT_EQ(terminals_.read(repo_, info.id, 0).value(), std::nullopt);
  EXPECT_EQ(terminals_.list(repo_), std::vector<Info>{});
}

// ---- Output -------------------------------------------------------------------------------------

TEST_F(TerminalsTest, SeqIsReadBackWholeAndInOrderWhileItRuns) {
  // seq 1 10000 writes 58,894 bytes (9×3 + 90×4 + 900×5 + 9000×6 + 7). That is fewer than
  // output_limit holds, so nothing can be dropped even if the reader lags, though it still takes
  // several reads of read_limit.
  const Info info = start_sh("seq 1 10000");
  Reader reader(terminals_, repo_, info.id);
  ASSERT_TRUE(reader.to_end());
  std::string expected;
  for (int i = 1; i <= 10000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(reader.truncated(), 0);
  EXPECT_TRUE(reader.seen() == expected) << "read " << reader.seen().size() << " bytes, expected " << expected.size();
  EXPECT_EQ(reader.last()->next_offset, expected.size());
}

TEST_F(TerminalsTest, ThreeHundredThousandBytesKeepTheNewestAndCountAll) {
  const Info info = start_sh("head -c 300000 /dev/zero | tr '\\0' x; printf END");
  ASSERT_TRUE(eventually([&] { return exited(repo_, info.id); }));
  // 300,000 x's plus END. The oldest byte held is at 300,003 - 262,144 = 37,859, so the read from
  // 0 is truncated and ends at 37,859 + 32,768 = 70,627, all x's.
  const std::uint64_t total = 300'000 + 3;
  auto first = terminals_.read(repo_, info.id, 0);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->truncated);
  EXPECT_EQ((*first)->next_offset, total - output_limit + read_limit);
  EXPECT_EQ(os::base64_decode_text((*first)->bytes), std::string(read_limit, 'x'));

  // A read past the total is also truncated, but it returns nothing and points back at the total.
  auto beyond = terminals_.read(repo_, info.id, total + 5);
  ASSERT_TRUE(beyond.has_value() && beyond->has_value());
  EXPECT_TRUE((*beyond)->truncated);
  EXPECT_EQ((*beyond)->next_offset, total);
  EXPECT_EQ((*beyond)->bytes, "");

  // The last ten bytes are seven x's followed by END, and the same read reports the exit.
  auto tail = terminals_.read(repo_, info.id, total - 10);
  ASSERT_TRUE(tail.has_value() && tail->has_value());
  EXPECT_FALSE((*tail)->truncated);
  EXPECT_EQ(os::base64_decode_text((*tail)->bytes), std::string("xxxxxxxEND"));
  EXPECT_TRUE((*tail)->terminal.exited);
  EXPECT_EQ((*tail)->terminal.exit_code, std::optional<std::uint32_t>(0));
}

// ---- Input and resize ---------------------------------------------------------------------------

TEST_F(TerminalsTest, AnInteractiveShellTakesInputAndResizes) {
  // No program is named, so SHELL=/bin/bash from the fixture picks bash.
  auto started = terminals_.start(repo_, 80, 24);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->shell, "bash");
  Reader reader(terminals_, repo_, started->id);
  ASSERT_TRUE(terminals_.input(repo_, started->id, "stty size; echo \"cwd=$PWD\"\n").has_value());
  // stty size prints rows, then columns, hence "24 80" for an 80x24 start.
  EXPECT_TRUE(reader.until("24 80\r\n")) << reader.seen();
  EXPECT_TRUE(reader.until("cwd=" + repo_.string() + "\r\n")) << reader.seen();
  ASSERT_TRUE(terminals_.resize(repo_, started->id, 100, 30).has_value());
  ASSERT_TRUE(terminals_.input(repo_, started->id, "stty size\n").has_value());
  EXPECT_TRUE(reader.until("30 100\r\n")) << reader.seen();

  struct Case {
    std::uint16_t cols;
    std::uint16_t rows;
  };
  // Each case puts one dimension outside its bound, and all are refused with invalid_size_text.
  for (const Case c : {Case{1, 30}, Case{100, 301}, Case{501, 2}})
    EXPECT_EQ(terminals_.resize(repo_, started->id, c.cols, c.rows), std::unexpected(std::string(invalid_size_text)));
  // 0-0 is never issued, so it reads as a closed session.
  EXPECT_EQ(terminals_.resize(repo_, "0-0", 100, 30), std::unexpected(std::string(closed_text)));

  // exit 7 ends the interactive shell and must show as code 7 in the final read.
  ASSERT_TRUE(terminals_.input(repo_, started->id, "exit 7\n").has_value());
  ASSERT_TRUE(reader.to_end());
  EXPECT_EQ(reader.last()->terminal.exit_code, std::optional<std::uint32_t>(7));
}

TEST_F(TerminalsTest, InputLargerThanSixteenKibibytesIsRefusedBeforeTheLookUp) {
  // Raw, so that the kernel keeps a line longer than 4 KiB whole; input waits until it is.
  const Info info = start_sh("stty raw -echo; echo ready; exec cat > " + (dir_ / "typed").string());
  ASSERT_TRUE(Reader(terminals_, repo_, info.id).until("ready"));
  // max_input_bytes is accepted and one byte more is refused. For the unknown id 0-0, the size
  // refusal wins over closed_text.
  const std::string exactly(max_input_bytes, 'a');
  EXPECT_TRUE(terminals_.input(repo_, info.id, exactly).has_value());
  EXPECT_EQ(terminals_.input(repo_, info.id, exactly + "b"), std::unexpected(std::string(input_too_large_text)));
  EXPECT_EQ(terminals_.input(repo_, "0-0", exactly + "b"), std::unexpected(std::string(input_too_large_text)));
  EXPECT_EQ(terminals_.input(repo_, "0-0", "b"), std::unexpected(std::string(closed_text)));
  // The file ends at exactly max_input_bytes, so the refused message wrote none of its bytes.
  EXPECT_TRUE(eventually([&] { return size_of(dir_ / "typed") == max_input_bytes; }));
}

TEST_F(TerminalsTest, AFullInputQueueRefusesAMessageAndKeepsWhatItQueued) {
  // The child takes no input until told: the kernel's buffer fills, then the session's own queue.
  const fs::path go = dir_ / "go";
  const fs::path typed = dir_ / "typed";
  const Info info = start_sh("stty raw -echo; echo ready; while [ ! -e " + go.string() +
                             " ]; do sleep 0.05; done; exec cat > " + typed.string());
  ASSERT_TRUE(Reader(terminals_, repo_, info.id).until("ready"));
  std::string accepted;
  bool refused = false;
  for (int i = 0; i < 40 && !refused; ++i) {
    // Each message is a single letter, cycling through A-Z, so the order in which bytes reach the
    // file can be checked.
    const std::string message(max_input_bytes, static_cast<char>('A' + i % 26));
    auto sent = terminals_.input(repo_, info.id, message);
    if (sent) {
      accepted += message;
      std::this_thread::sleep_for(20ms);  // the thread writes what the kernel takes before the next one
      continue;
    }
    EXPECT_EQ(sent.error(), "The terminal input queue is full.");
    refused = true;
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  // The kernel's buffer absorbs part of the messages first, so the accepted bytes reach at least
  // pending_input_limit.
  EXPECT_GE(accepted.size(), pending_input_limit) << "the session's own queue holds 64 KiB";
  // A small message fits again only once the queue drains; what was queued reaches the child whole.
  std::ofstream(go) << "";
  // Creating go releases the loop, and cat then copies everything that was queued. The file must
  // equal the accepted messages in order, with nothing from the refused one.
  ASSERT_TRUE(eventually([&] { return size_of(typed) == accepted.size(); }))
      << size_of(typed) << " of " << accepted.size();
  EXPECT_TRUE(os_test::read_text(typed) == accepted);
}

// ---- Stopping and closing -----------------------------------------------------------------------

// The processes whose session is `session`, by their command line.
std::vector<std::pair<pid_t, std::string>> session_members(pid_t session) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only numeric entries of /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields are found after the last ')', because the command name in parentheses may itself
    // hold spaces or ')'. They are the state, parent, process group and session.
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = 0, sid = 0;
    rest >> state >> ppid >> group >> sid;
    // Zombies are skipped: they have ended but are not yet reaped.
    if (sid != session || state == "Z") continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // cmdline separates arguments with NUL; turning these into spaces makes it comparable to a
    // typed command such as "sleep 1000".
    std::replace(args.begin(), args.end(), '\0', ' ');
    found.emplace_back(std::stoi(name), args);
  }
  return found;
}

// Returns the first member whose command line starts with `command`, or 0 when none does.
pid_t member_running(pid_t session, const std::string& command) {
  for (const auto& [pid, args] : session_members(session))
    if (args.starts_with(command)) return pid;
  return 0;
}

TEST_F(TerminalsTest, StoppingAShellEndsItsJobsButNotWhatIgnoresHangUps) {
  auto started = terminals_.start(repo_, 80, 24);
  ASSERT_TRUE(started.has_value()) << started.error();
  // The shell's pid is passed as the session id below, so the child is expected to lead its own
  // session.
  const pid_t shell = static_cast<pid_t>(*started->pid);
  Reader reader(terminals_, repo_, started->id);
  // A background job in its own group, one that ignores SIGHUP, and a foreground job in its own
  // group of the session.
  ASSERT_TRUE(terminals_.input(repo_, started->id, "set -m; sleep 1000 & nohup sleep 1001 >/dev/null 2>&1 &\n")
                  .has_value());
  ASSERT_TRUE(terminals_.input(repo_, started->id, "sleep 1002\n").has_value());
  pid_t background = 0, nohup = 0, foreground = 0;
  ASSERT_TRUE(eventually([&] {
    background = member_running(shell, "sleep 1000");
    nohup = member_running(shell, "sleep 1001");
    foreground = member_running(shell, "sleep 1002");
    return background != 0 && nohup != 0 && foreground != 0;
  })) << reader.seen();
  // With set -m, each job runs in its own process group, so killing only the shell's group would
  // not reach them.
  EXPECT_NE(::getpgid(background), shell);
  EXPECT_NE(::getpgid(foreground), shell);

  // The exit code shows that stop killed the shell with SIGKILL; its jobs are then checked one by
  // one.
  ASSERT_TRUE(terminals_.stop(repo_, started->id).has_value());
  ASSERT_TRUE(reader.to_end());
  // A killed shell: 128 + SIGKILL.
  EXPECT_EQ(reader.last()->terminal.exit_code, std::optional<std::uint32_t>(128 + SIGKILL));
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(eventually([&] { return process_gone(foreground); })) << "the foreground job's group is killed";
  EXPECT_TRUE(eventually([&] { return process_gone(background); })) << "the background job is hung up";
  // A pause long enough for a late hang-up to have ended the nohup sleep.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_gone(nohup)) << "a job that ignores SIGHUP lives on";
  ::kill(nohup, SIGKILL);
  // Stopped, it stays registered and listed as ended until closed.
  EXPECT_TRUE(listed(started->id).exited);
  EXPECT_FALSE(terminals_.has_live_worktree(repo_));
}

TEST_F(TerminalsTest, HasLiveWorktreeComparesThePathExactly) {
  // exec makes sleep the session's child itself, so the session stays live until it is stopped.
  const Info info = start_sh("exec sleep 1000");
  EXPECT_TRUE(terminals_.has_live_worktree(repo_));
  // A trailing slash or the parent folder does not match, because paths are compared as given, not
  // normalized.
  EXPECT_FALSE(terminals_.has_live_worktree(repo_.string() + "/"));
  EXPECT_FALSE(terminals_.has_live_worktree(dir_.path()));
  ASSERT_TRUE(terminals_.stop(repo_, info.id).has_value());
  EXPECT_TRUE(eventually([&] { return !terminals_.has_live_worktree(repo_); }));
}

TEST_F(TerminalsTest, CloseOfAPathEndsItsSessionsOnly) {
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  const Info a = start_sh("exec sleep 1000");
  const Info b = start_sh("exec sleep 1000");
  const Info kept = start_sh("exec sleep 1000", nullptr, &other);
  // close waits for the sessions to end: the processes are checked as gone right after it, without
  // polling.
  terminals_.close(repo_);
  EXPECT_EQ(terminals_.list(repo_), std::vector<Info>{});
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*a.pid)));
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*b.pid)));
  EXPECT_TRUE(terminals_.has_live_worktree(other));
  EXPECT_FALSE(process_gone(static_cast<pid_t>(*kept.pid)));
  terminals_.close(dir_ / "never-opened");  // nothing to do

  // close_all ends the remaining sessions of every path.
  terminals_.close_all();
  EXPECT_EQ(terminals_.list(other), std::vector<Info>{});
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*kept.pid)));
}

TEST_F(TerminalsTest, CloseTerminalOfUnknownIdsSucceedsAndStopFails) {
  // Closing an unknown id succeeds both on an empty registry and beside a live session, which
  // stays listed.
  EXPECT_TRUE(terminals_.close_terminal(repo_, "1-1").has_value());
  const Info info = start_sh("exec sleep 1000");
  EXPECT_TRUE(terminals_.close_terminal(repo_, "1-1").has_value());
  EXPECT_EQ(terminals_.stop(repo_, "1-1"), std::unexpected(std::string(closed_text)));
  EXPECT_EQ(terminals_.read(repo_, "1-1", 0).value(), std::nullopt);
  EXPECT_EQ(terminals_.list(dir_ / "nothing"), std::vector<Info>{});
  EXPECT_EQ(listed(info.id).id, info.id);
}

TEST_F(TerminalsTest, SixteenSessionsAtMostUntilOneHasEnded) {
  std::vector<fs::path> paths;
  for (int p = 0; p < 3; ++p) {
    paths.push_back(dir_ / ("repo" + std::to_string(p)));
    fs::create_directories(paths.back());
  }
  std::vector<Info> started;
  // Sessions spread over three paths share one limit, max_sessions; started[1] lands on paths[1],
  // since 1 % 3 = 1.
  for (std::size_t i = 0; i < max_sessions; ++i) started.push_back(start_sh("exec sleep 1000", nullptr, &paths[i % 3]));
  const std::uint64_t before = next_id.load();
  auto refused = terminals_.start_command(paths[0], "/bin/sh", sh("exit 0"), 80, 24, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Close a terminal before opening another (limit: 16).");
  EXPECT_EQ(next_id.load(), before);

  // One ends; the next start drops it and fits.
  ASSERT_TRUE(terminals_.stop(paths[1], started[1].id).has_value());
  ASSERT_TRUE(eventually([&] { return exited(paths[1], started[1].id); }));
  // The ended session still counts while it is registered. This start removes it, so the total
  // stays at max_sessions and its id is no longer listed.
  const Info fits = start_sh("exec sleep 1000", nullptr, &paths[2]);
  EXPECT_FALSE(fits.id.empty());
  std::size_t registered = 0;
  for (const auto& path : paths) registered += terminals_.list(path)->size();
  EXPECT_EQ(registered, max_sessions);
  auto second_path = terminals_.list(paths[1]);
  EXPECT_TRUE(std::none_of(second_path->begin(), second_path->end(),
                           [&](const Info& i) { return i.id == started[1].id; }));
}

TEST(TerminalsList, SessionsOfTheSameMillisecondKeepTheirStartOrder) {
  os_test::TempDir dir;
  base::ManualClock clock;
  // The ManualClock keeps every start at the same millisecond, so started_at cannot order the
  // listing and the start order must.
  Terminals terminals(TerminalsOptions{.clock = clock});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto started =
        terminals.start_command(dir.path(), "/bin/sh", terminal_test::sh("exec sleep 1000"), 80, 24, nullptr);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->started_at, 1'704'067'200'000U);
    EXPECT_TRUE(started->id.starts_with("1704067200000-"));
    ids.push_back(started->id);
  }
  auto listed = terminals.list(dir.path());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> order;
  for (const auto& info : *listed) order.push_back(info.id);
  EXPECT_EQ(order, ids);
}

TEST(TerminalsClose, ASessionThatOutlivesTheBudgetStaysUntilItHasEnded) {
  os_test::TempDir dir;
  // A zero close budget makes close_terminal give up before the killed child has ended.
  Terminals terminals(TerminalsOptions{.timings = {.close_wait = 0ms}});
  auto started = terminals.start_command(dir.path(), "/bin/sh", terminal_test::sh("exec sleep 1000"), 80, 24, nullptr);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(terminals.close_terminal(dir.path(), started->id), std::unexpected(std::string(still_closing_text)));
  // Still registered, stopping; a later close removes it.
  ASSERT_TRUE(terminal_test::eventually([&] { return terminals.close_terminal(dir.path(), started->id).has_value(); }));
  EXPECT_EQ(terminals.list(dir.path()), std::vector<model::TerminalInfo>{});
  // Removal came only after the child was gone.
  EXPECT_TRUE(process_gone(static_cast<pid_t>(*started->pid)));
}

TEST(TerminalsClose, ThreadsFinishTheirTearDownAfterTheRegistryIsGone) {
  os_test::TempDir dir;
  // The promise is shared so that the callback, held by the session's thread, outlives this scope.
  auto ended = std::make_shared<std::promise<std::optional<std::uint32_t>>>();
  pid_t shell = 0;
  {
    // Nothing is waited for: the registry is gone while its session's child still runs.
    Terminals terminals(TerminalsOptions{.timings = {.close_wait = 0ms}});
    TerminalRun run{.title = "run", .script = "exec sleep 1000", .on_exit = [ended](std::optional<std::uint32_t> code) {
                      ended->set_value(code);
                    }};
    auto started = terminals.start_run(dir.path(), std::move(run), 80, 24);
    ASSERT_TRUE(started.has_value()) << started.error();
    shell = static_cast<pid_t>(*started->pid);
  }
  auto done = ended->get_future();
  // The callback fires after the registry is destroyed, with 128 + SIGKILL: the thread killed the
  // child and waited for it on its own.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.get(), std::optional<std::uint32_t>(128 + SIGKILL));
  EXPECT_TRUE(process_gone(shell));
}

// ---- Descriptors --------------------------------------------------------------------------------

TEST_F(TerminalsTest, TerminalDescriptorsAreCloseOnExecAndStayOutOfTheChild) {
  const Info info = start_sh("exec sleep 1000");
  int pty_descriptors = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target != "/dev/ptmx" && !target.starts_with("/dev/pts/")) continue;
    ++pty_descriptors;
    std::ifstream info_file("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    unsigned long flags = 0;
    // fdinfo prints flags in octal, hence base 8; on Linux, 02000000 is the close-on-exec bit
    // among them.
    while (std::getline(info_file, line))
      if (line.starts_with("flags:")) flags = std::stoul(line.substr(6), nullptr, 8);
    EXPECT_NE(flags & 02000000UL, 0U) << target << " is inherited by every child this process starts";
  }
  // At least the session's own pty descriptor must be found in this process.
  EXPECT_GE(pty_descriptors, 1);
  // The child holds the slave on 0-2 only (once the shell has become `sleep`: a starting shell may
  // hold a descriptor of its own for a moment).
  const std::string exe = "/proc/" + std::to_string(*info.pid) + "/exe";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec).filename() == "sleep";
  }));
  // Right after the exec the loader may still hold a library open for a moment.
  std::set<std::string> child_fds;
  // The result is not asserted here; the check below reports the last set read.
  eventually([&] {
    child_fds.clear();
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*info.pid) + "/fd")) {
      std::error_code ec;
      child_fds.insert(entry.path().filename().string() + "=" + fs::read_symlink(entry.path(), ec).string());
    }
    return child_fds.size() == 3U;
  });
  ASSERT_EQ(child_fds.size(), 3U) << testing::PrintToString(child_fds);
  // In the sorted set the first entry is descriptor 0, which must be the pty slave.
  EXPECT_THAT(*child_fds.begin(), testing::StartsWith("0=/dev/pts/"));
}

}  // namespace
}  // namespace workspace_terminal_terminals_test
}  // namespace workspace::terminal
