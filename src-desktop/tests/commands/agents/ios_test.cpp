/*
 * Tests the iOS commands through the router over a managed Core. `detect_ios_project` answers
 * which Xcode workspace, Xcode project or Expo app an open worktree holds. A device run starts a
 * terminal that runs the saved run profile and hands an install record to a sink once the run ends
 * with status 0. IosCommands registers every command and opens repositories by writing straight
 * into the Core's repository map. DeviceRun adds git repositories holding an Expo app, saves run
 * profiles through the wire command and polls the terminal list. Installs gathers what the sink
 * receives from another thread, under a mutex, so tests can wait for it.
 */
#include "commands/agents/ios.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/core.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/repo_fixture.hpp"
#include "os/temp_dir.hpp"
#include "workspace/ios_project.hpp"

namespace commands {
namespace commands_agents_ios_test {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using commands_test::Call;
using os_test::write_text;

// The router with every command registered over a managed Core.
class IosCommands : public ::testing::Test {
 protected:
  // Commands are registered and the Core is managed before any test dispatches, so every command
  // resolves and reaches this Core.
  void SetUp() override {
    register_all(*router_);
    fixture_.app().manage(core_);
  }

  // Marks a path as open by inserting a default OpenRepository into the Core's map. Nothing on
  // disk is created or checked, so a folder that does not exist can be opened too.
  void open(const fs::path& path) { (**core_->repositories->lock())[path] = OpenRepository{}; }
  const fs::path& folder() const { return fixture_.folder(); }

  // The answer as text: "ok " and the result's JSON, or "error " and the failure's text.
  std::string call(const std::string& command, const std::string& body) {
    // A false from dispatch fails the test and names the command. The answer is still read
    // afterwards, whatever dispatch returned.
    Call c(command, body);
    EXPECT_TRUE(router_->dispatch(fixture_.app(), c.invocation)) << command;
    auto got = c.get().answer;
    // A string error is unwrapped so tests compare plain text such as "error This repository is
    // not open.". Any other error value is serialised as JSON.
    if (!got) return "error " + (got.error().is_string() ? std::string(got.error().as_string())
                                                         : boost::json::serialize(got.error()));
    return "ok " + boost::json::serialize(*got);
  }

  std::string detect(const fs::path& path) {
    return call("detect_ios_project", boost::json::serialize(object{{"path", path.string()}}));
  }

  commands_test::AppFixture fixture_;
  // The Core keeps its data under the fixture's folder, so every test starts from an empty data
  // folder.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{});
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
};

TEST_F(IosCommands, DetectAnswersTheWorktreesProject) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string answer;
  };
  // Expo answers its scheme from package.json's name ("shop") and its bundleId from app.json. The
  // Xcode identifier uses a build-setting reference, so no bundleId is answered and the scheme is
  // the project's file name ("Shop"). A hostile folder name comes back verbatim in path and
  // scheme, escaped only by JSON.
  const std::vector<Case> cases = {
      {"no project", {{"README.md", "hi"}}, "ok null"},
      {"expo",
       {{"package.json", R"({"name":"shop","dependencies":{"expo":"51"}})"},
        {"app.json", R"({"expo":{"ios":{"bundleIdentifier":"com.example.shop"}}})"}},
       R"(ok {"kind":"expo","path":"app.json","scheme":"shop","bundleId":"com.example.shop"})"},
      {"xcode project in ios without an identifier",
       {{"ios/Shop.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = \"$(BASE).shop\";\n"}},
       R"(ok {"kind":"project","path":"ios/Shop.xcodeproj","scheme":"Shop"})"},
      {"hostile folder name",
       {{"x\"$(rm -rf ~)\n.xcworkspace/contents.xcworkspacedata", ""}},
       R"(ok {"kind":"workspace","path":"x\"$(rm -rf ~)\n.xcworkspace","scheme":"x\"$(rm -rf ~)\n"})"},
  };
  // Each case gets its own worktree (w0, w1, ...) so files written for one case never reach the
  // next case's detection.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path worktree = folder() / ("w" + std::to_string(n++));
    fs::create_directories(worktree);
    for (const auto& [path, content] : c.files) {
      // Parents are made first so nested paths such as ios/Shop.xcodeproj/project.pbxproj can be
      // written.
      fs::create_directories((worktree / path).parent_path());
      write_text(worktree / path, content);
    }
    open(worktree);
    EXPECT_EQ(detect(worktree), c.answer);
  }
}

