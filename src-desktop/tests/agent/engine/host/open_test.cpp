// Opening the facade on a real data folder: the lock file that keeps a second process out (tested
// with a second process), what a failed open leaves behind, the links offered to the agent
// services, and the harness look-up over the configured instances.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "agent/engine/host/chat.hpp"
#include "support/agent_error.hpp"
#include "chat_fixture.hpp"
#include "os/process.hpp"
#include "storage/lock.hpp"

namespace agent_engine_host_open_test {

namespace {

using namespace chat_test;
using namespace std::chrono_literals;

constexpr const char* child_dir_variable = "VANTREL_CHAT_TEST_CHILD_DIR";
const std::string locked_text = "another Vantrel process uses this data folder";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The second process: this test binary again, running only the child case below on the folder.
class SecondProcess {
 public:
  explicit SecondProcess(const fs::path& data_dir) {
    os::Command command("/proc/self/exe");
    command.arg("--gtest_filter=ChatSecondProcess.OpensTheFolderAndHoldsIt")
        .env(child_dir_variable, data_dir.string())
        .std_in(os::Stdio::Null)
        .std_out(os::Stdio::Piped)
        .std_err(os::Stdio::Null)
        .kill_on_drop();
    auto spawned = command.spawn();
    if (!spawned) throw std::runtime_error("the second process did not start: " + spawned.error().message());
    child_.emplace(std::move(*spawned));
  }

  // The first line the child wrote about the folder: "opened", or "refused: <text>".
  std::string outcome() {
    std::string all;
    char buffer[512];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const char* prefix : {"opened", "refused: "}) {
        const auto at = all.find(std::string("\n") + prefix);
        if (at == std::string::npos) continue;
        const auto end = all.find('\n', at + 1);
        if (end != std::string::npos) return all.substr(at + 1, end - at - 1);
      }
      const ssize_t n = ::read(child_->std_out().get(), buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return "no outcome; output: " + all;
  }

  void kill() {
    (void)child_->kill(SIGKILL);
    while (true) {
      auto status = child_->try_wait();
      if (!status || *status) break;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::optional<os::Child> child_;
};

// Runs only inside the second process: opens the folder it was given, tells the outcome, and holds
// the folder until it is killed.
TEST(ChatSecondProcess, OpensTheFolderAndHoldsIt) {
  const char* dir = ::getenv(child_dir_variable);
  if (dir == nullptr) GTEST_SKIP() << "runs as the second process of the lock tests";
  runtime::Runtime runtime;
  auto opened = host::Chat::open(dir, std::make_shared<FakeAgents>(), nullptr, runtime);
  if (!opened) {
    std::cout << "\nrefused: " << opened.error().message() << std::endl;
    return;
  }
  std::cout << "\nopened" << std::endl;
  std::this_thread::sleep_for(60s);
}

class ChatOpenTest : public ChatFixture {};

TEST_F(ChatOpenTest, CreatesTheFolderAndAnEmptyLockFileAndNeverTruncatesAStaleOne) {
  data_dir_ = dir_ / "nested" / "deeper" / "data";
  open_chat();
  EXPECT_TRUE(fs::is_directory(data_dir_));
  ASSERT_TRUE(fs::exists(data_dir_ / "state.lock"));
  EXPECT_EQ(fs::file_size(data_dir_ / "state.lock"), 0u);
  EXPECT_TRUE(fs::exists(data_dir_ / "state.sqlite"));
  // Nothing beyond the data folder: the agent folders come with their first use.
  EXPECT_FALSE(fs::exists(data_dir_ / "agent"));
  chat_.reset();

  std::ofstream(data_dir_ / "state.lock") << "left by a crashed run";
  open_chat();
  EXPECT_EQ(read_file(data_dir_ / "state.lock"), "left by a crashed run");
}

TEST_F(ChatOpenTest, TheFolderStaysLockedUntilTheLastCopyIsDropped) {
  open_chat();
  std::optional<host::Chat> copy = chat().clone();
  auto second = open_at(data_dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), locked_text);

  chat_.reset();
  second = open_at(data_dir_);
  ASSERT_FALSE(second) << "a copy still holds the folder";

  // The copy still serves, on the same engine.
  chat_ = std::move(copy);
  create("t1");
  chat_.reset();
  EXPECT_TRUE(storage::lock::ProfileLock::acquire(data_dir_).has_value()) << "the last copy released the lock";
  open_chat();
  auto row = run(chat().shell("t1"));
  ASSERT_TRUE(row) << row.error();
}

TEST_F(ChatOpenTest, AnotherProcessOnTheFolderKeepsThisOneOutUntilItIsKilled) {
  fs::create_directories(data_dir_);
  SecondProcess other(data_dir_);
  ASSERT_EQ(other.outcome(), "opened");

  auto refused = open_at(data_dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), locked_text);

