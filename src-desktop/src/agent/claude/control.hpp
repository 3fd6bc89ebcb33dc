#pragma once

// The session's control requests waiting for the program's answer, by request id. The pump hands
// each answer to its waiter; when the process ends every waiter gets "The process ended.". Waiters
// that give up (the control wait passed) remove themselves, so a late answer is dropped.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/claude/state.hpp"
#include "runtime/sync.hpp"

namespace agent::claude {

class ControlWaiters {
 public:
  using Reply = runtime::Oneshot<ControlResult>;

  Reply::Receiver add(const std::string& id) {
    auto [tx, rx] = runtime::make_oneshot<ControlResult>();
    std::lock_guard lock(mutex_);
    waiting_.insert_or_assign(id, std::move(tx));
    return std::move(rx);
  }

  // Hands the answer to the waiter of `id`; dropped when nobody waits for it.
  void resolve(const std::string& id, ControlResult result) {
    std::optional<Reply::Sender> waiter = take(id);
    if (waiter) waiter->send(std::move(result));
  }

  void remove(const std::string& id) { take(id); }

  // Fails every waiter with `error`.
  void fail_all(const std::string& error) {
    std::map<std::string, Reply::Sender> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(waiting_);
    }
    for (auto& [id, waiter] : all) waiter.send(ControlResult(std::in_place_index<1>, error));
  }

 private:
  std::optional<Reply::Sender> take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    std::optional<Reply::Sender> out(std::move(it->second));
    waiting_.erase(it);
    return out;
  }

  std::mutex mutex_;
  std::map<std::string, Reply::Sender> waiting_;
};

}  // namespace agent::claude