// package.json and project.pbxproj are FIFOs that have no writer, and opening one for reading
// would block. The answer shows the Expo app is not chosen and the project is still found from its
// folder. The 5-second bound checks that detection never waits on either FIFO.
TEST_F(IosCommands, DetectDoesNotHangOnAFifo) {
  const fs::path worktree = folder() / "w";
  fs::create_directories(worktree);
  ASSERT_EQ(::mkfifo((worktree / "package.json").c_str(), 0600), 0);
  write_text(worktree / "app.json", "{}");
  fs::create_directories(worktree / "App.xcodeproj");
  ASSERT_EQ(::mkfifo((worktree / "App.xcodeproj/project.pbxproj").c_str(), 0600), 0);
  open(worktree);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(detect(worktree), R"(ok {"kind":"project","path":"App.xcodeproj","scheme":"App"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(IosCommands, DetectRefusals) {
  const fs::path worktree = folder() / "w";
  fs::create_directories(worktree / "App.xcodeproj");

  // The worktree holds an App.xcodeproj, yet the request is refused because the folder was never
  // opened.
  EXPECT_EQ(detect(worktree), "error This repository is not open.") << "a folder that is not open is not looked at";
  EXPECT_EQ(detect(worktree / "."), "error This repository is not open.");

  // A missing path and a non-string path are both refused, and the first refusal's text names the
  // field.
  const std::string missing = call("detect_ios_project", "{}");
  EXPECT_TRUE(missing.starts_with("error ")) << missing;
  EXPECT_NE(missing.find("path"), std::string::npos) << missing;
  const std::string wrong = call("detect_ios_project", R"({"path":7})");
  EXPECT_TRUE(wrong.starts_with("error ")) << wrong;

  // An open repository whose folder has gone has no project.
  const fs::path gone = folder() / "gone";
  // The path is opened without creating its folder.
  open(gone);
  EXPECT_EQ(detect(gone), "ok null");
}

// The installs a device run hands over, as the device manager would receive them.
class Installs {
 public:
  // The sink captures this, so an Installs must outlive every run given its sink. The notify under
  // the lock wakes wait_for_one.
  InstallSink sink() {
    return [this](RunInstall install) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(install));
      changed_.notify_all();
    };
  }
  std::vector<RunInstall> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Answers false if no install has arrived within 10 seconds.
  bool wait_for_one() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !got_.empty(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RunInstall> got_;
};

class DeviceRun : public IosCommands {
 protected:
  // An Expo app "shop" with the bundle identifier given (none: no identifier) in a repository with
  // one commit on "main".
  fs::path expo_repo(const std::string& name, std::optional<std::string> bundle, bool commit = true) {
    // With commit false, HEAD stays unborn, which the refusal test relies on.
    const fs::path repo = git_test::init_repo(folder() / name);
    write_text(repo / "package.json", R"({"name":"shop","dependencies":{"expo":"51"}})");
    // Without a bundle, app.json holds an empty expo object, so the app is still detected but has
    // no identifier.
    write_text(repo / "app.json", bundle ? R"({"expo":{"ios":{"bundleIdentifier":")" + *bundle + R"("}}})"
                                         : std::string(R"({"expo":{}})"));
    if (commit) git_test::commit_all(repo, "app");
    open(repo);
    return repo;
  }

  // Blocks on the app's runtime until the terminal has started, at a size of 80 by 24. The
  // install, if any, arrives later through the sink.
  std::expected<model::TerminalInfo, std::string> start(const fs::path& path, InstallSink sink,
                                                        std::string device = "SIM-1") {
    return fixture_.app().runtime().block_on(
        start_device_run_reporting(*core_, path, std::move(device), 80, 24, std::move(sink)));
  }

