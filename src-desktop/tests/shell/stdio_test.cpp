#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"

extern char** environ;

namespace {

constexpr const char* kChildVariable = "VANTREL_SHELL_STDIO_CHILD";

// The application as the real binary runs it: the bridge on the process's own standard input and
// output. It writes to standard output behind the shell's back to show that such writes never
// reach the bridge.
int run_child(const std::filesystem::path& dir) {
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
  auto app = builder.build(std::move(context));
  if (!app) return 2;
  return app->run();
}

// Started again by the test below, the binary becomes that application before any test runs.
[[maybe_unused]] const bool child_mode = [] {
  if (const char* dir = std::getenv(kChildVariable)) std::_Exit(run_child(dir));
  return false;
}();

bool is_id(const boost::json::object& line, std::int64_t id) {
  return line.contains("id") && line.at("id").is_int64() && line.at("id").get_int64() == id;
}

TEST(ShellStdio, TheBinaryIsDrivenOverItsStandardStreamsAndRestartsInPlace) {
  os_test::TempDir dir;
  shell_test::BridgeClient bridge;
  os::Fd child_in = bridge.app_input();
  os::Fd child_out = bridge.app_output();
  const auto err_path = dir / "stderr.txt";
  os::Fd child_err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(child_err);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=" + dir.path().string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char arg0[] = "test_shell";
  char* argv[] = {arg0, nullptr};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(child_in.get(), STDIN_FILENO);
    ::dup2(child_out.get(), STDOUT_FILENO);
    ::dup2(child_err.get(), STDERR_FILENO);
    ::execve("/proc/self/exe", argv, envp.data());
    std::_Exit(127);
  }
  child_in.reset();
  child_out.reset();
  child_err.reset();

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

}  // namespace
