/*
 * Tests the child-process layer against real programs such as sh, env, ls, cat and sleep. It
 * checks how a Command's arguments, environment, working folder and descriptors reach the child,
 * and how a spawned Child is waited on, signalled, grouped and reaped. It also checks how run and
 * run_blocking gather both output streams under limits, time-outs and their other switches.
 * Awaitable calls run on a two-thread io_context through Runtime::block_on. Helpers read /proc to
 * tell whether a pid has ended or is gone, and the ParentDeath tests start this test binary itself
 * as a helper process filtered to one test.
 */
#include "os/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/temp_dir.hpp"

namespace os_process_test {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using os::Command;
using os::ExitStatus;
using os::ProcessError;
using os::Stdio;
using os_test::TempDir;
using testing::HasSubstr;

// The async runtime in miniature: a multi-threaded io_context with two threads.
class Runtime {
 public:
  // The work guard keeps run() from returning while nothing is queued, so both threads stay ready
  // for tasks spawned later.
  Runtime() : work_(context_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  // stop() ends run() even with handlers still pending, so the joins cannot wait on unfinished
  // tasks.
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  template <typename T>
  T block_on(asio::awaitable<T> task) {
    // Blocks the calling thread on the future; a value or an exception thrown by the task comes
    // out of get().
    return asio::co_spawn(context_, std::move(task), asio::use_future).get();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Whether `pid` has ended: no entry in /proc, or only a zombie that someone else has to reap.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No entry means the process is fully gone, which counts as ended.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The stat line is "pid (comm) state ...", and comm may contain spaces or ')'. So the last ')'
  // is found and the state letter sits two characters after it: "42 (sleep) Z ..." yields 'Z'.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Stricter than ended: a zombie still has an entry, so this holds only once the process has been
// reaped.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Polls every 10 ms until the deadline and then checks once more, so a predicate that turns true
// right at the limit still counts.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. It stops at a
// newline, end of file or a failed read, and returns the line without the newline.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Records a failure instead of aborting and returns an empty Output, so the caller's own checks
// still run.
os::Output run_ok(Command command, os::RunLimits limits = {}) {
  auto output = os::run_blocking(std::move(command), std::move(limits));
  if (!output) ADD_FAILURE() << output.error().message();
  return output ? *output : os::Output{};
}

// --- What reaches the child ----------------------------------------------------------------------

TEST(Command, ArgumentVectorReachesTheChildUnchanged) {
  // Strings a shell would treat specially; started from an argument vector, each must arrive as
  // exactly one argument, the empty one included.
  const std::vector<std::string> odd = {"plain", "with space", "it's", "say \"hi\"", "two\nlines", "",
                                        "$HOME",  "*",          "--",   "-c",        "; rm -rf /", "\t"};
  // sh's own argument list, read back from the kernel, NUL-separated.
  Command command("sh");
  // The "sh" after the script becomes $0, so the odd strings are $1 onward. /proc/$$/cmdline holds
  // sh's argv with a NUL after each entry, which the loop below splits on.
  command.args({"-c", "cat /proc/$$/cmdline", "sh"}).args(odd);
  const auto output = run_ok(std::move(command));

  std::vector<std::string> seen;
  std::string current;
  for (char c : output.out) {
    if (c == '\0') {
      seen.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The entries sh, -c, the script and $0 come first, so only the last odd.size() entries are
  // compared.
  ASSERT_GE(seen.size(), odd.size());
  EXPECT_EQ(std::vector<std::string>(seen.end() - static_cast<std::ptrdiff_t>(odd.size()), seen.end()), odd);
}

// A quoted word reaches a shell's command line as exactly the text it was, whatever it holds.
TEST(Command, AShellWordIsReadBackUnchanged) {
  // Each string is quoted by shell_word and pasted into a script, and printf %s prints it without
  // a newline. So the output must equal the text exactly, and the command substitutions must not
  // run.
  for (const std::string text : {"plain", "with space", "it's", "''", "$(touch x)", "`id`", "a\nb", "", "-c", "\\"}) {
    Command command("sh");
    command.args({"-c", "printf %s " + os::shell_word(text)});
    EXPECT_EQ(run_ok(std::move(command)).out, text) << text;
  }
}

TEST(Command, EnvironmentChangesApplyOnTopOfTheInheritedOne) {
  ::setenv("VANTREL_OS_TEST_KEEP", "kept", 1);
  ::setenv("VANTREL_OS_TEST_DROP", "dropped", 1);
  ::setenv("VANTREL_OS_TEST_OVERRIDE", "old", 1);

  Command command("env");
  // Changes apply in order: a later env for the same name wins, env_remove after env cancels it,
  // and untouched names keep their inherited values.
  command.env("VANTREL_OS_TEST_NEW", "a=b c")
      .env("VANTREL_OS_TEST_OVERRIDE", "new")
      .env_remove("VANTREL_OS_TEST_DROP")
      .env("VANTREL_OS_TEST_TWICE", "first")
      .env("VANTREL_OS_TEST_TWICE", "second")
      .env("VANTREL_OS_TEST_GONE", "briefly")
      .env_remove("VANTREL_OS_TEST_GONE");
  const auto output = run_ok(std::move(command));

  // Each name collects every value printed, so a name passed twice would show up as two entries
  // instead of one.
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream lines(output.out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(seen["VANTREL_OS_TEST_KEEP"], V{"kept"});
  EXPECT_EQ(seen["VANTREL_OS_TEST_NEW"], V{"a=b c"});
  EXPECT_EQ(seen["VANTREL_OS_TEST_OVERRIDE"], V{"new"});
  EXPECT_EQ(seen["VANTREL_OS_TEST_TWICE"], V{"second"});
  EXPECT_EQ(seen.count("VANTREL_OS_TEST_DROP"), 0u);
  EXPECT_EQ(seen.count("VANTREL_OS_TEST_GONE"), 0u);
  // PATH arriving shows that the inherited environment stays as the base.
  EXPECT_FALSE(seen["PATH"].empty());

  ::unsetenv("VANTREL_OS_TEST_KEEP");
  ::unsetenv("VANTREL_OS_TEST_DROP");
  ::unsetenv("VANTREL_OS_TEST_OVERRIDE");
}

TEST(Command, ClearedEnvironmentHoldsOnlyTheAdditions) {
  Command command("env");
  // env_clear drops the inherited variables and any additions made before it; only what comes
  // after survives.
  command.env("DROPPED_BY_CLEAR", "x").env_clear().env("ONLY", "1");
  EXPECT_EQ(run_ok(std::move(command)).out, "ONLY=1\n");
}

TEST(Command, RunsInTheWorkingFolder) {
  TempDir dir;
  Command command("pwd");
  command.current_dir(dir.path());
  // Compared with the canonical path, since the temporary folder may be reached through a symlink.
  EXPECT_EQ(run_ok(std::move(command)).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Command, ChildSeesOnlyTheStandardDescriptors) {
  // Descriptors this process holds without close-on-exec, as a careless library might.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  // Neither descriptor has close-on-exec, yet the child must not see them.
  ASSERT_GE(leaked_file, 3);

  Command command("ls");
  command.args({"-l", "/proc/self/fd/"});
  const auto output = run_ok(std::move(command));
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);

  std::set<int> standard;
  std::istringstream lines(output.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // An ls -l line ends in "N -> target"; the descriptor number is the word just before the
    // arrow.
    const auto space = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    const std::string target = line.substr(arrow + 4);
    if (fd <= 2)
      standard.insert(fd);
    else  // ls's own handle on the folder it lists is the only other one allowed
      EXPECT_THAT(target, testing::StartsWith("/proc/")) << "descriptor " << fd << " reached the child: " << line;
  }
  EXPECT_EQ(standard, (std::set<int>{0, 1, 2}));
}

TEST(Command, InvalidCommandsAreRefusedBeforeStarting) {
  struct Case {
    Command command;
    ProcessError::Kind kind;
  };
  // The first two fail on lookup with NotFound. The rest are InvalidCommand: an embedded NUL in an
  // argument or the working folder, '=' in a variable name, an empty program and an empty folder.
  Case cases[] = {
      {Command("vantrel-no-such-program-7f3a"), ProcessError::Kind::NotFound},
      {Command("/nonexistent/folder/program"), ProcessError::Kind::NotFound},
      {std::move(Command("sh").arg(std::string("a\0b", 3))), ProcessError::Kind::InvalidCommand},
      {std::move(Command("sh").env("A=B", "x")), ProcessError::Kind::InvalidCommand},
      {Command(""), ProcessError::Kind::InvalidCommand},
      {std::move(Command("sh").current_dir(std::string("/tmp\0/etc", 9))), ProcessError::Kind::InvalidCommand},
      {std::move(Command("sh").current_dir("")), ProcessError::Kind::InvalidCommand},
  };
  for (auto& c : cases) {
    const std::string program = c.command.program();
    auto child = c.command.spawn();
    ASSERT_FALSE(child.has_value()) << program;
    EXPECT_EQ(child.error().kind, c.kind) << program << ": " << child.error().message();
    // Every refusal names the program it was about.
    EXPECT_THAT(child.error().message(), HasSubstr(program));
  }
  EXPECT_EQ(Command("vantrel-no-such-program-7f3a").spawn().error().message(),
            "The program vantrel-no-such-program-7f3a was not found.");
}

TEST(Command, MissingWorkingFolderIsNotReportedAsMissingProgram) {
  TempDir dir;
  Command command("true");
  // The program exists but the folder does not, so the error is SpawnFailed naming the folder, not
  // NotFound for the program.
  command.current_dir(dir / "missing");
  auto child = command.spawn();
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, ProcessError::Kind::SpawnFailed);
  EXPECT_THAT(child.error().message(), HasSubstr((dir / "missing").string()));
}

// --- Exit, signals, groups -----------------------------------------------------------------------

TEST(Child, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::vector<std::string> args;
    ExitStatus expected;
    std::string text;
  };
  // Exit codes and fatal signals are distinct ExitStatus values, each with its own text; only
  // exited(0) counts as success.
  const Case cases[] = {
      {{"-c", "exit 0"}, ExitStatus::exited(0), "exit code 0"},
      {{"-c", "exit 3"}, ExitStatus::exited(3), "exit code 3"},
      {{"-c", "exit 255"}, ExitStatus::exited(255), "exit code 255"},
      {{"-c", "kill -TERM $$"}, ExitStatus::signaled(SIGTERM), "signal SIGTERM (15)"},
      {{"-c", "kill -KILL $$"}, ExitStatus::signaled(SIGKILL), "signal SIGKILL (9)"},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    auto child = Command("sh").args(c.args).spawn();
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const auto status = runtime.block_on(child->wait());
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, c.expected) << c.args[1];
    EXPECT_EQ(status->text(), c.text);
    EXPECT_EQ(status->success(), c.expected == ExitStatus::exited(0));
  }
}

TEST(Child, TryWaitKillAndWait) {
  Runtime runtime;
  auto child = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(child.has_value());
  // try_wait returns expected<optional<ExitStatus>>; an empty optional means the child is still
  // running.
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->kill(SIGTERM).has_value());
  const auto status = runtime.block_on(child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::signaled(SIGTERM));

  // Once reaped the status is kept, and a late signal reaches nobody.
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional(ExitStatus::signaled(SIGTERM)));
  EXPECT_TRUE(child->kill(SIGKILL).has_value());
  // gone holds at once, since wait has already reaped the child.
  EXPECT_TRUE(gone(child->pid()));
}

TEST(Child, ManyChildrenAreAwaitedWithoutHoldingThreads) {
  // Forty children that each sleep 0.5 s on two threads: blocking waits would take ten seconds.
  constexpr int kChildren = 40;
  Runtime runtime;
  std::vector<os::Child> children;
  for (int i = 0; i < kChildren; ++i) {
    auto child = Command("sleep").arg("0.5").spawn();
    ASSERT_TRUE(child.has_value()) << child.error().message();
    children.push_back(std::move(*child));
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::expected<ExitStatus, ProcessError>>> waits;
  // Each wait is spawned separately, so all forty are pending together on the two threads.
  for (auto& child : children) waits.push_back(asio::co_spawn(runtime.context(), child.wait(), asio::use_future));
  // While they all wait, the runtime still serves other work at once.
  auto ping = asio::co_spawn(runtime.context(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
  EXPECT_EQ(ping.wait_for(1s), std::future_status::ready);
  for (auto& wait : waits) {
    const auto status = wait.get();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(status->success());
  }
  // 4 s leaves room above the 0.5 s that the concurrent sleeps take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Child, OwnProcessGroupIsLedByTheChild) {
  // kill_on_drop ends both sleeps when their Child objects go away at the end of the test.
  auto grouped = Command("sleep").arg("30").own_process_group().kill_on_drop().spawn();
  auto plain = Command("sleep").arg("30").kill_on_drop().spawn();
  ASSERT_TRUE(grouped.has_value() && plain.has_value());
  EXPECT_EQ(::getpgid(grouped->pid()), grouped->pid());
  EXPECT_EQ(grouped->process_group(), std::optional(grouped->pid()));
  // Without own_process_group the child stays in this process's group, and process_group() reports
  // nothing.
  EXPECT_EQ(::getpgid(plain->pid()), ::getpgid(0));
  EXPECT_EQ(plain->process_group(), std::nullopt);
  // Killing the group of a child without one would hit this process's own group.
  auto refused = plain->kill_group(SIGKILL);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ProcessError::Kind::InvalidCommand);
  // To kill, group 0 means the caller's own group, so kill_process_group refuses it.
  EXPECT_FALSE(os::kill_process_group(0, SIGKILL).has_value());
}

TEST(Child, KillGroupEndsGrandchildrenToo) {
  Runtime runtime;
  // The shell prints the background sleep's pid on its piped stdout and then waits, so the
  // grandchild lives in the child's group.
  auto child = Command("sh")
                   .args({"-c", "sleep 30 & echo $!; wait"})
                   .std_out(Stdio::Piped)
                   .own_process_group()
                   .spawn();
  ASSERT_TRUE(child.has_value());
  const pid_t grandchild = std::stoi(read_line(child->std_out().get()));
  ASSERT_FALSE(ended(grandchild));

  ASSERT_TRUE(child->kill_group(SIGKILL).has_value());
  const auto status = runtime.block_on(child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::signaled(SIGKILL));
  // The grandchild is reparented after the group is killed, so a zombie left for another process
  // to reap counts as ended too.
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }));
}

TEST(Child, DroppedChildIsReapedWhenItEnds) {
  pid_t pid = 0;
  {
    auto child = Command("sleep").arg("0.3").spawn();
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Not killed: it runs its course, then the reaper collects it instead of leaving a zombie.
  EXPECT_FALSE(ended(pid));
  EXPECT_TRUE(eventually([&] { return gone(pid); }));
}

TEST(Child, DroppedChildIsKilledWhenAsked) {
  pid_t pid = 0;
  {
    auto child = Command("sleep").arg("30").kill_on_drop().spawn();
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 3000ms));
}

// --- run -----------------------------------------------------------------------------------------

TEST(Run, OutputBeyondTheLimitIsDroppedAndFlagged) {
  Runtime runtime;
  Command command("head");
  // 10 MiB against a 64 KiB limit. The rest is read and dropped, so head can finish and exit with
  // success.
  command.args({"-c", "10485760", "/dev/zero"});
  const auto output = runtime.block_on(os::run(std::move(command), {.max_output_bytes = 64 * 1024, .timeout = 30s}));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_TRUE(output->status.success());
  EXPECT_EQ(output->out.size(), 64u * 1024);
  EXPECT_TRUE(output->out_truncated);
  EXPECT_FALSE(output->err_truncated);
}

TEST(Run, BothStreamsAreReadAtOnce) {
  // Standard error fills first: reading standard output to its end before standard error would hang.
  Runtime runtime;
  Command command("sh");
  command.args({"-c", "head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; echo done >&2"});
  const auto output = runtime.block_on(os::run(std::move(command), {.timeout = 30s}));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_EQ(output->out.size(), 1000000u);
  // 1,000,000 zero bytes plus "done\n", 5 bytes.
  EXPECT_EQ(output->err.size(), 1000005u);
  EXPECT_FALSE(output->out_truncated || output->err_truncated);
}

TEST(Run, InputIsFedWhileOutputIsRead) {
  // More than two pipe buffers: feeding everything before reading would hang.
  std::string input(1 << 20, '\0');
  // A fixed seed gives the same 1 MiB input on every run.
  std::mt19937 random(42);
  for (auto& c : input) c = static_cast<char>(random());
  Runtime runtime;
  const auto output = runtime.block_on(os::run(Command("cat"), {.timeout = 30s, .input = input}));
  ASSERT_TRUE(output.has_value()) << output.error().message();
  // EXPECT_TRUE around == avoids printing a megabyte of bytes on a mismatch.
  EXPECT_TRUE(output->out == input);

  // The same through the blocking variant.
  const auto blocking = os::run_blocking(Command("cat"), {.timeout = 30s, .input = input});
  ASSERT_TRUE(blocking.has_value()) << blocking.error().message();
  EXPECT_TRUE(blocking->out == input);
}

TEST(Run, ChildThatIgnoresItsInputIsNoFailure) {
  // Writing to a pipe nobody reads gives EPIPE; it must neither kill this process nor fail the run.
  const auto output = os::run_blocking(Command("true"), {.timeout = 30s, .input = std::string(4 << 20, 'x')});
  ASSERT_TRUE(output.has_value()) << output.error().message();
  EXPECT_TRUE(output->status.success());
}

TEST(Run, StreamsTheCommandChoseAreLeftAlone) {
  Command command("sh");
  // With stderr sent to Null nothing is captured in err. stdout is still piped and captured, and
  // exit code 4 comes back as a status, not as an error.
  command.args({"-c", "echo out; echo err >&2; exit 4"}).std_err(Stdio::Null);
  const auto output = run_ok(std::move(command));
  EXPECT_EQ(output.out, "out\n");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(output.status, ExitStatus::exited(4));
}

TEST(Run, TimeOutKillsTheChildAndSaysSo) {
  Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  const auto output = runtime.block_on(os::run(Command("sleep").arg("30"), {.timeout = 300ms}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ProcessError::Kind::TimedOut);
  EXPECT_EQ(output.error().message(), "The program sleep did not finish within 300 ms.");
  // At least the time-out, and far below the 30 s sleep.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(Run, TimeOutKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  Command command("sh");
  // "$1" is the pid file; the shell writes the background sleep's pid there before waiting.
  command.args({"-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()}).own_process_group();
  const auto start = std::chrono::steady_clock::now();
  const auto output = os::run_blocking(std::move(command), {.timeout = 500ms});
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kind, ProcessError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t grandchild = std::stoi(os_test::read_text(pid_file));
  // The time-out kills the whole group, so the background sleep ends too.
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }));
}

TEST(Run, AbandonedRunKillsAChildMarkedForIt) {
  TempDir dir;
  const auto pid_file = dir / "pid";
  Command command("sh");
  // The pid is written to a ".part" file and renamed, so the poller never reads half a number.
  // exec turns sh into sleep under the same pid.
  command.args({"-c", "echo $$ > \"$1.part\"; mv \"$1.part\" \"$1\"; exec sleep 30", "sh", pid_file.string()})
      .kill_on_drop();

  // The run loses a race against "the child has started", so its caller drops it mid-way.
  auto started = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!std::filesystem::exists(pid_file)) {
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  Runtime runtime;
  const auto winner = runtime.block_on([&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    // || runs both awaitables and cancels the one that loses; index 1 means started() won and the
    // run was abandoned mid-way.
    co_return (co_await (os::run(command, {.timeout = 30s}) || started())).index();
  }());
  EXPECT_EQ(winner, 1u);
  const pid_t pid = std::stoi(os_test::read_text(pid_file));
  // The abandoned run kills the child marked with kill_on_drop.
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 3000ms));
}

