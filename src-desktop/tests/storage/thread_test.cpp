// The storage thread and its job queue: order, end of life, faults and back-pressure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "storage/database.hpp"
#include "test_support.hpp"

namespace storage {
namespace storage_thread_test {
namespace {

using test::closed_cleanly;
using test::eventually;
using test::RawDb;
using test::TempDir;

template <class T>
using Result = std::expected<T, StorageError>;

// Holds the storage thread inside a job until released, so that tests can fill the queue behind it.
class Gate {
 public:
  // Opening on destruction means a test that stops early still lets a blocked storage thread go
  // on, since the blocker job would otherwise wait on the gate for ever.
  ~Gate() { open(); }
  // A job that reports that it runs, then waits for the gate.
  Database::Job blocker() {
    // The job captures `this`, so the Gate must outlive the job's run; the destructor's release
    // makes sure the job returns before the Gate's members go.
    return [this](Connection&) {
      mark_started();
      wait();
    };
  }
  // A promise may be set only once, so each Gate can report one started job; a second call throws
  // std::future_error.
  void mark_started() { started_.set_value(); }
  void wait_started() { started_.get_future().wait(); }
  void wait() { opened_.wait(); }
  // exchange makes this idempotent: the explicit open and the destructor's open may both run, but
  // only the first sets the promise, which would throw if set twice.
  void open() {
    if (!is_open_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
  // A shared future lets wait be called more than once; it is built from release_, which is
  // declared first and so already exists.
  std::shared_future<void> opened_ = release_.get_future().share();
  std::atomic<bool> is_open_ = false;
};

class StorageThreadTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp skips the test body; table t is what insert and count use.
  void SetUp() override {
    auto opened = Database::open(file);
    ASSERT_TRUE(opened) << opened.error().message();
    db.emplace(std::move(*opened));
    auto made = db->call_blocking([](Connection& c) -> Result<bool> {
      if (auto done = c.exec("CREATE TABLE t (v INTEGER);"); !done)
        return std::unexpected(done.error());
      return true;
    });
    ASSERT_TRUE(made);
  }

  // An ASSERT inside a job runs on the storage thread: it records the failure and only returns
  // from the lambda.
  static Database::Job insert(int v) {
    return [v](Connection& c) { ASSERT_TRUE(c.execute("INSERT INTO t (v) VALUES (?1)", v)); };
  }

  // Answers StorageError::stopped once the thread has ended, which
  // AfterTheThreadEndsEveryReplyIsStopped relies on.
  Result<std::int64_t> count() {
    return db->call_blocking([](Connection& c) -> Result<std::int64_t> {
      auto stmt = c.prepare("SELECT count(*) FROM t");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto row = (*stmt)->step(); !row) return std::unexpected(row.error());
      return (*stmt)->column_int64(0);
    });
  }

