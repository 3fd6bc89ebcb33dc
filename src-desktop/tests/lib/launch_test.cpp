// The assembled application in process: the builder of the process entry with shrunk timings,
// driven over real pipes as the real binary is driven over its standard streams.

#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/engine/contract/thread_shell.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/quota/accounts_file.hpp"
#include "agent/quota/credentials.hpp"
#include "agent/quota/quota.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/core.hpp"
#include "forge/settings.hpp"
#include "git/blocking.hpp"
#include "git/projects.hpp"
#include "http/client.hpp"
#include "lib/context/context.hpp"
#include "lib/events.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "os/log.hpp"
#include "os/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/bridge_client.hpp"
#include "splash/splash.hpp"
#include "storage/call.hpp"
#include "storage/database.hpp"
#include "storage/lock.hpp"
#include "support/fake_forge.hpp"

namespace lib_launch_test {

namespace {

using namespace std::chrono_literals;
using boost::json::object;

// Matches a bridge line such as {"window":"main","visible":false}. Both fields must have the right
// JSON type, so a string "false" never matches.
bool is_window(const object& line, std::string_view label, const char* key, bool value) {
  const auto* window = line.if_contains("window");
  const auto* field = line.if_contains(key);
  return window && window->is_string() && window->get_string() == label && field && field->is_bool() &&
         field->get_bool() == value;
}

bool is_event(const object& line, std::string_view name) {
  const auto* event = line.if_contains("event");
  return event && event->is_string() && event->get_string() == name;
}

// The database is taken by value, so the coroutine keeps its own handle while the job runs; the
// job's result is discarded.
template <class Job>
boost::asio::awaitable<void> await_job(storage::Database database, Job job) {
  (void)co_await database.call(std::move(job));
}

// Each test calls start() once, then talks to the application only through the bridge's pipes or
// the App handle.
class Launch : public testing::Test {
 protected:
  // Runs only for a started application. It asks the application to exit with code 0, ends the
  // bridge's input and joins the main thread before the temp folder and bridge members are
  // destroyed.
  void TearDown() override {
    if (main_thread) {
      app->exit(0);
      bridge.close_input();
      main_thread->join();
    }
  }

  // The opener always reports success, so nothing outside the test is opened. The runtime has two
  // threads in each pool and a fixed display of 2880×1800 at scale 2, and it does not relaunch.
  // The bridge's pipes stand in for the standard streams.
  void start(splash::Timings timings, std::vector<std::string> arguments = {"vantrel"}) {
    run::Options options;
    options.arguments = std::move(arguments);
    options.timings = timings;
    options.opener = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    shell::Builder builder = run::assemble(std::move(options));
    builder.runtime_options({.async_threads = 2, .blocking_threads = 2})
        .display(shell::Display{{2880, 1800}, 2.0})
        .relaunch_on_restart(false)
        .bridge(bridge.app_input(), bridge.app_output());
    auto context = context::build_context();
    // A failed ASSERT returns from start() early, leaving main_thread null, so TearDown does
    // nothing.
    ASSERT_TRUE(context) << context.error().message;
    // The data, config and log folders are moved under the temp folder; the tests write
    // network.json and stored accounts there before start().
    context->folders = os::Folders{dir / "data" / "app", dir / "config" / "app", dir / "logs"};
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built) << built.error().message();
    app = *built;
    main_thread = std::make_unique<shell_test::MainThread>(*app, run::on_run_event);
  }

