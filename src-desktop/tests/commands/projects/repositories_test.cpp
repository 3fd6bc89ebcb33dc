// Opening and closing repositories, the folders of the command line, the parent folder of new

#include "support/agent_error.hpp"
// clones, and clones over git's HTTP transport with their progress and cancellation, all through
// the router in process against real repositories, a real chat engine and real agent services.

#include "commands/projects/repositories.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "agent/engine/host/services_chat_agents.hpp"
#include "agent/engine/host/chat.hpp"
#include "agent/services/agent_services.hpp"
#include "commands/app_fixture.hpp"
#include "commands/helpers.hpp"
#include "commands/register.hpp"
#include "commands/router.hpp"
#include "git/locks.hpp"
#include "git/repo_fixture.hpp"
#include "os/process.hpp"
#include "projects/recents.hpp"
#include "support/fake_git_http_server.hpp"
#include "support/recording_sessions.hpp"
#include "support/scoped_env.hpp"

namespace commands {
namespace commands_projects_repositories_test {
namespace {

namespace fs = std::filesystem;
using boost::json::value;
using commands_test::Call;
using git_test::git;
using namespace std::chrono_literals;

std::string text(const value& v) { return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The messages a page received on its channels.
class ChannelRecorder {
 public:
  std::shared_ptr<const shell::Channel::Sink> sink() {
    return std::make_shared<const shell::Channel::Sink>([this](std::uint64_t channel, value message) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(channel, std::move(message));
    });
  }
  std::vector<value> on(std::uint64_t channel) const {
    std::lock_guard lock(mutex_);
    std::vector<value> out;
    for (const auto& [id, message] : messages_)
      if (id == channel) out.push_back(message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, value>> messages_;
};

class Repositories : public ::testing::Test {
 protected:
  Repositories() {
    register_all(*router_);
    fixture_.app().manage(core_);
    fixture_.app().manage(jobs_);
    repo_ = fs::canonical(git_test::repo_with_commit(folder() / "repo"));
  }
  ~Repositories() override {
    // The engine and the agent services go before the runtime they run on.
    core_->chat = std::unexpected(std::string(chat_not_started));
    core_->agents.reset();
  }

  const fs::path& folder() const { return fixture_.folder(); }

  // Starts a call; the test waits for its answer.
  std::unique_ptr<Call> start(const std::string& command, const value& body) {
    auto call = std::make_unique<Call>(command, boost::json::serialize(body));
    call->invocation.channels = channels_.sink();
    EXPECT_TRUE(router_->dispatch(fixture_.app(), call->invocation)) << command;
    return call;
  }
  shell::Answer call(const std::string& command, const value& body) { return start(command, body)->get().answer; }

  value open(const fs::path& path, std::optional<bool> restore = std::nullopt) {
    boost::json::object body{{"path", path.string()}};
    if (restore) body["restore"] = *restore;
    auto answer = call("open_repository", body);
    if (!answer) throw std::runtime_error("open_repository failed: " + text(answer.error()));
    return *answer;
  }

  std::vector<fs::path> open_paths() {
    std::vector<fs::path> out;
    for (const auto& [path, entry] : **core_->repositories->lock()) out.push_back(path);
    return out;
  }

  std::vector<std::string> recent_paths() {
    auto list = projects::recents::list(core_->data_dir);
    if (!list) throw std::runtime_error(list.error());
    std::vector<std::string> out;
    for (const auto& entry : *list) out.push_back(entry.path);
    return out;
  }

  void poison(Guarded<RepositoryMap>& guarded) {
    try {
      auto held = guarded.lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(guarded.poisoned());
  }

  commands_test::AppFixture fixture_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>(folder() / "data", std::vector<std::string>{"a", "../b"});
  std::shared_ptr<git::projects::CloneJobs> jobs_ = std::make_shared<git::projects::CloneJobs>();
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  ChannelRecorder channels_;
  fs::path repo_;
};

// ---- Opening ----

TEST_F(Repositories, OpeningFindsTheTopLevelAndTheMainWorkingTree) {
  git(repo_, {"worktree", "add", "-q", "-b", "side", (folder() / "linked").string()});
  git_test::write_file(repo_ / "sub" / "file.txt", "x");
  // A worktree of a bare repository: its common folder is not named ".git".
  git(folder(), {"clone", "-q", "--bare", repo_.string(), (folder() / "bare.git").string()});
  git(folder() / "bare.git", {"worktree", "add", "-q", (folder() / "of-bare").string(), "main"});
  const fs::path linked = fs::canonical(folder() / "linked");
  const fs::path of_bare = fs::canonical(folder() / "of-bare");
  const fs::path bare = fs::canonical(folder() / "bare.git");

  struct Case {
    fs::path asked;
    fs::path path;
    fs::path main;
    fs::path common;
    std::string name;
    std::string branch;
  };
  const Case cases[] = {
      {repo_, repo_, repo_, repo_ / ".git", "repo", "main"},
      {repo_ / "sub", repo_, repo_, repo_ / ".git", "repo", "main"},
      {repo_ / "sub" / "file.txt", repo_, repo_, repo_ / ".git", "repo", "main"},
      {repo_ / "sub" / "not yet", repo_, repo_, repo_ / ".git", "repo", "main"},
      {linked, linked, repo_, repo_ / ".git", "linked", "side"},
      {of_bare, of_bare, of_bare, bare, "of-bare", "main"},
  };
  for (const Case& c : cases) {
    const value info = open(c.asked);
    const auto& o = info.as_object();
    std::vector<std::string> keys;
    for (const auto& field : o) keys.emplace_back(field.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "mainPath", "commonPath", "name", "head"})) << c.asked;
    EXPECT_EQ(text(o.at("path")), c.path.string()) << c.asked;
    EXPECT_EQ(text(o.at("mainPath")), c.main.string()) << c.asked;
    EXPECT_EQ(text(o.at("commonPath")), c.common.string()) << c.asked;
    EXPECT_EQ(text(o.at("name")), c.name) << c.asked;
    EXPECT_EQ(text(o.at("head").at("branch")), c.branch) << c.asked;
    EXPECT_EQ(text(o.at("head").at("oid")), git_test::head_oid(c.path)) << c.asked;
    // The top level is registered, never the folder asked about; the recent list names the main
    // working tree.
    const auto paths = open_paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), c.path), paths.end()) << c.asked;
    EXPECT_EQ(recent_paths().front(), c.main.string()) << c.asked;
  }
  EXPECT_EQ(open_paths(), (std::vector<fs::path>{linked, of_bare, repo_}));
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{of_bare.string(), repo_.string()}));
}

