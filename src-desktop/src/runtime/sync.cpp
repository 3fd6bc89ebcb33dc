#include "runtime/sync.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

// How a wait works. Each primitive is a WaitCore: a mutex, a FIFO of Waiters and a rule for who may
// go. A Waiter owns the awaiting coroutine's completion handler. Granting happens under the core's
// mutex (the lock changes hands there, so nobody can barge in), but the handler always runs later,
// posted to its own executor by a Delivery. Cancellation (a CancelOp in the handler's slot) either
// takes a still queued waiter out of the queue, or, when the grant is already on its way, marks it
// withdrawn; the Delivery then gives the grant back and resumes the task with operation_aborted.
// A Delivery that is destroyed unrun (its executor's context went away) gives the grant back too.
//
// Queued waiters are also listed in a WaiterRegistry service of their executor's context, so that
// when that context is destroyed their handlers (the suspended coroutines) are destroyed while the
// context still exists, instead of later, from whatever lock object outlives it.

namespace runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitCore;
class WaiterRegistry;

struct Waiter : std::enable_shared_from_this<Waiter> {
  enum State : int { queued, granted, withdrawn, aborted, done };

  explicit Waiter(std::uint64_t amount) : amount(amount) {}
  virtual ~Waiter() = default;

  virtual asio::execution_context& context() = 0;
  // Posts the outcome (decided by `state`) to the handler's executor.
  virtual void post_delivery() = 0;

  std::atomic<int> state{queued};
  // What the waiter asks for (permits, the version seen, the kind of wake-up); guarded by the
  // owner's mutex while queued.
  std::uint64_t amount;
  std::weak_ptr<WaitCore> owner;

  // Guarded by the owner's mutex.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  std::shared_ptr<Waiter> keep;  // the queue's own reference while queued
  WaiterRegistry* registry = nullptr;
  // Set when granted: keeps the owner alive until the grant is taken or given back.
  std::shared_ptr<WaitCore> grantor;

  // Guarded by the registry's mutex.
  Waiter* reg_prev = nullptr;
  Waiter* reg_next = nullptr;
};

using Batch = std::vector<std::shared_ptr<Waiter>>;

class WaiterRegistry final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  // False once the context is shutting down: the waiter must not be queued then.
  bool add(Waiter& w) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    w.reg_prev = nullptr;
    w.reg_next = head_;
    if (head_) head_->reg_prev = &w;
    head_ = &w;
    return true;
  }

  void remove(Waiter& w) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (w.reg_prev) {
      w.reg_prev->reg_next = w.reg_next;
    } else {
      head_ = w.reg_next;
    }
    if (w.reg_next) w.reg_next->reg_prev = w.reg_prev;
    w.reg_prev = w.reg_next = nullptr;
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  Waiter* head_ = nullptr;
  bool stopped_ = false;
};

class WaitCore : public std::enable_shared_from_this<WaitCore> {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;

  // Tasks still queued when the last handle goes away are dropped (their coroutines destroyed).
  virtual ~WaitCore() {
    Batch dropped;
    {
      std::lock_guard lock(mutex_);
      while (head_) {
        Waiter& w = *head_;
        w.state = Waiter::done;
        dropped.push_back(unlink(w));
      }
    }
  }

  template <class Result, class Handler>
  void start(Handler handler, std::uint64_t amount);