// The switches for programs that may hang, chatter or linger: each ends the run where it says, well
// before the time-out of 20 s.
TEST(Run, SwitchesEndTheRunWhereTheySay) {
  const std::string big_input(1 << 20, 'p');
  struct Case {
    std::string name;
    std::string script;
    os::RunLimits limits;
    std::function<void(const std::expected<os::Output, ProcessError>&)> check;
  };
  // The three cases are an output cap with stop_past_limit, stdout closed while the shell sleeps
  // on, and stdin closed while 1 MiB is still to be fed, which fails with EPIPE because
  // input_required is set.
  const std::vector<Case> cases{
      {"past the limit", "yes", {.max_output_bytes = 1024 * 1024, .stop_past_limit = true},
       [](const auto& ran) {
         ASSERT_TRUE(ran.has_value()) << ran.error().message();
         EXPECT_TRUE(ran->out_truncated);
         EXPECT_EQ(ran->out.size(), 1024u * 1024);
       }},
      {"at the output's end", "echo done; exec >&-; sleep 30", {.stop_at_output_end = true},
       [](const auto& ran) {
         ASSERT_TRUE(ran.has_value()) << ran.error().message();
         EXPECT_EQ(ran->out, "done\n");
         EXPECT_FALSE(ran->timed_out);
       }},
      {"input not taken", "exec 0<&-; exec sleep 30", {.input = big_input, .input_required = true},
       [](const auto& ran) {
         ASSERT_FALSE(ran.has_value());
         EXPECT_EQ(ran.error().kind, ProcessError::Kind::Io);
         EXPECT_EQ(ran.error().code, EPIPE);
       }},
  };
  // Cases are copied so their limits can be moved into run_blocking.
  for (auto c : cases) {
    Command command("sh");
    command.args({"-c", c.script}).std_err(Stdio::Null);
    // A 20 s time-out for all cases, so a switch that does not act shows as a run near 20 s and
    // fails the 10 s check.
    c.limits.timeout = 20s;
    const auto start = std::chrono::steady_clock::now();
    const auto ran = os::run_blocking(std::move(command), std::move(c.limits));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    SCOPED_TRACE(c.name);
    c.check(ran);
  }
}