TEST_F(Repositories, ReopeningKeepsOneEntryAndRestoringLeavesTheRecentListAlone) {
  const fs::path other = fs::canonical(git_test::repo_with_commit(folder() / "other"));
  open(repo_);
  open(other);
  open(repo_ / "");
  EXPECT_EQ(open_paths(), (std::vector<fs::path>{other, repo_}));
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{repo_.string(), other.string()}));

  open(other, true);
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{repo_.string(), other.string()}));
  // Absent, null and false alike: recorded.
  open(other, false);
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{other.string(), repo_.string()}));
  auto answer = call("open_repository", {{"path", repo_.string()}, {"restore", nullptr}});
  ASSERT_TRUE(answer) << text(answer.error());
  EXPECT_EQ(recent_paths(), (std::vector<std::string>{repo_.string(), other.string()}));

  // A fresh description each time: the head moved.
  git_test::write_file(repo_ / "next", "x");
  const std::string moved = git_test::commit_all(repo_, "next");
  EXPECT_EQ(text(open(repo_).at("head").at("oid")), moved);
  EXPECT_EQ(open_paths().size(), 2u);
}

TEST_F(Repositories, ConcurrentOpeningsOfOneRepositoryLeaveOneEntry) {
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 8; ++i) {
    const fs::path asked = i % 2 == 0 ? repo_ : repo_ / "missing-file";
    calls.push_back(start("open_repository", {{"path", asked.string()}, {"restore", i % 3 == 0}}));
  }
  for (auto& c : calls) {
    auto answer = c->get().answer;
    ASSERT_TRUE(answer) << text(answer.error());
    EXPECT_EQ(text(answer->at("path")), repo_.string());
  }
  EXPECT_EQ(open_paths(), std::vector<fs::path>{repo_});
  EXPECT_EQ(recent_paths(), std::vector<std::string>{repo_.string()});
}

