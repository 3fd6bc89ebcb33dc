#pragma once

// Database::call: awaiting a storage job from a coroutine. Kept apart from "storage/database.hpp"
// so that code which only opens the database or runs store operations does not compile Asio.
// As with any Asio operation, the awaiting coroutine's execution context must outlive the call.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "storage/database.hpp"

namespace storage::detail {

// The reply of one awaited call. Whoever comes first, the job's result, the loss of the job or a
// terminal cancellation of the wait, completes the handler; the others find it gone. The completion
// is posted to the awaiting coroutine's executor, never run on the storage thread, and the work
// guard keeps that executor's context running until it arrives.
template <class R, class Handler>
class AsyncReply {
 public:
  explicit AsyncReply(Handler handler)
      : work_(boost::asio::make_work_guard(handler)), handler_(std::move(handler)) {}

  void deliver(R result) { complete({}, std::move(result)); }
  void lost() { complete({}, R(std::unexpect, StorageError::stopped())); }
  void cancel() {
    complete(boost::asio::error::operation_aborted, R(std::unexpect, StorageError::stopped()));
  }

 private:
  using Work = decltype(boost::asio::make_work_guard(std::declval<Handler&>()));

  void complete(boost::system::error_code ec, R result) {
    std::optional<Handler> handler;
    std::optional<Work> work;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      work.emplace(std::move(*work_));
      work_.reset();
    }
    boost::asio::post(work->get_executor(),
                      [handler = std::move(*handler), ec, result = std::move(result)]() mutable {
                        std::move(handler)(ec, std::move(result));
                      });
  }

  std::mutex mutex_;
  std::optional<Work> work_;
  std::optional<Handler> handler_;
};

// Installed in the awaiting coroutine's cancellation slot. Only terminal cancellation is honoured:
// the job cannot be taken back, so the wait may end but the work is not undone. The reply is held
// weakly because the handler inside it owns the coroutine frame that owns this slot.
template <class Reply>
struct CancelWait {
  std::weak_ptr<Reply> reply;

  void operator()(boost::asio::cancellation_type type) {
    if ((type & boost::asio::cancellation_type::terminal) == boost::asio::cancellation_type::none) {
      return;
    }
    if (auto live = reply.lock()) live->cancel();
  }
};

struct CallInitiation {
  Database db;

  template <class Handler, class F>
  void operator()(Handler&& handler, F fn) const {
    using R = std::invoke_result_t<F&&, Connection&>;
    using Reply = AsyncReply<R, std::decay_t<Handler>>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto reply = std::make_shared<Reply>(std::forward<Handler>(handler));
    if (slot.is_connected()) slot.template emplace<CancelWait<Reply>>(CancelWait<Reply>{reply});
    // A refused post destroys the job, whose fuse answers Stopped.
    (void)db.send(make_call_job<R>(std::move(fn), std::move(reply)));
  }
};

}  // namespace storage::detail

namespace storage {

template <class F>
auto Database::call(F fn) const {
  using R = std::invoke_result_t<F&&, Connection&>;
  static_assert(detail::is_storage_result<R>::value,
                "a storage call returns std::expected<T, storage::StorageError>");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code, R)>(
      detail::CallInitiation{*this}, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace storage
