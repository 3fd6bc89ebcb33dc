#pragma once

// The end of an agent's process tree: SIGTERM first, SIGKILL once nothing runs or after a grace.
//
// start() sends SIGTERM to the child's process group and to every process carrying the
// connection's owner marker (strays.hpp), holding each of those by a pidfd. The SIGKILL that
// follows is sent by one process-wide terminator thread, outside any async runtime, as soon as
// nothing of the tree runs any more or when the grace has passed, whichever comes first; a last
// search for marked processes then catches anything started during the grace. So a caller that
// must not wait (a destructor, a synchronous kill) only pays for the first signals and the search.
//
// The child itself (the group leader) must not be reaped before the termination has finished:
// its unreaped process keeps the group id from being reused, so the group signal cannot reach
// another program. Callers that reap wait for on_finished / wait_until first.
//
// Thread-safe; callbacks run once, on the terminator thread (or at once on the caller's thread
// when the termination had already finished).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/processes/strays.hpp"
#include "os/fd.hpp"

namespace agent::processes {

struct TerminationTarget {
  pid_t group = 0;     // the child's pid, leader of its own group; 0: no group to signal
  int leader_pidfd = -1;  // the child's pidfd (duplicated, not taken); -1 when unknown
  std::string needle;  // owner_needle(owner); empty: no search
  std::chrono::milliseconds grace = std::chrono::seconds(3);
};

class Termination {
 public:
  // Sends the SIGTERMs and leaves the SIGKILL to the terminator thread (or sends it at once when
  // nothing runs any more).
  static std::shared_ptr<Termination> start(TerminationTarget target);

  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;
  ~Termination();

  // True once the final SIGKILL went out and the callbacks given so far have run.
  bool finished() const;
  // Blocks until finished or `deadline`; true when finished.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Runs `callback` once finished: at once on this thread when it already is.
  void on_finished(std::function<void()> callback);

  // The marked processes that got the SIGTERM (for tests and diagnostics).
  std::size_t strays_signalled() const;

 private:
  friend class Terminator;
  explicit Termination(TerminationTarget target);

  // Whether anything of the tree still runs.
  bool runs() const;
  // SIGKILL to the group, the held processes and (with `search_again`) any marked process found
  // now; then the callbacks, then finished.
  void finish(bool search_again);

  TerminationTarget target_;
  os::Fd leader_;
  std::vector<HeldProcess> held_;
  std::chrono::steady_clock::time_point deadline_;

  mutable std::mutex mutex_;
  mutable std::condition_variable done_cv_;
  bool finished_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::size_t strays_signalled_ = 0;
};

}  // namespace agent::processes