TEST_F(Repositories, RefusedOpeningsRegisterNothing) {
  const fs::path plain = folder() / "plain";
  fs::create_directories(plain);
  auto outside = call("open_repository", {{"path", plain.string()}});
  ASSERT_FALSE(outside);
  EXPECT_NE(text(outside.error()).find("not a git repository"), std::string::npos) << text(outside.error());

  {
    WorktreeRemovals removal(*core_);
    ASSERT_TRUE(removal.reserve(repo_));
    for (const fs::path& asked : {repo_, repo_ / "README.md"}) {
      auto removing = call("open_repository", {{"path", asked.string()}});
      ASSERT_FALSE(removing);
      EXPECT_EQ(text(removing.error()), being_removed_text);
    }
  }
  EXPECT_TRUE(open_paths().empty());
  EXPECT_FALSE(fs::exists(core_->data_dir / projects::recents::file_name));

  struct Case {
    value body;
    std::string error;
  };
  const Case bad[] = {
      {{{"path", 5}}, "invalid args `path` for command `open_repository`: "},
      {value(boost::json::object{}), "invalid args `path` for command `open_repository`: "},
      {{{"path", repo_.string()}, {"restore", "yes"}}, "invalid args `restore` for command `open_repository`: "},
  };
  for (const Case& c : bad) {
    auto answer = call("open_repository", c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_TRUE(text(answer.error()).starts_with(c.error)) << text(answer.error());
  }
  EXPECT_TRUE(open_paths().empty());
}

// A repository whose configuration names a plain folder as its worktree: every one of the
// opening's parallel git queries fails at once. The first failure is the answer, each time, and the
// cancellation it sends the others must not meet them as they end.
TEST_F(Repositories, AnOpeningWhoseQueriesAllFailAtOnceIsRefusedEachTime) {
  const fs::path odd = folder() / "odd";
  fs::create_directories(odd);
  git(odd, {"init", "-q", "-b", "main"});
  git(odd, {"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "--allow-empty", "-m", "a"});
  const fs::path elsewhere = folder() / "elsewhere";
  fs::create_directories(elsewhere);
  git(odd, {"config", "core.worktree", elsewhere.string()});
  for (int i = 0; i < 20; ++i) {
    auto answer = call("open_repository", {{"path", odd.string()}});
    ASSERT_FALSE(answer) << i;
    EXPECT_FALSE(text(answer.error()).empty());
  }
  EXPECT_TRUE(open_paths().empty());
}

// The paths of the "repo:changed" events the application sends within `window`.
std::vector<std::string> changed_events(int output, std::chrono::milliseconds window) {
  std::vector<std::string> out;
  std::string buffer;
  const auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const auto line = boost::json::parse(buffer.substr(0, nl));
      buffer.erase(0, nl + 1);
      if (line.as_object().contains("event") && line.at("event") == "repo:changed")
        out.emplace_back(line.at("payload").at("path").as_string());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return out;
    pollfd p{output, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(output, chunk, sizeof chunk);
    if (n <= 0) return out;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST_F(Repositories, AnOpenRepositoryAnnouncesItsChangesThroughOneWatcherUntilItIsClosed) {
  open(repo_);
  open(repo_);
  git_test::write_file(repo_ / "README.md", "changed\n");
  EXPECT_EQ(changed_events(fixture_.output(), 2500ms), std::vector<std::string>{repo_.string()});
  ASSERT_TRUE(call("close_repository", {{"path", repo_.string()}}));
  git_test::write_file(repo_ / "README.md", "changed again\n");
  EXPECT_EQ(changed_events(fixture_.output(), 1500ms), std::vector<std::string>{});
}

TEST_F(Repositories, AWorktreeThatVanishesWhileItIsReadIsNotRegistered) {
  // Git's status asks the file-system monitor hook first; this one waits for the other queries to
  // be done and then moves the working tree away, so that git's facts are all read but the folder is
  // gone before the insertion.
  const fs::path hook = folder() / "hook.sh";
  git_test::write_file(hook, "#!/bin/sh\nsleep 1\nmv '" + repo_.string() + "' '" + (folder() / "moved").string() +
                                 "' 2>/dev/null\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  git(repo_, {"config", "core.fsmonitor", hook.string()});
  auto answer = call("open_repository", {{"path", repo_.string()}});
  ASSERT_TRUE(fs::exists(folder() / "moved"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(text(answer.error()), worktree_gone_text);
  EXPECT_TRUE(open_paths().empty());
  EXPECT_FALSE(fs::exists(core_->data_dir / projects::recents::file_name));
}

TEST_F(Repositories, AFailedRecordingIsAnsweredButTheRepositoryStaysOpen) {
  // A settings file that cannot be read is never overwritten.
  fs::create_directories(core_->data_dir / projects::recents::file_name);
  auto answer = call("open_repository", {{"path", repo_.string()}});
  ASSERT_FALSE(answer);
  // The list's own text.
  const auto direct = projects::recents::record(core_->data_dir, model::RepositoryInfo{.main_path = repo_.string()});
  ASSERT_FALSE(direct);
  EXPECT_EQ(text(answer.error()), direct.error());
  EXPECT_EQ(open_paths(), std::vector<fs::path>{repo_});
  // Restoring does not touch the list, so it succeeds.
  EXPECT_EQ(text(open(repo_, true).at("path")), repo_.string());
}

TEST_F(Repositories, ABrokenLockRefusesOpeningAndClosing) {
  poison(*core_->repositories);
  for (const char* command : {"open_repository", "close_repository"}) {
    auto answer = call(command, {{"path", repo_.string()}});
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(text(answer.error()), "poisoned lock: another task failed inside") << command;
  }
  EXPECT_TRUE(core_->repositories->lock_anyway()->empty());
}

// ---- Closing ----

// A look-up of an agent program that runs a long `sleep` as the login shell would, in the
// repository, until it is stopped.
agent::services::AgentServicesOptions hanging_lookup(std::shared_ptr<std::atomic<pid_t>> shell) {
  agent::services::AgentServicesOptions options;
  options.resolve_executable = [shell](std::string, agent::services::SpawnCallback on_spawn)
      -> boost::asio::awaitable<std::optional<std::string>> {
    auto child = os::Command("sleep").arg("30").own_process_group().kill_on_drop().spawn();
    if (!child) co_return std::nullopt;
    shell->store(child->pid());
    on_spawn(static_cast<std::uint32_t>(child->pid()));
    auto status = co_await child->wait();
    (void)status;
    co_return std::nullopt;
  };
  return options;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST_F(Repositories, ClosingForgetsTheEntryAndStopsWhatRunsInTheFolder) {
  auto shell = std::make_shared<std::atomic<pid_t>>(0);
  auto agents = agent::services::AgentServices::open(core_->data_dir, "1.0.0", fixture_.runtime(), hanging_lookup(shell));
  auto sessions = std::make_shared<support::RecordingSessions>();
  auto chat = agent::engine::host::Chat::open(core_->data_dir, std::make_shared<agent::engine::host::ServicesChatAgents>(agents.registry, agents.launcher, agents.drafts),
                                              sessions, fixture_.runtime());
  ASSERT_TRUE(chat) << chat.error().message();
  core_->agents = std::make_shared<const agent::services::AgentServices>(agents);
  core_->chat = std::move(*chat);

  open(repo_);
  const fs::path other = fs::canonical(git_test::repo_with_commit(folder() / "other"));
  open(other);
  sessions->set_live("t-repo", repo_);
  sessions->set_live("t-other", other);
  // An agent program's look-up at work in the repository.
  auto reading = boost::asio::co_spawn(fixture_.runtime().executor(),
                                       agents.launcher.instance_models("claude", repo_, [] { return true; }),
                                       boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return shell->load() != 0; }));

  // The key is compared as a path: a trailing separator names the same entry.
  auto closed = call("close_repository", {{"path", repo_.string() + "/"}});
  ASSERT_TRUE(closed) << text(closed.error());
  EXPECT_TRUE(closed->is_null());
  EXPECT_EQ(open_paths(), std::vector<fs::path>{other});

  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto models = reading.get();
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), "The agent was stopped.");
  EXPECT_TRUE(eventually([&] { return process_gone(shell->load()); }));
  ASSERT_TRUE(eventually([&] { return !sessions->calls("stop").empty(); }));
  std::this_thread::sleep_for(50ms);
  const auto stops = sessions->calls("stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].key, "t-repo");

  // A folder that was never opened: no error, and its sessions still stop.
  const fs::path never = folder() / "never";
  sessions->set_live("t-never", never);
  auto unopened = call("close_repository", {{"path", never.string()}});
  ASSERT_TRUE(unopened) << text(unopened.error());
  EXPECT_TRUE(unopened->is_null());
  ASSERT_TRUE(eventually([&] { return sessions->calls("stop").size() == 2; }));
  EXPECT_EQ(sessions->calls("stop")[1].key, "t-never");
  EXPECT_EQ(open_paths(), std::vector<fs::path>{other});
}

TEST_F(Repositories, ClosingWithoutAnEngineOrAgentServices) {
  open(repo_);
  auto closed = call("close_repository", {{"path", repo_.string()}});
  ASSERT_TRUE(closed) << text(closed.error());
  EXPECT_TRUE(open_paths().empty());
  // Closed twice: still no error.
  EXPECT_TRUE(call("close_repository", {{"path", repo_.string()}}));
  auto bad = call("close_repository", {{"path", nullptr}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(text(bad.error()).starts_with("invalid args `path` for command `close_repository`: "));
}

// ---- Launch folders and the parent of new clones ----

TEST_F(Repositories, TheLaunchFoldersAreHandedOverOnce) {
  Call first("take_launch_repositories");
  ASSERT_TRUE(router_->dispatch(fixture_.app(), first.invocation));
  ASSERT_TRUE(first.answered_within(0ms));  // synchronous
  EXPECT_EQ(*first.get().answer, boost::json::parse(R"(["a","../b"])"));
  EXPECT_EQ(*call("take_launch_repositories", boost::json::object{}), boost::json::parse("[]"));
}

TEST_F(Repositories, TheParentOfNewClonesIsTheCodeFolderWhenThereIsOne) {
  const fs::path home = folder() / "home";
  fs::create_directories(home / "elsewhere");
  test_support::ScopedEnv env("HOME", home.string());
  struct Case {
    std::string code;  // what "Code" is: "", "file", "folder", "link to folder", "dangling link"
    fs::path answer;
  };
  const Case cases[] = {
      {"", home},
      {"file", home},
      {"folder", home / "Code"},
      {"link to folder", home / "Code"},
      {"dangling link", home},
  };
  for (const Case& c : cases) {
    fs::remove_all(home / "Code");
    if (c.code == "file") git_test::write_file(home / "Code", "x");
    if (c.code == "folder") fs::create_directory(home / "Code");
    if (c.code == "link to folder") fs::create_directory_symlink(home / "elsewhere", home / "Code");
    if (c.code == "dangling link") fs::create_directory_symlink(home / "gone", home / "Code");
    auto answer = call("project_parent", boost::json::object{});
    ASSERT_TRUE(answer) << c.code << ": " << text(answer.error());
    EXPECT_EQ(text(*answer), c.answer.string()) << c.code;
  }
}

// ---- Clones ----

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// The processes whose command line mentions `needle`.
std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

class Clones : public Repositories {
 protected:
  Clones() {
    // The served repository has history enough for every stage of a clone.
    for (int i = 0; i < 30; ++i) git_test::write_file(repo_ / "files" / std::to_string(i), std::string(4000, 'a' + i % 26));
    git_test::commit_all(repo_, "files");
    git_test::write_file(repo_ / "files" / "0", std::string(4000, 'z') + "changed");
    git_test::commit_all(repo_, "change");
    git(folder(), {"clone", "-q", "--bare", repo_.string(), (served_ / "project.git").string()});
    fs::create_directories(parent_);
    parent_ = fs::canonical(parent_);
  }

  value input(const std::string& id, const std::string& url, const std::string& name) const {
    return {{"id", id}, {"url", url}, {"parent", parent_.string()}, {"name", name}};
  }
  std::unique_ptr<Call> clone(const std::string& id, const std::string& url, const std::string& name,
                              std::uint64_t channel = 1) {
    return start("clone_repository", {{"input", input(id, url, name)}, {"progress", {{"$channel", channel}}}});
  }
  shell::Answer cancel(const std::string& id) { return call("cancel_clone", {{"id", id}}); }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path served_ = folder() / "served";
  test_support::FakeGitHttpServer server_{served_};
  fs::path parent_ = folder() / "clones";
};

TEST_F(Clones, AClonePublishesTheRepositoryAndReportsItsProgress) {
  auto answer = clone("one", server_.base() + "/git/project.git", "copy", 7)->get().answer;
  ASSERT_TRUE(answer) << text(answer.error());
  EXPECT_EQ(text(*answer), (parent_ / "copy").string());
  EXPECT_EQ(git_test::head_oid(parent_ / "copy"), git_test::head_oid(repo_));
  EXPECT_EQ(git_test::read_file(parent_ / "copy" / "files" / "29"), std::string(4000, 'a' + 29 % 26));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"copy"});
  EXPECT_TRUE(server_.wait_for_request("POST /git/project.git/git-upload-pack"));

  const auto messages = channels_.on(7);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), boost::json::parse(R"({"stage":"connecting","percent":null})"));
  const std::vector<std::string> stages{"connecting", "receiving", "resolving", "checkout"};
  std::size_t reached = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const auto& m = messages[i].as_object();
    ASSERT_EQ(m.size(), 2u) << messages[i];
    const auto stage = std::find(stages.begin(), stages.end(), text(m.at("stage")));
    ASSERT_NE(stage, stages.end()) << messages[i];
    ASSERT_NE(stage, stages.begin()) << "connecting is sent once";
    const auto index = static_cast<std::size_t>(stage - stages.begin());
    EXPECT_GE(index, reached) << "stages come in order";
    reached = index;
    ASSERT_TRUE(m.at("percent").is_int64()) << messages[i];
    EXPECT_GE(m.at("percent").as_int64(), 0);
    EXPECT_LE(m.at("percent").as_int64(), 100);
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), boost::json::parse(R"({"stage":"receiving","percent":100})")),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), boost::json::parse(R"({"stage":"resolving","percent":100})")),
            messages.end());

  // The id is free again at once.
  EXPECT_TRUE(jobs_->start("one"));
}