  void cancel(const std::shared_ptr<Waiter>& w) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (w->state == Waiter::queued) {
        unlink(*w);
        w->state = Waiter::aborted;
        batch.push_back(w);
        after_leave(batch);
      }
    }
    if (batch.empty()) {
      int expected = Waiter::granted;
      w->state.compare_exchange_strong(expected, Waiter::withdrawn);
      return;
    }
    deliver(batch);
  }

  // The waiter's context is going away: drop it without resuming it.
  void abandon(const std::shared_ptr<Waiter>& w) {
    std::shared_ptr<Waiter> dropped;
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (w->state != Waiter::queued) return;
      dropped = unlink(*w);
      w->state = Waiter::done;
      after_leave(batch);
    }
    deliver(batch);
  }

  // A waiter was granted `amount` but gave up before it resumed: take it back.
  virtual void withdrawn(std::uint64_t amount) = 0;

 protected:
  // With the mutex held, for a newcomer: grant at once (taking what it asks for)?
  virtual bool admit(std::uint64_t amount) = 0;
  // With the mutex held, after a queued waiter left: grant whoever can go now.
  virtual void after_leave(Batch&) {}

  // With the mutex held: takes `w` out of the queue and marks it granted.
  void grant(Waiter& w, Batch& batch) {
    batch.push_back(unlink(w));
    w.grantor = shared_from_this();
    w.state = Waiter::granted;
  }

  static void deliver(Batch& batch) {
    for (auto& w : batch) w->post_delivery();
  }

  mutable std::mutex mutex_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;

 private:
  void push_back(const std::shared_ptr<Waiter>& w) {
    w->keep = w;
    w->prev = tail_;
    w->next = nullptr;
    if (tail_) {
      tail_->next = w.get();
    } else {
      head_ = w.get();
    }
    tail_ = w.get();
  }

  // With the mutex held: returns the queue's reference. The registry entry goes first, so that a
  // registry shutting down never sees a waiter that is already being freed.
  std::shared_ptr<Waiter> unlink(Waiter& w) {
    if (w.registry) {
      w.registry->remove(w);
      w.registry = nullptr;
    }
    if (w.prev) {
      w.prev->next = w.next;
    } else {
      head_ = w.next;
    }
    if (w.next) {
      w.next->prev = w.prev;
    } else {
      tail_ = w.prev;
    }
    w.prev = w.next = nullptr;
    return std::move(w.keep);
  }
};

void WaiterRegistry::shutdown() {
  Batch waiting;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (Waiter* w = head_; w; w = w->reg_next) waiting.push_back(w->shared_from_this());
    head_ = nullptr;
  }
  for (auto& w : waiting) {
    if (auto owner = w->owner.lock()) owner->abandon(w);
  }
}

namespace {

// Installed in the waiting handler's cancellation slot.
struct CancelOp {
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto w = waiter.lock();
    if (!w) return;
    if (auto owner = w->owner.lock()) {
      owner->cancel(w);
    } else {
      int expected = Waiter::granted;
      w->state.compare_exchange_strong(expected, Waiter::withdrawn);
    }
  }
};

template <class Handler, class Result>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler handler, std::uint64_t amount) : Waiter(amount), handler_(std::move(handler)) {}

  Handler& handler() { return *handler_; }

  asio::execution_context& context() override {
    return asio::query(asio::get_associated_executor(*handler_), asio::execution::context);
  }

  void post_delivery() override {
    auto executor = asio::get_associated_executor(*handler_);
    asio::post(executor, Delivery{std::static_pointer_cast<HandlerWaiter>(shared_from_this())});
  }

 private:
  struct Delivery {
    std::shared_ptr<HandlerWaiter> waiter;

    explicit Delivery(std::shared_ptr<HandlerWaiter> w) : waiter(std::move(w)) {}
    Delivery(Delivery&&) noexcept = default;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() {
      if (waiter) waiter->finish(false);
    }
    void operator()() { std::exchange(waiter, nullptr)->finish(true); }
  };

  // Settles the outcome. A grant goes to the task only if it was not withdrawn meanwhile and the
  // task is actually resumed; otherwise it is given back.
  void finish(bool resume) {
    const int was = state.exchange(done);
    const bool take = was == granted && resume;
    auto owner = std::move(grantor);
    if ((was == granted && !resume) || was == withdrawn) {
      if (owner) owner->withdrawn(amount);
    }
    Handler handler(std::move(*handler_));
    handler_.reset();
    if (!resume) return;
    if (take) {
      Result::succeed(std::move(handler), std::move(owner), amount);
    } else {
      Result::fail(std::move(handler));
    }
  }

  std::optional<Handler> handler_;
};

}  // namespace