  // Builds, for example, {"id":1,"cmd":"launch_ready","args":{}}. The args text is pasted in
  // unchanged, so it must be valid JSON. Ids start at 1, which is why tests expect "id":1 on their
  // first call.
  object call(std::string_view command, std::string_view args = "{}") {
    const std::int64_t id = next_id++;
    bridge.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + std::string(command) + R"(","args":)" +
                std::string(args) + "}");
    return bridge.answer(id);
  }

  // Null when Core is not managed.
  std::shared_ptr<commands::Core> core() { return app->try_state<commands::Core>(); }

  // The lines read so far that satisfy `match`, after reading what the application has written
  // for `quiet`.
  std::size_t count(const std::function<bool(const object&)>& match, std::chrono::milliseconds quiet = 300ms) {
    // Reads lines until none arrives for the whole quiet interval, so events still in flight are
    // counted.
    while (bridge.next(quiet)) {
    }
    std::size_t n = 0;
    for (const auto& line : bridge.seen()) n += match(line) ? 1 : 0;
    return n;
  }

  int wait_exit() {
    // The exit line must be exactly {"exit":0}. After it, join returns the main thread's exit
    // code.
    const auto line = bridge.wait_for([](const object& l) { return l.contains("exit"); });
    EXPECT_EQ(boost::json::value(line), boost::json::parse(R"({"exit":0})"));
    return main_thread->join();
  }

  // The first-show and forced-handover delays are far longer than any test, so these tests never
  // see them.
  static constexpr splash::Timings slow{.first_show = 30s, .forced_handover = 60s, .minimum_shown = 0ms,
                                        .destroy_delay = 10ms};

  os_test::TempDir dir;
  shell_test::BridgeClient bridge;
  std::optional<shell::App> app;
  std::unique_ptr<shell_test::MainThread> main_thread;
  std::int64_t next_id = 1;
};

// The service addresses of the configuration folder's network.json reach Core and its client;
// a file that cannot be used leaves the defaults.
TEST_F(Launch, SetupTakesServiceAddressesFromTheNetworkFile) {
  std::filesystem::create_directories(dir / "config" / "app");
  // The hosts override two GitHub addresses and leave GitLab at its default. extraCaFile is
  // relative and resolves against the config folder. Each connectTo entry becomes one
  // "host:port:address:port" string.
  os_test::write_text(dir / "config" / "app" / "network.json",
                      R"({"hosts": {"githubWeb": "github.test", "githubApi": "api.github.test"},
                          "extraCaFile": "ca.pem", "connectTo": {"ghe.test:443": "127.0.0.1:8443"}})");
  start(slow);
  // A hidden main window is waited for before Core is read.
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  auto state = core();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->forges.github_web_host, "github.test");
  EXPECT_EQ(state->forges.github_api_host, "api.github.test");
  EXPECT_EQ(state->forges.gitlab_host, "gitlab.com");
  EXPECT_EQ(state->http->options().extra_ca_file, (dir / "config" / "app" / "ca.pem").string());
  EXPECT_EQ(state->http->options().connect_to, std::vector<std::string>{"ghe.test:443:127.0.0.1:8443"});
  EXPECT_EQ(state->http->options().timeout, std::chrono::seconds(20));
}

TEST_F(Launch, SetupStartsWithDefaultAddressesBesideAMalformedNetworkFile) {
  std::filesystem::create_directories(dir / "config" / "app");
  // githubWeb is well formed, yet with this connectTo entry the whole file is dropped: every forge
  // setting stays at its default, and no CA file or connect rule is set.
  os_test::write_text(dir / "config" / "app" / "network.json",
                      R"({"hosts": {"githubWeb": "github.test"}, "connectTo": {"ghe.test:443": "nowhere"}})");
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  auto state = core();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->forges, forge::Settings{});
  EXPECT_TRUE(state->http->options().connect_to.empty());
  EXPECT_TRUE(state->http->options().extra_ca_file.empty());
}