TEST_F(Clones, FailuresAnswerTheirKindAndLeaveNothingBehind) {
  fs::create_directories(parent_ / "taken");
  const std::string good = server_.base() + "/git/project.git";
  struct Case {
    std::string url;
    std::string name;
    std::string kind;
  };
  const Case cases[] = {
      {server_.base() + "/private/project.git", "a", "authentication"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/git/project.git", "b", "network"},
      {server_.base() + "/git/missing.git", "c", "failed"},
      {"file://" + (served_ / "project.git").string(), "d", "invalidUrl"},
      {"http://user:secret@127.0.0.1/x.git", "e", "invalidUrl"},
      // The address is looked at before the destination.
      {"not an address", "taken", "invalidUrl"},
      {good, "taken", "destinationExists"},
      {good, "..", "invalidDestination"},
      {good, "-x", "invalidDestination"},
      {good, " x", "invalidDestination"},
      {good, "a/b", "invalidDestination"},
  };
  for (const Case& c : cases) {
    auto answer = clone("failing", c.url, c.name)->get().answer;
    ASSERT_FALSE(answer) << c.url << " " << c.name;
    EXPECT_EQ(answer.error(), value(c.kind.c_str())) << c.url << " " << c.name;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{"taken"});

  // A parent that is relative or no folder.
  for (const std::string& parent : {std::string("clones"), (parent_ / "taken" / "none").string()}) {
    auto answer = start("clone_repository", {{"input", {{"id", "p"}, {"url", good}, {"parent", parent}, {"name", "n"}}},
                                             {"progress", {{"$channel", 1}}}})
                      ->get()
                      .answer;
    ASSERT_FALSE(answer) << parent;
    EXPECT_EQ(answer.error(), value("invalidDestination")) << parent;
  }
  EXPECT_TRUE(jobs_->start("failing"));
}

TEST_F(Clones, BadArgumentsAreRefusedBeforeAnythingStarts) {
  const std::string good = server_.base() + "/git/project.git";
  struct Case {
    value body;
    std::string error;
  };
  const Case cases[] = {
      {{{"input", input("x", good, "n")}}, "invalid args `progress` for command `clone_repository`: "},
      {{{"input", input("x", good, "n")}, {"progress", 5}}, "invalid args `progress` for command `clone_repository`: "},
      {{{"input", {{"id", "x"}, {"url", good}}}, {"progress", {{"$channel", 1}}}},
       "invalid args `input` for command `clone_repository`: "},
      {{{"progress", {{"$channel", 1}}}}, "invalid args `input` for command `clone_repository`: "},
  };
  for (const Case& c : cases) {
    auto answer = call("clone_repository", c.body);
    ASSERT_FALSE(answer) << c.body;
    EXPECT_TRUE(text(answer.error()).starts_with(c.error)) << text(answer.error());
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(jobs_->start("x"));
  auto bad_cancel = call("cancel_clone", boost::json::object{});
  ASSERT_FALSE(bad_cancel);
  EXPECT_TRUE(text(bad_cancel.error()).starts_with("invalid args `id` for command `cancel_clone`: "));
}

TEST_F(Clones, AStalledCloneIsCancelledWithGitsWholeGroupAndItsIdIsTakenMeanwhile) {
  const std::string url = server_.base() + "/stall/project.git";
  auto pending = clone("stalled", url, "stalled");
  ASSERT_TRUE(server_.wait_for_request("GET /stall/project.git/info/refs"));
  ASSERT_FALSE(processes_with(url).empty()) << "git runs";
  EXPECT_EQ(leftovers().size(), 1u) << "the temporary folder exists";

  // The same id again: refused at once, and the first clone runs on.
  auto second = clone("stalled", server_.base() + "/git/project.git", "other")->get().answer;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), value("busy"));
  EXPECT_FALSE(pending->answered_within(100ms));

  // Cancelling an id that is not running changes nothing.
  auto unknown = cancel("nobody");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->is_null());
  EXPECT_FALSE(pending->answered_within(100ms));

  auto cancelled = cancel("stalled");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  auto answer = pending->get().answer;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), value("cancelled"));
  EXPECT_TRUE(eventually([&] { return processes_with(url).empty(); })) << "a git of the clone survived";
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(channels_.on(1), std::vector<value>{boost::json::parse(R"({"stage":"connecting","percent":null})")});
  EXPECT_TRUE(jobs_->start("stalled"));
}

