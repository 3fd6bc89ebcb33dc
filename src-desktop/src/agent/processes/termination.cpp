#include "agent/processes/termination.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace agent::processes {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often the terminator looks whether the tree has gone: soon at first (most agents end at
// once on SIGTERM), then less and less often.
constexpr Clock::duration first_look = 2ms;
constexpr Clock::duration slowest_look = 50ms;

void signal_group(pid_t group, int signal) {
  if (group > 1) (void)::killpg(group, signal);
}

}  // namespace

// One thread for the whole process that sends the SIGKILLs after their grace. Started on first
// use, never destroyed (its thread outlives static destruction, like the process reaper).
class Terminator {
 public:
  static Terminator& instance() {
    static Terminator* terminator = new Terminator;
    return *terminator;
  }

  void watch(std::shared_ptr<Termination> termination) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{std::move(termination), Clock::now() + first_look, first_look});
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  struct Entry {
    std::shared_ptr<Termination> termination;
    Clock::time_point next_look;
    Clock::duration interval;
  };

  Terminator() = default;

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      Clock::time_point next = Clock::time_point::max();
      for (const auto& entry : entries_)
        next = std::min({next, entry.next_look, entry.termination->deadline_});
      if (Clock::now() < next) {
        wake_.wait_until(lock, next);
        continue;
      }
      std::vector<Entry> due;
      const auto now = Clock::now();
      auto split = std::partition(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.next_look > now && e.termination->deadline_ > now;
      });
      std::move(split, entries_.end(), std::back_inserter(due));
      entries_.erase(split, entries_.end());
      lock.unlock();
      std::vector<Entry> again;
      for (auto& entry : due) {
        if (Clock::now() >= entry.termination->deadline_ || !entry.termination->runs()) {
          entry.termination->finish(true);
        } else {
          entry.interval = std::min<Clock::duration>(entry.interval * 2, slowest_look);
          entry.next_look = Clock::now() + entry.interval;
          again.push_back(std::move(entry));
        }
      }
      due.clear();
      lock.lock();
      std::move(again.begin(), again.end(), std::back_inserter(entries_));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool started_ = false;
};

Termination::Termination(TerminationTarget target) : target_(std::move(target)) {}

Termination::~Termination() = default;

std::shared_ptr<Termination> Termination::start(TerminationTarget target) {
  std::shared_ptr<Termination> termination(new Termination(std::move(target)));
  Termination& t = *termination;
  if (t.target_.leader_pidfd >= 0) t.leader_.reset(::fcntl(t.target_.leader_pidfd, F_DUPFD_CLOEXEC, 0));
  t.deadline_ = Clock::now() + t.target_.grace;

  signal_group(t.target_.group, SIGTERM);
  if (!t.target_.needle.empty()) t.held_ = find_marked(t.target_.needle);
  for (const auto& process : t.held_) process.signal(SIGTERM);
  t.strays_signalled_ = t.held_.size();

  if (!t.runs()) {
    // The search above has just run: nothing could have been started from the tree since.
    t.finish(false);
  } else {
    Terminator::instance().watch(termination);
  }
  return termination;
}

bool Termination::runs() const {
  if (leader_ && !os::pidfd_ended(leader_.get())) return true;
  if (std::any_of(held_.begin(), held_.end(), [](const HeldProcess& p) { return !p.ended(); })) return true;
  return group_runs(target_.group);
}

void Termination::finish(bool search_again) {
  signal_group(target_.group, SIGKILL);
  if (leader_) (void)os::signal_pidfd(leader_.get(), SIGKILL);
  for (const auto& process : held_) process.signal(SIGKILL);
  // Whatever the tree started during the grace.
  if (search_again && !target_.needle.empty())
    for (const auto& process : find_marked(target_.needle, held_)) process.signal(SIGKILL);
  held_.clear();
  leader_.reset();

  // Every callback has run before anyone is told the termination finished; one registered while
  // they run is run here too.
  for (;;) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (callbacks_.empty()) {
        finished_ = true;
        break;
      }
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }
  done_cv_.notify_all();
}

bool Termination::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool Termination::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return done_cv_.wait_until(lock, deadline, [this] { return finished_; });
}

void Termination::on_finished(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::size_t Termination::strays_signalled() const {
  std::lock_guard lock(mutex_);
  return strays_signalled_;
}

}  // namespace agent::processes