TEST(Run, ATimeOutCanAnswerWhatCameBeforeIt) {
  Command command("sh");
  command.args({"-c", "echo early; sleep 30"});
  // answer_on_time_out turns the time-out into an answer: the output so far, timed_out set, and
  // the SIGKILL that ended the child.
  const auto ran = os::run_blocking(std::move(command), {.timeout = 500ms, .answer_on_time_out = true});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->out, "early\n");
  EXPECT_EQ(ran->status, ExitStatus::signaled(SIGKILL));
}

// What the child started in its group goes with it, even when the child itself exits well; the
// start is reported with the child's pid, and a program that never started reports nothing.
TEST(Run, EndGroupLeavesNothingTheChildStarted) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  Command command("sh");
  // The background sleep's output goes to /dev/null so it holds no pipe open. The shell prints its
  // own pid, which must match the pid passed to on_start.
  command.args({"-c", "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; echo $$", "sh", pid_file.string()})
      .own_process_group();
  pid_t started = 0;
  const auto ran = os::run_blocking(std::move(command),
                                    {.timeout = 20s, .on_start = [&](pid_t pid) { started = pid; }, .end_group = true});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->status.success());
  EXPECT_EQ(ran->out, std::to_string(started) + "\n");
  const pid_t grandchild = std::stoi(os_test::read_text(pid_file));
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }));

  bool called = false;
  // A program that never starts must not call on_start.
  const auto missing = os::run_blocking(Command((dir / "absent").string()),
                                        {.on_start = [&](pid_t) { called = true; }});
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(called);
}

}  // namespace