template <class Result, class Handler>
void WaitCore::start(Handler handler, std::uint64_t amount) {
  auto w = std::make_shared<HandlerWaiter<Handler, Result>>(std::move(handler), amount);
  w->owner = weak_from_this();
  // The cancellation handler goes in before any other thread can see the waiter: once it is
  // queued, a grant may resume the task (which clears the slot) at any moment.
  auto slot = asio::get_associated_cancellation_slot(w->handler());
  if (slot.is_connected()) slot.template emplace<CancelOp>(CancelOp{w});
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    if (admit(amount)) {
      w->grantor = shared_from_this();
      w->state = Waiter::granted;
      batch.push_back(w);
    } else {
      auto& registry = asio::use_service<WaiterRegistry>(w->context());
      // A context that is shutting down gets no new waiters; `w` and its task are dropped below.
      if (!registry.add(*w)) return;
      w->registry = &registry;
      push_back(w);
    }
  }
  deliver(batch);
}

// How a granted or aborted wait completes its handler.
template <class Guard>
struct LeaseOutcome {
  template <class Handler>
  static void succeed(Handler handler, std::shared_ptr<WaitCore> core, std::uint64_t count);
  template <class Handler>
  static void fail(Handler handler) {
    std::move(handler)(error_code(asio::error::operation_aborted), Guard{});
  }
};

struct SignalOutcome {
  template <class Handler>
  static void succeed(Handler handler, std::shared_ptr<WaitCore>, std::uint64_t) {
    std::move(handler)(error_code{});
  }
  template <class Handler>
  static void fail(Handler handler) {
    std::move(handler)(error_code(asio::error::operation_aborted));
  }
};

template <class Result, class Signature>
auto wait_on(std::shared_ptr<WaitCore> core, std::uint64_t amount) {
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      [core = std::move(core), amount](auto handler) mutable {
        core->template start<Result>(std::move(handler), amount);
      },
      asio::use_awaitable);
}

// Permits: the mutex (1 of 1), the read/write lock (1 per reader, all for a writer), the semaphore.
class PermitCore final : public WaitCore {
 public:
  explicit PermitCore(std::size_t permits) : available_(permits) {}

  template <class Guard>
  static Guard make(std::shared_ptr<PermitCore> core, std::size_t count) {
    return Guard(Lease(std::move(core), count));
  }

  bool try_take(std::size_t count) {
    std::lock_guard lock(mutex_);
    return admit(count);
  }

  void give_back(std::size_t count) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      available_ += count;
      grant_ready(batch);
    }
    deliver(batch);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

  void withdrawn(std::uint64_t count) override { give_back(count); }

 private:
  // Strict arrival order: a newcomer goes first only when nobody is queued.
  bool admit(std::uint64_t count) override {
    if (head_ != nullptr || available_ < count) return false;
    available_ -= count;
    return true;
  }

  // A waiter that left may have been the one holding back those behind it (a writer before readers).
  void after_leave(Batch& batch) override { grant_ready(batch); }

  void grant_ready(Batch& batch) {
    while (head_ && available_ >= head_->amount) {
      available_ -= head_->amount;
      grant(*head_, batch);
    }
  }

  std::size_t available_;
};

template <class Guard>
template <class Handler>
void LeaseOutcome<Guard>::succeed(Handler handler, std::shared_ptr<WaitCore> core, std::uint64_t count) {
  std::move(handler)(error_code{}, PermitCore::make<Guard>(std::static_pointer_cast<PermitCore>(std::move(core)),
                                                           static_cast<std::size_t>(count)));
}

// Wake-ups. A waiter's `amount` records how it was woken: 1 by notify_one (passed on if it gives
// up), 0 by notify_waiters.
class NotifyCore final : public WaitCore {
 public:
  bool try_consume() {
    std::lock_guard lock(mutex_);
    return admit(1);
  }

  void notify_one() {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (head_) {
        head_->amount = 1;
        grant(*head_, batch);
      } else {
        permit_ = true;
      }
    }
    deliver(batch);
  }

  void notify_waiters() {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      while (head_) {
        head_->amount = 0;
        grant(*head_, batch);
      }
    }
    deliver(batch);
  }

  void withdrawn(std::uint64_t kind) override {
    if (kind == 1) notify_one();
  }

 private:
  // A stored permit implies an empty queue: notify_one hands it to the head when there is one.
  bool admit(std::uint64_t) override {
    if (!permit_) return false;
    permit_ = false;
    return true;
  }

  bool permit_ = false;
};