  // The profile is saved through the set_run_profile command. ASSERT here returns only from this
  // helper.
  void save_run(const fs::path& path, const std::string& run) {
    const std::string saved =
        call("set_run_profile", boost::json::serialize(object{{"path", path.string()}, {"run", run}}));
    ASSERT_TRUE(saved.starts_with("ok ")) << saved;
  }

  // Waits until the run's terminal has ended and answers its exit code.
  std::optional<std::uint32_t> wait_for_end(const fs::path& path, const std::string& id) {
    // Polls up to 1000 times every 10 ms (about 10 s) for the terminal with this id to have
    // exited, then answers its exit code.
    for (int i = 0; i < 1000; ++i) {
      auto listed = core_->terminals.list(path);
      if (listed) {
        for (const auto& t : *listed)
          if (t.id == id && t.exited) return t.exit_code;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the run did not end";
    return std::nullopt;
  }

  // Counts 0 when the terminals cannot be listed.
  std::size_t terminals(const fs::path& path) {
    auto listed = core_->terminals.list(path);
    return listed ? listed->size() : 0;
  }
};

// The terminal's title comes from the package name. installed_at is in milliseconds since the
// epoch and must be no earlier than the start.
TEST_F(DeviceRun, ASuccessfulRunRecordsItsInstallOnceItEnds) {
  const fs::path repo = expo_repo("app", "com.example.shop");
  save_run(repo, "exit 0");
  Installs installs;
  const auto before = std::chrono::system_clock::now();
  auto started = start(repo, installs.sink());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->shell, "Run · shop");
  EXPECT_EQ(started->path, repo.string());
  ASSERT_TRUE(installs.wait_for_one());
  const auto got = installs.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].device_id, "SIM-1");
  EXPECT_EQ(got[0].bundle_id, "com.example.shop");
  EXPECT_EQ(got[0].worktree, repo.string());
  EXPECT_EQ(got[0].branch, "main");
  EXPECT_EQ(got[0].commit, git_test::head_oid(repo));
  EXPECT_GE(got[0].installed_at,
            std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
}

// With agent services set, the wire command start_device_run records the install in the services'
// device list instead of a test sink. The loop polls for about 10 s. The services are stopped at
// the end so no helper outlives the test.
TEST_F(DeviceRun, TheWindowsRunRecordsItsInstallWithTheDevicePreviews) {
  core_->agents = std::make_shared<const agent::services::AgentServices>(
      agent::services::AgentServices::open(folder() / "data", "1.2.3", fixture_.app().runtime()));
  const fs::path repo = expo_repo("app", "com.example.shop");
  save_run(repo, "exit 0");
  const std::string started = call(
      "start_device_run",
      boost::json::serialize(object{{"path", repo.string()}, {"deviceId", "SIM-1"}, {"cols", 80}, {"rows", 24}}));
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  std::vector<agent::model::DeviceInstall> installs;
  for (int i = 0; i < 1000 && installs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    installs = core_->agents->devices.installs();
  }
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].device_id, "SIM-1");
  EXPECT_EQ(installs[0].bundle_id, "com.example.shop");
  EXPECT_EQ(installs[0].worktree, repo.string());
  EXPECT_EQ(installs[0].branch, "main");
  EXPECT_EQ(installs[0].commit, git_test::head_oid(repo));
  EXPECT_GT(installs[0].installed_at, 0u);
  core_->agents->stop_all_blocking();
}

TEST_F(DeviceRun, RunsThatFailOrHaveNoBundleIdentifierRecordNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> bundle;
    std::string run;
    std::optional<std::uint32_t> code;
  };
  // A run that exits 1 and a run without a bundle identifier both end without a record. Each case
  // also checks the exit code the terminal reports.
  const std::vector<Case> cases = {
      {"status 1", "com.example.shop", "exit 1", 1u},
      {"no bundle identifier", std::nullopt, "exit 0", 0u},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = expo_repo("r" + std::to_string(n++), c.bundle);
    save_run(repo, c.run);
    Installs installs;
    auto started = start(repo, installs.sink());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(wait_for_end(repo, started->id), c.code);
    EXPECT_TRUE(installs.got().empty());
  }

  // Without a saved command an Xcode project runs the generated build; this machine has no
  // simulator tools, so the build fails in its terminal and nothing is installed.
  const fs::path xcode = git_test::init_repo(folder() / "xcode");
  git_test::write_file(xcode / "Shop.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.example.shop;\n");
  git_test::commit_all(xcode, "app");
  open(xcode);
  Installs installs;
  auto started = start(xcode, installs.sink());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->shell, "Run · Shop");
  // Any non-zero or missing exit code passes, since the build fails without simulator tools.
  EXPECT_NE(wait_for_end(xcode, started->id), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(installs.got().empty());
}

