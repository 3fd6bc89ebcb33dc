#pragma once

// An unbounded queue from any number of senders to one receiver, for streams that must never make
// their producer wait (an agent's output, a reader task's lines).
//
//   auto [tx, rx] = runtime::make_queue<Line>();
//   tx.send(line);                                   // never waits; false once the receiver is gone
//   std::optional<Line> next = co_await rx.receive(); // empty once every sender is gone and drained
//
// Unlike an Asio channel, the end of the stream is the drop of the last Sender: everything sent
// before it is still received, so a stream never loses its tail to a close. Senders are copyable
// (each copy counts); the Receiver is move-only. Dropping the Receiver makes later sends fail and
// drops what was buffered.
//
// receive() may be cancelled (a time-out): nothing is lost, the next receive() gets the item.
// One task receives at a time.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/sync.hpp"

namespace runtime {

namespace detail {

template <class T>
struct QueueCore {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  Notify ready;  // one permit per wake-up; notify_one keeps it when nobody waits
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) { attach(); }
  QueueSender(const QueueSender& other) : core_(other.core_) { attach(); }
  QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      QueueSender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~QueueSender() { detach(); }

  // Queues the item; false (the item dropped) when the receiver is gone or this sender was reset.
  bool send(T item) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return false;
      core_->items.push_back(std::move(item));
    }
    core_->ready.notify_one();
    return true;
  }

  // True while a receiver can still see what is sent.
  bool open() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_gone;
  }

  // Gives up this sender early, as its destruction would.
  void reset() { detach(); }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_one();
    core_.reset();
  }

  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item, or nothing once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->items.empty() && core_->senders == 0) co_return std::nullopt;
      }
      co_await core_->ready.notified();
    }
  }

  // The next item if one is queued now.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty()) return std::nullopt;
    T item = std::move(core_->items.front());
    core_->items.pop_front();
    return item;
  }

  // Every item queued now, in order (for batching).
  std::deque<T> drain() {
    std::deque<T> out;
    if (!core_) return out;
    std::lock_guard lock(core_->mutex);
    out.swap(core_->items);
    return out;
  }

  // True once every sender is gone (items may still be queued).
  bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  // Stops receiving: later sends fail and what is queued is dropped.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      dropped.swap(core_->items);
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace runtime
