/*
 * Implements the shared state behind every copy of a connection. Producers on any thread call
 * send(), which fills a bounded queue under one mutex, and the session loop drains it with next(),
 * suspending on a notify when the queue is empty. A second mutex guards the subscription table and
 * the repository listener, so close() can take both in one step and release each tracked
 * subscription exactly once. The channel sink, the open check and the event listener hold the core
 * weakly and wrap each message before it enters the same queue.
 */
#include "remote/mod/connection.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "runtime/sync.hpp"

namespace remote {

namespace {

constexpr std::string_view repository_event = "repo:changed";

}  // namespace

struct Connection::Core {
  Core(shell::App app, ReleaseSubscription release) : app(std::move(app)), release(std::move(release)) {}
  // Runs only when the last handle goes; a listener still registered here means close() was never
  // called, because close() clears it first and so it is never unlistened twice.
  ~Core() {
    if (listener) app.unlisten(*listener);
  }

  // Queues under the lock and notifies after releasing it. With queue_limit 256, a send that finds
  // 255 queued is accepted, while one that finds 256 drops its value, sets closing and always
  // wakes the loop so that the loop sees closing.
  bool send(boost::json::value message) {
    bool wake = false;
    bool queued = false;
    {
      std::lock_guard lock(queue_mutex);
      if (!closing) {
        if (queue.size() < queue_limit) {
          queue.push_back(std::move(message));
          queued = true;
          // Only the first send after an empty wait notifies; later sends before the loop wakes
          // find `waiting` false and add no wake-up.
          wake = std::exchange(waiting, false);
        } else {
          closing = true;
          wake = true;
        }
      }
    }
    if (wake) ready.notify_one();
    return queued;
  }

  void signal_close() {
    {
      std::lock_guard lock(queue_mutex);
      // A repeated signal returns before notifying, so it stores no extra wake-up.
      if (closing) return;
      closing = true;
    }
    ready.notify_one();
  }

  bool is_closing() {
    std::lock_guard lock(queue_mutex);
    return closing;
  }

  // With the table's lock held.
  void release_locked(const std::string& thread_id, std::uint64_t subscription) {
    // An empty release function turns every release into nothing.
    if (release) release(app, thread_id, subscription);
  }

  const shell::App app;
  const ReleaseSubscription release;

  std::mutex queue_mutex;
  std::deque<boost::json::value> queue;
  bool closing = false;
  // Set by a wait that found nothing; the next send clears it and wakes the waiter.
  bool waiting = false;
  runtime::Notify ready;  // keeps one wake-up when nobody waits

  std::mutex table_mutex;
  // Engaged means open: close() resets it, and closed(), track() and forward_repository_changes()
  // all test it.
  std::optional<std::map<std::uint64_t, std::string>> table{std::in_place};
  std::optional<std::uint64_t> listener;  // guarded by table_mutex