TEST_F(Launch, SetupMakesTheStateAndBothWindowsThenLaunchReadyHandsOver) {
  std::filesystem::create_directory(dir / "repo");
  os_test::write_text(dir / "file.txt", "x");
  // Of the four arguments after the program name, only the existing folder becomes a launch path.
  // The flag, the plain file and the missing path are left out.
  start({.first_show = 30s, .forced_handover = 60s, .minimum_shown = 500ms, .destroy_delay = 100ms},
        {"vantrel", (dir / "repo").string(), "-v", (dir / "file.txt").string(), (dir / "missing").string()});

  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "visible", true); });
  const auto splash_shown = std::chrono::steady_clock::now();

  // The data folder is private; Core holds the folders named on the command line.
  struct stat info {};
  ASSERT_EQ(::stat((dir / "data" / "app").c_str(), &info), 0);
  // Only the owner may read, write or enter the data folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto state = core();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir, dir / "data" / "app");
  EXPECT_EQ(**state->launch_paths.lock(), (std::vector<std::string>{(dir / "repo").string()}));
  // The shared HTTP client: 20 s a request.
  ASSERT_TRUE(state->http);
  EXPECT_EQ(state->http->options().timeout, std::chrono::seconds(20));

  const auto answer = call("launch_ready");
  EXPECT_EQ(boost::json::value(answer), boost::json::parse(R"({"id":1,"ok":null})"));
  bridge.wait_for([](const object& l) { return is_window(l, "main", "focused", true); });
  // 450 ms rather than 500 ms allows for the splash showing a little before its "visible" line was
  // read here.
  EXPECT_GE(std::chrono::steady_clock::now() - splash_shown, 450ms) << "the splash stays its minimum";
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "closed", true); });
  // Dereferences the result of is_visible(), so it must hold a value.
  EXPECT_TRUE(*app->window("main")->is_visible());

  // Closing the last window ends the application through the exit sequence.
  bridge.send(R"({"close":"main"})");
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Launch, TheAgentServicesAndTheEngineOpenBeforeAnyWindow) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  auto state = core();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->agents);
  EXPECT_FALSE(state->agents->registry.instances().empty());
  ASSERT_TRUE(state->chat) << state->chat.error();
  auto chat = state->chat->clone();
  // The engine is open on the temp data folder, and no thread is stored for this repository yet.
  auto rows = app->runtime().block_on(chat.threads_in({"/work/repo"}));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  // The data folder is held: no second engine can open on it.
  EXPECT_EQ(storage::lock::ProfileLock::acquire(dir / "data" / "app").error().kind, storage::StorageError::Locked);
}

// The quota service opens into Core with its own client, its providers where network.json puts
// them, and the refresh loop reads the stored accounts at once and sends the list.
TEST_F(Launch, TheQuotaLoopRefreshesTheStoredAccountsAtStartUp) {
  // A TLS fake whose usage route answers 42% use for the five-hour window.
  test_support::FakeForge provider{test_support::Tls{}};
  provider.route({.path = "/api/oauth/usage",
                  .answers = {test_support::json_answer(200, R"({"five_hour": {"utilization": 42}})")}});
  const auto config = dir / "config" / "app";
  std::filesystem::create_directories(config);
  // The provider address and the fake's CA file come from network.json, so the quota client
  // reaches the fake over trusted TLS.
  os_test::write_text(config / "network.json", R"({"providers": {"anthropicApi": ")" + provider.origin() +
                                                   R"("}, "extraCaFile": ")" + provider.ca_file() + R"("})");
  const auto data = dir / "data" / "app";
  // The account and its token "t" are stored before start(). The refresh loop reads them on its
  // own, and the token appears as "Bearer t".
  ASSERT_TRUE(agent::quota::save(data, {{.instance_id = "gone", .provider = agent::model::QuotaProvider::claude}}));
  ASSERT_TRUE(agent::quota::credentials::save(data, "gone", {.access_token = agent::quota::credentials::Secret("t")}));

  start(slow);
  const auto line = bridge.wait_for([](const object& l) { return is_event(l, "agent-quota-updated"); });
  const auto& account = line.at("payload").at(0);
  EXPECT_EQ(account.at("instanceId"), "gone");
  EXPECT_EQ(account.at("status"), "ready");
  EXPECT_EQ(account.at("windows").at(0).at("usedPercent").to_number<double>(), 42.0);
  auto state = core();
  ASSERT_TRUE(state && state->quota);
  EXPECT_EQ(state->quota->accounts().at(0).status, agent::model::QuotaStatus::ready);
  ASSERT_FALSE(provider.requests().empty());
  EXPECT_EQ(provider.requests()[0].header("authorization"), "Bearer t");
}