TEST_F(Clones, ACancelWhileWaitingForTheDestinationsLockEndsBeforeAnythingIsMade) {
  auto guard = fixture_.runtime().block_on(git::write_lock(parent_ / "locked"));
  auto pending = clone("waiting", server_.base() + "/git/project.git", "locked");
  EXPECT_FALSE(pending->answered_within(200ms));
  EXPECT_TRUE(leftovers().empty());
  ASSERT_TRUE(cancel("waiting"));
  auto answer = pending->get().answer;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), value("cancelled"));
  EXPECT_TRUE(channels_.on(1).empty()) << "not even connecting";
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Clones, ACancelLateInTheClonePublishesNothing) {
  // The page cancels as soon as the objects are all received; git may still be resolving and
  // checking out, or already finished.
  std::atomic<bool> asked{false};
  auto call = std::make_unique<Call>(
      "clone_repository",
      boost::json::serialize(value{{"input", input("late", server_.base() + "/git/project.git", "late")},
                                   {"progress", {{"$channel", 3}}}}));
  call->invocation.channels = std::make_shared<const shell::Channel::Sink>([&](std::uint64_t, value message) {
    if (message == boost::json::parse(R"({"stage":"receiving","percent":100})") && !asked.exchange(true))
      jobs_->cancel("late");
  });
  ASSERT_TRUE(router_->dispatch(fixture_.app(), call->invocation));
  auto answer = call->get().answer;
  ASSERT_TRUE(asked.load());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), value("cancelled"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Clones, ClonesOfOneDestinationWaitForEachOther) {
  auto first = clone("first", server_.base() + "/git/project.git", "same", 1);
  auto second = clone("second", server_.base() + "/git/project.git", "same", 2);
  auto a = first->get().answer;
  auto b = second->get().answer;
  // One publishes, the other finds the destination taken.
  ASSERT_NE(a.has_value(), b.has_value());
  EXPECT_EQ(a ? b.error() : a.error(), value("destinationExists"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"same"});
  EXPECT_EQ(git_test::head_oid(parent_ / "same"), git_test::head_oid(repo_));
}

}  // namespace
}  // namespace commands_projects_repositories_test
}  // namespace commands