  std::shared_ptr<const shell::Channel::Sink> sink;
  std::shared_ptr<const shell::Channel::Open> open;
};

Connection::Connection(shell::App app, ReleaseSubscription release)
    : core_(std::make_shared<Core>(std::move(app), std::move(release))) {
  // The channels hold the core weakly: a channel kept by an engine subscription must not keep a
  // closed connection (and its application handle) alive; once the connection is gone every send
  // fails.
  std::weak_ptr<Core> weak = core_;
  // Each channel message becomes {"type":"channel","id":id,"data":message}; once the core is gone,
  // the message is silently dropped.
  core_->sink = std::make_shared<const shell::Channel::Sink>([weak](std::uint64_t id, boost::json::value message) {
    auto core = weak.lock();
    if (!core) return;
    boost::json::object wrapped;
    wrapped["type"] = "channel";
    wrapped["id"] = id;
    wrapped["data"] = std::move(message);
    core->send(std::move(wrapped));
  });
  // Answers false once the core is gone or closing is set, whichever comes first.
  core_->open = std::make_shared<const shell::Channel::Open>([weak] {
    auto core = weak.lock();
    return core && !core->is_closing();
  });
}

const shell::App& Connection::app() const { return core_->app; }

bool Connection::send(boost::json::value message) const { return core_->send(std::move(message)); }

boost::asio::awaitable<std::optional<boost::json::value>> Connection::next() const {
  // The copy keeps the core alive across each suspension, even if the handle that started the wait
  // is destroyed.
  const std::shared_ptr<Core> core = core_;
  for (;;) {
    {
      std::lock_guard lock(core->queue_mutex);
      // Closing is tested before the queue, so values still queued when closing is set are
      // abandoned.
      if (core->closing) co_return std::nullopt;
      if (!core->queue.empty()) {
        boost::json::value value = std::move(core->queue.front());
        core->queue.pop_front();
        co_return value;
      }
      // Set under the same lock that send() takes, so a send arriving between the unlock and the
      // await still notifies and the wake-up is kept.
      core->waiting = true;
    }
    // A wait given up here leaves `waiting` set: a later send then keeps a wake-up, which costs the
    // next wait one more turn and loses nothing.
    co_await core->ready.notified();
  }
}

void Connection::signal_close() const { core_->signal_close(); }

bool Connection::closing() const { return core_->is_closing(); }

shell::Channel Connection::channel(std::uint64_t id) const { return shell::Channel(id, core_->sink, core_->open); }

std::shared_ptr<const shell::Channel::Sink> Connection::channel_sink() const { return core_->sink; }

std::shared_ptr<const shell::Channel::Open> Connection::channel_open() const { return core_->open; }

void Connection::track(std::string thread_id, std::uint64_t subscription) const {
  std::lock_guard lock(core_->table_mutex);
  // After close() has taken the table, the subscription is released at once, still under the table
  // lock.
  if (!core_->table) {
    core_->release_locked(thread_id, subscription);
    return;
  }
  (*core_->table)[subscription] = std::move(thread_id);
}

void Connection::unsubscribe(const std::string& thread_id, std::uint64_t subscription) const {
  std::lock_guard lock(core_->table_mutex);
  if (!core_->table) return;
  auto found = core_->table->find(subscription);
  // A number tracked under a different thread id is left in place and not released.
  if (found == core_->table->end() || found->second != thread_id) return;
  core_->table->erase(found);
  core_->release_locked(thread_id, subscription);
}

void Connection::close() const {
  std::optional<std::uint64_t> listener;
  {
    std::lock_guard lock(core_->table_mutex);
    // Taking the listener under the table lock, together with resetting the table, makes a later
    // forward_repository_changes() refuse to listen again.
    listener = std::exchange(core_->listener, std::nullopt);
    if (core_->table) {
      // The map is moved out and the optional reset before any release, so a second close() finds
      // no table and releases nothing.
      const std::map<std::uint64_t, std::string> taken = std::move(*core_->table);
      core_->table.reset();
      for (const auto& [subscription, thread_id] : taken) core_->release_locked(thread_id, subscription);
    }
  }
  // The unlisten and the close signal run after the table lock is dropped.
  if (listener) core_->app.unlisten(*listener);
  core_->signal_close();
}

bool Connection::closed() const {
  std::lock_guard lock(core_->table_mutex);
  return !core_->table;
}

void Connection::forward_repository_changes() const {
  std::lock_guard lock(core_->table_mutex);
  // An existing listener or a closed connection makes this a no-op.
  if (core_->listener || !core_->table) return;
  std::weak_ptr<Core> weak = core_;
  core_->listener = core_->app.listen(repository_event, [weak](const boost::json::value& payload) {
    auto core = weak.lock();
    if (!core) return;
    boost::json::object notice;
    notice["type"] = "repository";
    notice["data"] = payload;
    core->send(std::move(notice));
  });
}

}  // namespace remote