// --- Children that end with this process ---------------------------------------------------------

// The forked path of a child with a parent-death signal keeps every rule of the spawned one: its
// streams, environment, working folder, process group, closed descriptors and the errors it reports.
TEST(ParentDeath, ChildStartsAsAnyOther) {
  TempDir dir;
  const int leaked_file = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked_file, 3);
  const auto listing = run_ok(std::move(Command("ls").args({"-l", "/proc/self/fd/"}).parent_death_signal(SIGKILL)));
  std::set<int> descriptors;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.substr(arrow + 4).starts_with("/proc/")) continue;  // ls's own
    const auto space = line.rfind(' ', arrow - 1);
    descriptors.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2}));

  Command command("sh");
  // Field 5 of /proc/$$/stat is the process group id, printed on stderr; with own_process_group it
  // must equal the child's pid.
  command.args({"-c", "read line; echo \"$line $VANTREL_OS_TEST_FORKED $(pwd)\"; cut -d' ' -f5 /proc/$$/stat >&2"})
      .env("VANTREL_OS_TEST_FORKED", "yes")
      .current_dir(dir.path())
      .own_process_group()
      .parent_death_signal(SIGKILL);
  auto child = command.std_in(Stdio::Piped).std_out(Stdio::Piped).std_err(Stdio::Piped).spawn();
  ::close(leaked_file);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const std::string hello = "hello\n";
  ASSERT_EQ(::write(child->std_in().get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  // Resetting the parent's end closes the child's input once the line is sent.
  child->std_in().reset();
  EXPECT_EQ(read_line(child->std_out().get()), "hello yes " + std::filesystem::canonical(dir.path()).string());
  EXPECT_EQ(read_line(child->std_err().get()), std::to_string(child->pid()));  // leads its own group
  Runtime runtime;
  const auto status = runtime.block_on(child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  auto missing = Command("vantrel-no-such-program-7f3a").parent_death_signal(SIGKILL).spawn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "The program vantrel-no-such-program-7f3a was not found.");
  auto no_folder = Command("true").current_dir(dir / "missing").parent_death_signal(SIGKILL).spawn();
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, ProcessError::Kind::SpawnFailed);
  EXPECT_THAT(no_folder.error().message(), HasSubstr((dir / "missing").string()));
}