// Versions of a Watch. A waiter's `amount` is the version it has seen.
class VersionCore final : public WaitCore {
 public:
  bool passed(std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    return version_ > seen;
  }

  void advance(std::uint64_t version) {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      if (version <= version_) return;
      version_ = version;
      for (Waiter* w = head_; w;) {
        Waiter* next = w->next;
        if (w->amount < version) grant(*w, batch);
        w = next;
      }
    }
    deliver(batch);
  }

  void withdrawn(std::uint64_t) override {}

 private:
  bool admit(std::uint64_t seen) override { return version_ > seen; }

  std::uint64_t version_ = 0;
};

// ---- Lease ----

Lease::Lease(std::shared_ptr<PermitCore> core, std::size_t count) noexcept : core_(std::move(core)), count_(count) {}

Lease::Lease(Lease&& other) noexcept : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (core_) core_->give_back(count_);
    core_ = std::move(other.core_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Lease::~Lease() {
  if (core_) core_->give_back(count_);
}

// ---- VersionGate ----

namespace {

asio::awaitable<void> wait_version(std::shared_ptr<VersionCore> core, std::uint64_t seen) {
  if (core->passed(seen)) co_return;
  co_await wait_on<SignalOutcome, void(error_code)>(std::move(core), seen);
}

}  // namespace

VersionGate::VersionGate() : core_(std::make_shared<VersionCore>()) {}

void VersionGate::advance(std::uint64_t version) { core_->advance(version); }

asio::awaitable<void> VersionGate::wait_past(std::uint64_t seen) { return wait_version(core_, seen); }

}  // namespace runtime::detail

namespace runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::LeaseOutcome;
using detail::PermitCore;

namespace {

template <class Guard>
asio::awaitable<Guard> take(std::shared_ptr<PermitCore> core, std::size_t count) {
  if (core->try_take(count)) co_return PermitCore::make<Guard>(std::move(core), count);
  co_return co_await detail::wait_on<LeaseOutcome<Guard>, void(error_code, Guard)>(std::move(core), count);
}

template <class Guard>
std::optional<Guard> try_take(const std::shared_ptr<PermitCore>& core, std::size_t count) {
  if (!core->try_take(count)) return std::nullopt;
  return PermitCore::make<Guard>(core, count);
}

asio::awaitable<void> wait_notified(std::shared_ptr<detail::NotifyCore> core) {
  if (core->try_consume()) co_return;
  co_await detail::wait_on<detail::SignalOutcome, void(error_code)>(std::move(core), 1);
}

}  // namespace

AsyncMutex::AsyncMutex() : core_(std::make_shared<PermitCore>(1)) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return take<Guard>(core_, 1); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() { return try_take<Guard>(core_, 1); }

AsyncRwLock::AsyncRwLock(std::size_t max_readers)
    : max_readers_(max_readers), core_(std::make_shared<PermitCore>(max_readers)) {
  if (max_readers == 0) throw std::invalid_argument("a read/write lock needs at least one reader");
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return take<ReadGuard>(core_, 1); }

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() { return take<WriteGuard>(core_, max_readers_); }

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() { return try_take<ReadGuard>(core_, 1); }

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() { return try_take<WriteGuard>(core_, max_readers_); }

Semaphore::Semaphore(std::size_t permits) : core_(std::make_shared<PermitCore>(permits)) {}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() { return take<Permit>(core_, 1); }

std::optional<Semaphore::Permit> Semaphore::try_acquire() { return try_take<Permit>(core_, 1); }

std::size_t Semaphore::available() const { return core_->available(); }

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

void Notify::notify_one() { core_->notify_one(); }

void Notify::notify_waiters() { core_->notify_waiters(); }

asio::awaitable<void> Notify::notified() { return wait_notified(core_); }

}  // namespace runtime