TEST_F(DeviceRun, ADetachedHeadRunsAndRecordsNoBranch) {
  const fs::path repo = expo_repo("detached", "com.example.shop");
  // A detached HEAD still runs, and its install carries no branch.
  git_test::git(repo, {"checkout", "-q", "--detach"});
  save_run(repo, "true");
  Installs installs;
  auto started = start(repo, installs.sink());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(installs.wait_for_one());
  EXPECT_EQ(installs.got()[0].branch, std::nullopt);
}

TEST_F(DeviceRun, RefusalsStartNoTerminal) {
  // No project: refused even with a saved command.
  const fs::path plain = git_test::repo_with_commit(folder() / "plain");
  open(plain);
  save_run(plain, "exit 0");
  // An empty sink is enough because every refusal comes before a run starts.
  EXPECT_EQ(start(plain, {}), std::unexpected(std::string("This worktree has no iOS project.")));
  EXPECT_EQ(terminals(plain), 0u);

  // A repository without commits: the git error of "rev-parse HEAD".
  const fs::path empty = expo_repo("empty", "com.example.shop", /*commit=*/false);
  auto unborn = start(empty, {});
  ASSERT_FALSE(unborn);
  EXPECT_NE(unborn.error().find("HEAD"), std::string::npos) << unborn.error();
  EXPECT_EQ(terminals(empty), 0u);

  // Not open; being removed.
  EXPECT_EQ(start(folder() / "nowhere", {}), std::unexpected(std::string("This repository is not open.")));
  const fs::path app = expo_repo("removing", "com.example.shop");
  (**core_->removing->lock()).insert(app);
  auto refused = start(app, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(terminals(app), 0u);

  // The wire form checks its arguments before any work.
  for (const std::string body : {R"({"path":"/x","deviceId":"S","cols":80})", R"({"path":"/x","deviceId":7,"cols":80,"rows":24})",
                                 R"({"path":"/x","deviceId":"S","cols":70000,"rows":24})"}) {
    const std::string answer = call("start_device_run", body);
    EXPECT_TRUE(answer.starts_with("error ")) << body << " -> " << answer;
  }
}

TEST_F(DeviceRun, TwoWorktreesShareTheProfileButBuildApart) {
  const fs::path repo = expo_repo("main-wt", "com.example.shop");
  const fs::path linked = folder() / "linked";
  // The linked worktree on "feat" shares the repository. The profile is saved for repo only, yet
  // both runs use it.
  git_test::git(repo, {"worktree", "add", "-q", "-b", "feat", linked.string()});
  open(linked);
  // Each run writes the derived-data folder it was given into derived.txt in its own worktree.
  save_run(repo, "printf '%s' \"$VANTREL_DERIVED_DATA\" > derived.txt");
  Installs first, second;
  auto a = start(repo, first.sink());
  auto b = start(linked, second.sink());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(first.wait_for_one() && second.wait_for_one());
  EXPECT_EQ(second.got()[0].branch, "feat");
  const std::string built_a = git_test::read_file(repo / "derived.txt");
  const std::string built_b = git_test::read_file(linked / "derived.txt");
  // Each worktree's folder comes from derived_data(data_dir, worktree), so concurrent builds never
  // share one.
  EXPECT_EQ(fs::path(built_a), ::workspace::runs::derived_data(core_->data_dir, repo));
  EXPECT_EQ(fs::path(built_b), ::workspace::runs::derived_data(core_->data_dir, linked));
  EXPECT_NE(built_a, built_b);
}

}  // namespace
}  // namespace commands_agents_ios_test
}  // namespace commands
