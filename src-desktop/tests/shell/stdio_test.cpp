#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"

extern char** environ;

namespace shell_stdio_test {

namespace {

constexpr const char* kChildVariable = "VANTREL_SHELL_STDIO_CHILD";
// Set as well: the child takes the quit signals, saves window state, and announces its exit
// sequence with the event "exiting" before it takes a while.
constexpr const char* kSignalsVariable = "VANTREL_SHELL_STDIO_SIGNALS";

// The application as the real binary runs it: the bridge on the process's own standard input and
// output. It writes to standard output behind the shell's back to show that such writes never
// reach the bridge.
int run_child(const std::filesystem::path& dir, bool signals) {
  // First, before the runtime's threads start.
  const std::vector<int> quit_signals = signals ? shell::take_quit_signals() : std::vector<int>{};
  shell::Context context;
  context.identifier = "dev.vantrel.shell-stdio";
  context.folders = os::Folders{dir / "data", dir / "config", dir / "logs"};
  context.capabilities = shell::default_capabilities();
  shell::Builder builder;
  builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
      .display(std::nullopt)
      .quit_on_input_end("torva-quit")
      .on_menu_event([](shell::App& app, const std::string& id) {
        if (id == "torva-quit") app.exit(0);
      })
      .setup([](shell::App& app) -> std::expected<void, std::string> {
        auto made = app.create_window(shell::WindowBuilder("main").page("index.html").visible(false));
        if (!made) return std::unexpected(made.error().message());
        std::printf("stray output\n");
        std::fflush(stdout);
        std::cout << "more stray output" << std::endl;
        return {};
      })
      .invoke_handler([](shell::App& app, shell::Invocation& invocation) {
        if (invocation.command == "echo") {
          invocation.resolver.resolve(std::get<boost::json::value>(invocation.body));
          return true;
        }
        if (invocation.command == "restart") {
          invocation.resolver.resolve(nullptr);
          app.restart();
          return true;
        }
        return false;
      });
  shell::RunEventHandler on_run_event;
  if (signals) {
    builder.quit_on_signals(quit_signals).plugin(shell::WindowStateFeature{});
    on_run_event = [](shell::App& app, shell::RunEvent& event) {
      if (!std::holds_alternative<shell::Exit>(event)) return;
      (void)app.emit("exiting", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::fprintf(stderr, "the exit sequence ran\n");
    };
  }
  auto app = builder.build(std::move(context));
  if (!app) return 2;
  return app->run(std::move(on_run_event));
}

// Started again by the test below, the binary becomes that application before any test runs.
[[maybe_unused]] const bool child_mode = [] {
  if (const char* dir = std::getenv(kChildVariable)) std::_Exit(run_child(dir, std::getenv(kSignalsVariable) != nullptr));
  return false;
}();

bool is_id(const boost::json::object& line, std::int64_t id) {
  return line.contains("id") && line.at("id").is_int64() && line.at("id").get_int64() == id;
}

// This test binary started again as the child application, on the bridge's pipes, with its
// standard error in `err_path`. The quit signals start at their default disposition, except those
// in `ignored`.
pid_t start_child(shell_test::BridgeClient& bridge, const std::filesystem::path& dir, const std::filesystem::path& err_path,
                  bool signals, std::vector<int> ignored = {}) {
  os::Fd child_in = bridge.app_input();
  os::Fd child_out = bridge.app_output();
  os::Fd child_err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!child_err) return -1;

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=" + dir.string());
  if (signals) env_text.push_back(std::string(kSignalsVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "test_shell";
  char* argv[] = {arg0, nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(child_in.get(), STDIN_FILENO);
    ::dup2(child_out.get(), STDOUT_FILENO);
    ::dup2(child_err.get(), STDERR_FILENO);
    for (int signal : {SIGTERM, SIGINT}) {
      const bool ignore = std::find(ignored.begin(), ignored.end(), signal) != ignored.end();
      ::signal(signal, ignore ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/proc/self/exe", argv, envp.data());
    std::_Exit(127);
  }
  return pid;
}

TEST(ShellStdio, TheBinaryIsDrivenOverItsStandardStreamsAndRestartsInPlace) {
  os_test::TempDir dir;
  shell_test::BridgeClient bridge;
  const auto err_path = dir / "stderr.txt";
  const pid_t pid = start_child(bridge, dir.path(), err_path, false);
  ASSERT_GT(pid, 0);

  const auto main_created = [](const boost::json::object& line) {
    return line.contains("window") && line.at("window") == "main";
  };
  EXPECT_EQ(boost::json::serialize(bridge.wait_for(main_created)),
            R"({"window":"main","visible":false,"focused":false,"url":"app://localhost/index.html","closed":false})");
  bridge.send(R"({"id":1,"cmd":"echo","args":{"b":[true],"a":"é"}})");
  EXPECT_EQ(boost::json::serialize(bridge.answer(1)), R"({"id":1,"ok":{"b":[true],"a":"é"}})");

  // A restart ends this run with its exit line and starts the program again on the same streams.
  bridge.send(R"({"id":2,"cmd":"restart"})");
  EXPECT_TRUE(bridge.answer(2).contains("ok"));
  EXPECT_EQ(boost::json::serialize(bridge.wait_for([](const auto& l) { return l.contains("exit"); })), R"({"exit":0})");
  bridge.wait_for(main_created);
  bridge.send(R"({"id":3,"cmd":"echo","args":3})");
  EXPECT_EQ(bridge.answer(3).at("ok"), boost::json::value(3));

  // The end of input is the quit item: the last line is the exit line, then the process ends.
  bridge.close_input();
  const auto rest = bridge.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(boost::json::serialize(rest.back()), R"({"exit":0})");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string err = os_test::read_text(err_path);
  EXPECT_NE(err.find("stray output\n"), std::string::npos) << err;
  EXPECT_NE(err.find("more stray output\n"), std::string::npos) << err;
  for (const auto& line : bridge.seen()) {
    EXPECT_TRUE(line.contains("window") || line.contains("id") || line.contains("exit")) << boost::json::serialize(line);
  }
  EXPECT_EQ(std::count_if(bridge.seen().begin(), bridge.seen().end(), [](const auto& l) { return is_id(l, 1); }), 1);
}

// The peak resident memory of a process so far, in KiB.
long peak_memory_kib(pid_t pid) {
  const std::string status = os_test::read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A line of 150 MB (50 MiB of terminal input as a byte array) is refused as it streams in: its
// answer comes as soon as it is read, the call behind it is answered at once, and the process never
// holds the line or a tree of it (parsed whole, it took 3.3 GB).
TEST(ShellStdio, AHugeLineIsRefusedAsItStreamsIn) {
  os_test::TempDir dir;
  shell_test::BridgeClient bridge;
  const pid_t pid = start_child(bridge, dir.path(), dir / "stderr.txt", false);
  ASSERT_GT(pid, 0);
  bridge.wait_for([](const auto& l) { return l.contains("window") && l.at("window") == "main"; });
  bridge.send(R"({"id":1,"cmd":"echo","args":1})");
  bridge.answer(1);
  const long before = peak_memory_kib(pid);
  ASSERT_GT(before, 0);

  std::string huge = R"({"id":2,"cmd":"write_terminal","args":{"path":"/r","id":"s","bytes":[1)";
  const std::size_t values = 75u * 1024 * 1024;
  huge.reserve(huge.size() + 2 * values + 100);
  for (std::size_t i = 1; i < values; ++i) huge += ",1";
  huge += "]}}\n";
  huge += R"({"id":3,"cmd":"echo","args":"next"})";
  huge += "\n";
  const auto started = std::chrono::steady_clock::now();
  bridge.send_raw(huge);
  EXPECT_EQ(bridge.answer(2).at("error"), boost::json::value("a bridge line holds at most 1048576 values"));
  EXPECT_EQ(bridge.answer(3).at("ok"), boost::json::value("next"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  const long grown = peak_memory_kib(pid) - before;
  EXPECT_LT(grown, 200 * 1024) << "KiB";

  bridge.close_input();
  bridge.drain();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// SIGTERM and SIGINT end the application as the Quit item does: the exit sequence runs, the window
// state is saved, and the exit line is the last line. A second signal during the exit sequence
// changes nothing.
TEST(ShellStdio, QuitSignalsRunTheExitSequence) {
  const auto main_created = [](const boost::json::object& line) {
    return line.contains("window") && line.at("window") == "main";
  };
  struct Case {
    int signal;
    int second;
  };
  for (const Case c : {Case{SIGTERM, SIGTERM}, Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}}) {
    SCOPED_TRACE(::sigabbrev_np(c.signal));
    os_test::TempDir dir;
    shell_test::BridgeClient bridge;
    const auto err_path = dir / "stderr.txt";
    const pid_t pid = start_child(bridge, dir.path(), err_path, true);
    ASSERT_GT(pid, 0);
    bridge.wait_for(main_created);
    bridge.send(R"({"id":1,"cmd":"echo","args":1})");
    bridge.answer(1);

    ASSERT_EQ(::kill(pid, c.signal), 0);
    bridge.wait_for([](const auto& l) { return l.contains("event") && l.at("event") == "exiting"; });
    ASSERT_EQ(::kill(pid, c.second), 0);
    const auto rest = bridge.drain();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(boost::json::serialize(rest.back()), R"({"exit":0})");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string err = os_test::read_text(err_path);
    EXPECT_NE(err.find("the exit sequence ran\n"), std::string::npos) << err;
    const auto saved = boost::json::parse(os_test::read_text(dir / "config" / ".window-state.json"));
    EXPECT_TRUE(saved.as_object().contains("main")) << saved;
  }
}

// A signal that the application was started with ignored stays ignored.
TEST(ShellStdio, AnIgnoredQuitSignalStaysIgnored) {
  os_test::TempDir dir;
  shell_test::BridgeClient bridge;
  const auto err_path = dir / "stderr.txt";
  const pid_t pid = start_child(bridge, dir.path(), err_path, true, {SIGINT});
  ASSERT_GT(pid, 0);
  bridge.wait_for([](const auto& l) { return l.contains("window") && l.at("window") == "main"; });
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // An ignored SIGINT does nothing: the application still answers.
  bridge.send(R"({"id":1,"cmd":"echo","args":"still here"})");
  EXPECT_EQ(bridge.answer(1).at("ok"), boost::json::value("still here"));
  // Nor later: the application goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bridge.send(R"({"id":2,"cmd":"echo","args":2})");
  EXPECT_EQ(bridge.answer(2).at("ok"), boost::json::value(2));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto rest = bridge.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(boost::json::serialize(rest.back()), R"({"exit":0})");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

}  // namespace shell_stdio_test