// Run as a helper process by the test below (the test binary itself, filtered to this test): starts
// one child with a parent-death signal and one without from a thread that then ends, writes their
// pids, and waits to be killed.
TEST(ParentDeath, HelperThatIsKilled) {
  const char* folder = std::getenv("VANTREL_PARENT_DEATH_HELPER");
  if (folder == nullptr) GTEST_SKIP() << "runs only as the helper of ChildEndsWithTheProcessNotWithItsThread";
  // The children are spawned from a thread that is joined before the helper waits, so a signal
  // tied to that thread's end would already have fired.
  std::thread([folder] {
    auto guarded = Command("sleep").arg("300").parent_death_signal(SIGKILL).spawn();
    auto unguarded = Command("sleep").arg("300").spawn();
    // Exit code 3 marks a failed spawn; the outer test then finds no pids file within its limit.
    if (!guarded || !unguarded) std::_Exit(3);
    std::ofstream(std::string(folder) + "/pids") << guarded->pid() << ' ' << unguarded->pid() << '\n';
    // Dropped without kill_on_drop: both run on.
  }).join();
  // pause in a loop keeps the helper alive until it is killed.
  for (;;) ::pause();
}

TEST(ParentDeath, ChildEndsWithTheProcessNotWithItsThread) {
  TempDir dir;
  char self[4096] = {};
  // The helper is this very binary, found through /proc/self/exe; one byte is held back so the
  // path stays NUL-terminated.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto helper = Command(self)
                    .arg("--gtest_filter=ParentDeath.HelperThatIsKilled")
                    .env("VANTREL_PARENT_DEATH_HELPER", dir.path().string())
                    .kill_on_drop()
                    .spawn();
  ASSERT_TRUE(helper.has_value()) << helper.error().message();
  pid_t guarded = 0;
  pid_t unguarded = 0;
  // The file may be read before it is complete; the predicate holds only once both numbers parse.
  ASSERT_TRUE(eventually([&] {
    std::ifstream pids(dir / "pids");
    return static_cast<bool>(pids >> guarded >> unguarded);
  }, 20s));

  // The thread that started them has ended; the process has not.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(guarded));

  // Killing the helper process is what must deliver SIGKILL to the guarded child.
  ASSERT_TRUE(helper->kill(SIGKILL).has_value());
  Runtime runtime;
  (void)runtime.block_on(helper->wait());
  EXPECT_TRUE(eventually([&] { return ended(guarded); }));
  // The unguarded child runs on, so both are killed by hand below.
  EXPECT_FALSE(ended(unguarded));  // what a child without the signal does
  ::kill(guarded, SIGKILL);
  ::kill(unguarded, SIGKILL);
}

}  // namespace os_process_test