  // Killed without a chance to clean up: the system released its lock with it, and the file it
  // left does not block the next start.
  other.kill();
  EXPECT_TRUE(fs::exists(data_dir_ / "state.lock"));
  open_chat();
  create("t1");
}

TEST_F(ChatOpenTest, ASecondProcessIsRefusedAndTheFirstGoesOnServing) {
  open_chat();
  create("t1");
  SecondProcess other(data_dir_);
  EXPECT_EQ(other.outcome(), "refused: " + locked_text);
  other.kill();
  // The first still holds the folder and answers.
  auto renamed = run(chat().rename_thread("t1", "Still here", Caller::Window));
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->title, "Still here");
  EXPECT_FALSE(open_at(data_dir_));
}

TEST_F(ChatOpenTest, AFailedOpenReleasesTheLock) {
  // A folder where the database file should be: the database cannot open.
  fs::create_directories(data_dir_ / "state.sqlite");
  auto failed = open_at(data_dir_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, storage::StorageError::Database) << failed.error().message();
  EXPECT_TRUE(storage::lock::ProfileLock::acquire(data_dir_).has_value()) << "the lock was left held";

  // A file where the data folder should be.
  std::ofstream(dir_ / "plain") << "x";
  failed = open_at(dir_ / "plain");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, storage::StorageError::Io);
  EXPECT_TRUE(failed.error().message().starts_with("the storage could not be read or written: "))
      << failed.error().message();
}

TEST_F(ChatOpenTest, TheEnginesLinksGoToTheAgentServicesAndCloseWithTheEngine) {
  open_chat();
  ASSERT_EQ(agents_->links_offered(), 1);
  auto links = agents_->links();
  ASSERT_NE(links, nullptr);
  auto unknown = run(links->listed("t1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown thread.");
  create("t1");
  auto listed = run(links->listed("t1"));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());

  // The links hold the engine weakly: once the facade is gone they say so.
  chat_.reset();
  auto closed = run(links->listed("t1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "The chat engine is closed.");
}

TEST_F(ChatOpenTest, OnlyAConfiguredAndEnabledInstanceCanRunAThread) {
  open_chat();
  struct Case {
    std::string instance;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"codex-1", std::nullopt},
      {"claude-1", std::nullopt},
      {"off-1", "The provider off-1 is not configured."},
      {"missing", "The provider missing is not configured."},
  };
  int n = 0;
  for (const auto& c : cases) {
    host::NewThread request;
    request.worktree = "/work/repo";
    request.instance_id = c.instance;
    request.selection.model = "m";
    request.thread_id = "t" + std::to_string(++n);
    auto row = run(chat().create_thread(std::move(request), Caller::Window));
    if (c.refusal) {
      ASSERT_FALSE(row) << c.instance;
      EXPECT_EQ(row.error(), *c.refusal);
    } else {
      ASSERT_TRUE(row) << c.instance << ": " << row.error();
      EXPECT_EQ(row->provider_instance_id, c.instance);
    }
  }
}

}  // namespace

}  // namespace agent_engine_host_open_test