TEST_F(Launch, AnEngineThatCannotOpenLeavesItsReasonAndTheApplicationStarts) {
  std::filesystem::create_directories(dir / "data" / "app");
  // The lock is taken before start(), so the engine finds the data folder held by another owner.
  auto held = storage::lock::ProfileLock::acquire(dir / "data" / "app");
  ASSERT_TRUE(held);
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  auto state = core();
  ASSERT_TRUE(state);
  ASSERT_FALSE(state->chat);
  EXPECT_EQ(state->chat.error(), "another Vantrel process uses this data folder");
  // Only the chat engine fails; the agent services still open and launch_ready still answers.
  EXPECT_TRUE(state->agents);
  const auto answer = call("launch_ready");
  EXPECT_EQ(boost::json::value(answer), boost::json::parse(R"({"id":1,"ok":null})"));
}

TEST_F(Launch, TheGitLayerWorksOnTheApplicationsBlockingPoolUntilExit) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  ASSERT_EQ(git::blocking::current(), &app->runtime());
  auto name = app->runtime().block_on(git::blocking::run([] {
    char text[16] = {};
    // Linux limits thread names to 16 bytes including the NUL, hence the buffer size.
    pthread_getname_np(pthread_self(), text, sizeof text);
    return std::string(text);
  }));
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_TRUE(name->starts_with("vantrel-block")) << *name;

  bridge.send(R"({"close":"splash"})");
  EXPECT_EQ(wait_exit(), 0);
  // Destroying the main-thread holder ends the application's runtime. After that, the git layer
  // reports no current runtime.
  main_thread.reset();
  // The application's runtime has gone, and with it the git layer's pool.
  EXPECT_EQ(git::blocking::current(), nullptr);
}

// A storage job of the engine still running when the application quits hands its reply to the
// runtime's executor after the runtime's threads have stopped: the application waits for it before
// the runtime goes, so the reply waits, unrun, and nothing reaches a runtime that no longer exists.
TEST_F(Launch, AStorageJobRunningAtExitEndsBeforeTheRuntimeGoes) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", false); });
  auto state = core();
  ASSERT_TRUE(state && state->chat);
  const storage::Database database = state->chat->engine().database();
  // Dropping Core leaves the copied database handle as the test's only hold on the engine.
  state.reset();
  auto started = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  app->runtime().spawn(await_job(database, [started, ended](storage::Connection&) -> std::expected<void, storage::StorageError> {
    started->set_value();
    // The job is still sleeping when the close request below arrives.
    std::this_thread::sleep_for(500ms);
    ended->store(true);
    return {};
  }));
  // Waiting here makes sure the job has begun before the quit.
  started->get_future().wait();

  bridge.send(R"({"close":"splash"})");
  EXPECT_EQ(wait_exit(), 0);
  main_thread.reset();
  // Once the main thread is gone the job has finished, so the exit waited for it.
  EXPECT_TRUE(ended->load());
}

TEST_F(Launch, ClosingTheSplashEndsTheApplication) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "visible", true); });
  bridge.send(R"({"close":"splash"})");
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Launch, ADeepLinkBringsTheMainWindowForward) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "visible", true); });
  // A deep link shows the main window and closes the splash without any launch_ready call.
  bridge.send(R"({"deepLink":["vantrel://open/anything"]})");
  bridge.wait_for([](const object& l) { return is_window(l, "main", "visible", true); });
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "closed", true); });
}