  TempDir dir;
  std::filesystem::path file = dir / "state.sqlite";
  // Held in an optional so a test can drop this handle with reset while others live on.
  std::optional<Database> db;
};

TEST_F(StorageThreadTest, JobsRunOnTheNamedThread) {
  const auto caller = std::this_thread::get_id();
  auto seen = db->call_blocking([&](Connection&) -> Result<std::string> {
    // A job run inline would answer a text that never equals the expected thread name.
    if (std::this_thread::get_id() == caller) return "the caller's thread";
    // Linux's per-thread name, at most 15 characters; "vantrel-storage" uses exactly 15.
    std::ifstream comm("/proc/thread-self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "vantrel-storage");
}

TEST_F(StorageThreadTest, JobsRunInPostingOrderAcrossThreads) {
  // Each poster takes a ticket and posts under one lock, so ticket order is the order in which jobs
  // entered the queue; the jobs must run in exactly that order.
  std::mutex post_lock;
  int next_ticket = 0;
  // Read back only through a job, so no lock is needed.
  std::vector<int> ran;  // touched only by jobs, which all run on the storage thread
  constexpr int posters = 6;
  constexpr int per_poster = 300;
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_poster; ++i) {
        std::lock_guard lock(post_lock);
        const int ticket = next_ticket++;
        // Taking the ticket and sending under the same lock makes ticket order equal queue order.
        ASSERT_TRUE(db->send([&ran, ticket](Connection&) { ran.push_back(ticket); }));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Queued after every poster joined, this job runs after all 1800 jobs and reads ran on their own
  // thread.
  auto all = db->call_blocking([&](Connection&) -> Result<std::vector<int>> { return ran; });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), std::size_t{posters * per_poster});
  for (int i = 0; i < posters * per_poster; ++i) ASSERT_EQ((*all)[i], i);
}

TEST_F(StorageThreadTest, DroppingTheLastHandleFinishesQueuedJobsThenCloses) {
  Gate gate;
  ASSERT_TRUE(db->send(gate.blocker()));
  gate.wait_started();
  Database copy = *db;
  // Even values go through db, odd through copy; both handles feed one queue.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((i % 2 ? copy : *db).send(insert(i)));
  db.reset();
  // One handle is still alive: the queue stays open for it.
  ASSERT_TRUE(copy.send(insert(50)));
  { Database last = std::move(copy); }
  // The log still exists because the connection is open inside the blocked job.
  EXPECT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  gate.open();
  ASSERT_TRUE(closed_cleanly(file));
  RawDb raw(file);
  std::string expected;
  // Builds "0,1,...,50"; rowid order is insertion order.
  for (int i = 0; i <= 50; ++i) expected += (i ? "," : "") + std::to_string(i);
  EXPECT_EQ(raw.one("SELECT group_concat(v) FROM (SELECT v FROM t ORDER BY rowid)"), expected);
}

TEST_F(StorageThreadTest, ThrowingJobIsRolledBackAndTheThreadGoesOn) {
  // Opens a transaction and inserts before throwing, so only a rollback leaves t empty; it returns
  // 0 only when the exec failed, which the ASSERT_FALSE below would catch.
  auto begin_insert_throw = [](auto thrown) {
    return [thrown](Connection& c) -> Result<int> {
      if (!c.exec("BEGIN; INSERT INTO t (v) VALUES (1);")) return 0;
      throw thrown;
    };
  };
  auto by_call = db->call_blocking(begin_insert_throw(std::runtime_error("disk on fire")));
  ASSERT_FALSE(by_call);
  EXPECT_EQ(by_call.error(), StorageError::database("the storage job failed: disk on fire"));

  // An int is not a std::exception, so the message falls back to the unknown-type text.
  auto odd = db->call_blocking(begin_insert_throw(42));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(),
            "the database failed: the storage job failed: an exception of unknown type");

  // A job without a reply path that throws is caught by the thread itself.
  ASSERT_TRUE(db->send([](Connection& c) {
    ASSERT_TRUE(c.exec("BEGIN; INSERT INTO t (v) VALUES (2);"));
    throw std::logic_error("no reply for this one");
  }));

  auto state = db->call_blocking([](Connection& c) -> Result<bool> { return c.in_transaction(); });
  ASSERT_TRUE(state);
  EXPECT_FALSE(*state);
  // Zero rows shows both the value 1 and the value 2 were rolled back; inserting 3 then shows the
  // thread still works.
  EXPECT_EQ(count(), 0);
  ASSERT_TRUE(db->send(insert(3)));
  EXPECT_EQ(count(), 1);
}

TEST_F(StorageThreadTest, AfterTheThreadEndsEveryReplyIsStopped) {
  // A job that ends its own thread is the one way the thread can stop while handles remain.
  Gate gate;
  // Starts as a value so the ASSERT_FALSE proves the call wrote an error.
  Result<int> ender = 0;
  std::thread caller([&] {
    ender = db->call_blocking([&](Connection&) -> Result<int> {
      gate.mark_started();
      gate.wait();
      // Ends the storage thread from inside the job, so this call's reply comes from the thread's
      // end, not from a return.
      pthread_exit(nullptr);
    });
  });
  gate.wait_started();

  // Queued behind the ending job: destroyed without running.
  struct Probe {
    std::atomic<bool> ran = false;
    std::atomic<bool> destroyed = false;
  };
  auto probe = std::make_shared<Probe>();
  struct Watched {
    std::shared_ptr<Probe> probe;
    Watched(std::shared_ptr<Probe> p) : probe(std::move(p)) {}
    // Moving empties the source's shared_ptr, so only the object last holding the probe marks it
    // destroyed, not the moved-from temporaries.
    Watched(Watched&& other) noexcept : probe(std::move(other.probe)) {}
    ~Watched() {
      if (probe) probe->destroyed = true;
    }
  };
  ASSERT_TRUE(db->send([w = Watched(probe)](Connection&) { w.probe->ran = true; }));
  gate.open();

  caller.join();
  ASSERT_FALSE(ender);
  EXPECT_EQ(ender.error(), StorageError::stopped());
  EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
  EXPECT_FALSE(probe->ran);

  auto late = db->send([](Connection&) { ADD_FAILURE() << "ran after the end"; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the storage thread has stopped");
  EXPECT_EQ(count(), std::unexpected(StorageError::stopped()));
  ASSERT_TRUE(closed_cleanly(file));  // the unwinding thread closed its connection
}

TEST_F(StorageThreadTest, FullQueueHoldsThePosterBack) {
  Gate gate;
  ASSERT_TRUE(db->send(gate.blocker()));
  gate.wait_started();  // the running job no longer counts as waiting

  std::atomic<int> ran = 0;
  auto fill = std::async(std::launch::async, [&] {
    // With the thread held, queue_capacity sends must all return; the 10 s limit turns a blocking
    // send into a failure.
    for (std::size_t i = 0; i < Database::queue_capacity; ++i) {
      if (!db->send([&](Connection&) { ++ran; })) return false;
    }
    return true;
  });
  ASSERT_EQ(fill.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "fewer than " << Database::queue_capacity << " jobs may wait";
  ASSERT_TRUE(fill.get());

  std::atomic<bool> posted = false;
  std::thread over([&] {
    EXPECT_TRUE(db->send([&](Connection&) { ++ran; }));
    posted = true;
  });
  // Gives the extra send 200 ms to wrongly return.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(posted) << "the poster went past a full queue";
  gate.open();
  over.join();
  EXPECT_TRUE(posted);
  // The counting jobs insert nothing, so t stays empty; ran holds every filler plus the held-back
  // job.
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(ran, static_cast<int>(Database::queue_capacity) + 1);
}

TEST_F(StorageThreadTest, DatabaseDescriptorsAreCloseOnExec) {
  int checked = 0;
  // Every descriptor whose target starts with the database path, which also matches its -wal and
  // -shm files.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // A descriptor closed during the walk, such as the iterator's own, fails to resolve and is
    // skipped.
    if (ec || !target.string().starts_with(file.string())) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << target;
    ++checked;
  }
  EXPECT_GE(checked, 3) << "the database, its log and its shared-memory file";
}

}  // namespace
}  // namespace storage_thread_test
}  // namespace storage