TEST_F(Launch, TheMenuHasTheApplicationsOwnCloseAndQuit) {
  start(slow);
  const auto menu = app->menu();
  ASSERT_TRUE(menu);
  // The menu uses the application's own item ids. Closing a window has no shortcut, and the
  // platform's predefined Quit is absent.
  const auto* quit = menu->find("torva-quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->accelerator, "CmdOrCtrl+Q");
  const auto* close = menu->find("torva-close-window");
  ASSERT_NE(close, nullptr);
  EXPECT_FALSE(close->accelerator);
  EXPECT_EQ(menu->find(shell::Predefined::Quit), nullptr);
}

// With an open edit session every way of closing or quitting is held back once each and the front
// end is told; after the session ends, the same request goes through.
TEST_F(Launch, AnOpenEditSessionHoldsCloseAndQuitBack) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "visible", true); });
  call("launch_ready");
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "closed", true); });
  **core()->edit_session.lock() = std::string("session-1");

  // Quit from the menu, closing the main window and the close-window item are each tried once.
  // Each one adds exactly one editor-close-requested event and leaves the main window open.
  const char* requests[] = {R"({"menu":"torva-quit"})", R"({"close":"main"})", R"({"menu":"torva-close-window"})"};
  std::size_t expected = 0;
  for (const char* request : requests) {
    bridge.send(request);
    ++expected;
    EXPECT_EQ(count([](const object& l) { return is_event(l, "editor-close-requested"); }), expected) << request;
    EXPECT_TRUE(app->window("main")) << request;
  }
  EXPECT_EQ(count([](const object& l) { return l.contains("exit"); }), 0u);
  const auto event = std::find_if(bridge.seen().begin(), bridge.seen().end(),
                                  [](const object& l) { return is_event(l, "editor-close-requested"); });
  // The event carries a null payload.
  EXPECT_TRUE(event->at("payload").is_null());

  **core()->edit_session.lock() = std::nullopt;
  // With the session cleared, the same quit request ends the application.
  bridge.send(R"({"menu":"torva-quit"})");
  EXPECT_EQ(wait_exit(), 0);
}

// Once the bridge's input has ended nobody can finish the edit session: the quit that the end of
// input asks for goes through.
TEST_F(Launch, AnOpenEditSessionDoesNotOutliveTheFrontEnd) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "visible", true); });
  call("launch_ready");
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "closed", true); });
  **core()->edit_session.lock() = std::string("session-1");
  bridge.send(R"({"menu":"torva-quit"})");
  EXPECT_EQ(count([](const object& l) { return is_event(l, "editor-close-requested"); }), 1u);

  // Ending the input asks for a quit, and it goes through without a second close-requested event.
  bridge.close_input();
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(count([](const object& l) { return is_event(l, "editor-close-requested"); }), 1u);
}

TEST_F(Launch, CloseWindowItemWithoutSessionClosesTheMainWindow) {
  start(slow);
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "visible", true); });
  call("launch_ready");
  bridge.wait_for([](const object& l) { return is_window(l, "splash", "closed", true); });
  bridge.send(R"({"menu":"torva-close-window"})");
  bridge.wait_for([](const object& l) { return is_window(l, "main", "closed", true); });
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Launch, RouterIsBehindTheRenderFrameGuard) {
  start(slow);
  // A command arriving from a render frame's address is refused before routing. Unknown commands,
  // and commands about a repository that is not open, get their own errors.
  bridge.send(R"({"id":7,"cmd":"launch_ready","url":"vantrel-render://localhost/t/a/p.html"})");
  EXPECT_EQ(boost::json::value(bridge.answer(7)),
            boost::json::parse(R"({"id":7,"error":"Commands are not available to an HTML render."})"));
  EXPECT_EQ(boost::json::value(call("x")), boost::json::parse(R"({"id":1,"error":"Command x not found"})"));
  EXPECT_EQ(boost::json::value(call("repository_folder_exists", R"({"path":"/nowhere"})")),
            boost::json::parse(R"({"id":2,"error":"This repository is not open."})"));
  // The render scheme answers 404 for a page nobody registered.
  bridge.send(R"({"id":8,"scheme":"vantrel-render","method":"GET","uri":"vantrel-render://localhost/t/a/p.html"})");
  const auto response = bridge.answer(8);
  EXPECT_EQ(response.at("status"), 404);
}

TEST_F(Launch, TheLaunchFoldersAndTheCloneRegistryServeTheProjectCommands) {
  std::filesystem::create_directory(dir / "repo");
  start(slow, {"vantrel", (dir / "repo").string(), "--flag"});
  const std::string folders = boost::json::serialize(boost::json::array{(dir / "repo").string()});
  EXPECT_EQ(boost::json::value(call("take_launch_repositories")),
            boost::json::parse(R"({"id":1,"ok":)" + folders + "}"));
  // The launch folders are handed out once; a second call returns an empty list. "--flag" never
  // becomes a folder.
  EXPECT_EQ(boost::json::value(call("take_launch_repositories")), boost::json::parse(R"({"id":2,"ok":[]})"));

  // The registry of clones is a managed state of its own: a clone reaches it and answers its kind.
  EXPECT_TRUE(app->try_state<git::projects::CloneJobs>());
  const std::string input = R"({"id":"c","url":"no address","parent":")" + dir.path().string() + R"(","name":"n"})";
  // An address that cannot be parsed ends the clone request with the error kind "invalidUrl".
  EXPECT_EQ(boost::json::value(call("clone_repository", R"({"input":)" + input + R"(,"progress":{"$channel":4}})")),
            boost::json::parse(R"({"id":3,"error":"invalidUrl"})"));
  EXPECT_EQ(boost::json::value(call("cancel_clone", R"({"id":"c"})")), boost::json::parse(R"({"id":4,"ok":null})"));
}

TEST(DeepLinkPayload, ReadsOnlyAnArrayOfAddresses) {
  struct Case {
    const char* payload;
    bool links;
  };
  // Only an array whose every element is a string that parses as an address is read as links. The
  // empty array qualifies; a bare string, a number, a null element or an object does not.
  const Case cases[] = {
      {R"(["vantrel://open"])", true},
      {R"(["vantrel:x","https://example.com/a?b"])", true},
      {R"([])", true},
      {R"("vantrel://open")", false},
      {R"([5])", false},
      {R"(["not a url"])", false},
      {R"(["vantrel://open", null])", false},
      {R"({"links":["vantrel://open"]})", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run::reads_as_links(boost::json::parse(c.payload)), c.links) << c.payload;
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = ::pthread_self();
  // Records the stack size and whether the build ran on a thread other than the caller's.
  auto built = run::build_on_context_thread([&]() -> std::expected<shell::Context, std::string> {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &stack);
      ::pthread_attr_destroy(&attributes);
    }
    other_thread = !::pthread_equal(caller, ::pthread_self());
    shell::Context c;
    c.identifier = "dev.vantrel.context-thread";
    return c;
  });
  // Two layers: the outer result says the thread ran and the build finished, and the inner one
  // holds the build's own success or error.
  ASSERT_TRUE(built);
  ASSERT_TRUE(*built);
  EXPECT_EQ((*built)->identifier, "dev.vantrel.context-thread");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, run::context_stack_bytes);
}

TEST(ContextThread, FailuresOfTheBuildComeBackAsText) {
  auto failed = run::build_on_context_thread(
      []() -> std::expected<shell::Context, std::string> { return std::unexpected(std::string("bad config")); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "bad config");
  // A thrown exception comes back as inner error text, just as a returned error does.
  auto threw = run::build_on_context_thread(
      []() -> std::expected<shell::Context, std::string> { throw std::runtime_error("boom"); });
  ASSERT_TRUE(threw);
  EXPECT_EQ(threw->error(), "boom");
}

// The WebSocket layer is quieter than the application's own modules.
TEST_F(Launch, WebSocketModulesRecordWarningsOnly) {
  start(slow);
  // Each WebSocket module drops info and keeps warnings, while the splash module still logs info.
  for (auto module : run::websocket_log_modules) {
    EXPECT_FALSE(os::logger(module)->should_log(spdlog::level::info)) << module;
    EXPECT_TRUE(os::logger(module)->should_log(spdlog::level::warn)) << module;
  }
  EXPECT_TRUE(os::logger("splash")->should_log(spdlog::level::info));
}

}  // namespace

}  // namespace lib_launch_test
