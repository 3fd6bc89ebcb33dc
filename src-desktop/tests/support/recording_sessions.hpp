#pragma once

// A stand-in for the provider runtime behind the chat facade: it records every call, answers from
// what the test set (live sessions and their worktrees, a refusal of a mode switch), holds answers
// the way the runtime does, and hands the engine an executor that records each effect and completes
// it (or fails it, or keeps it running until the test lets it finish).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/effects/request.hpp"
#include "agent/engine/host/provider_sessions.hpp"
#include "agent/model/response.hpp"
#include "runtime/runtime.hpp"

namespace support {

class RecordingSessions : public agent::engine::host::ProviderSessions {
 public:
  class Executor : public agent::engine::dispatch::EffectExecutor {
   public:
    boost::asio::awaitable<std::expected<void, std::string>> execute(
        agent::engine::dispatch::Engine, agent::engine::store::StoredEffect effect) override {
      const std::string type(effect.request.type_name());
      bool held;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(effect));
        held = hold_;
      }
      changed_.notify_all();
      // A held effect stays "running" until the test releases it.
      while (held) {
        co_await runtime::sleep(std::chrono::milliseconds(5));
        std::lock_guard lock(mutex_);
        held = hold_;
      }
      if (type == fail_type_) co_return std::unexpected(std::string("the agent is gone"));
      co_return std::expected<void, std::string>{};
    }

    std::vector<agent::engine::store::StoredEffect> seen() const {
      std::lock_guard lock(mutex_);
      return seen_;
    }
    // Waits until `count` effects were handed over.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    }
    void hold(bool on) {
      std::lock_guard lock(mutex_);
      hold_ = on;
    }

    std::string fail_type_;

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<agent::engine::store::StoredEffect> seen_;
    bool hold_ = false;
  };

  struct Held {
    std::string command_id;
    agent::model::RequestResponse answer;
  };

  std::shared_ptr<agent::engine::dispatch::EffectExecutor> executor() override { return executor_; }

  std::vector<std::string> live_in(const std::filesystem::path& worktree) const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [thread, path] : live_) {
      if (same_path(path, worktree)) out.push_back(thread);
    }
    return out;
  }
  bool has_live_worktree(const std::filesystem::path& worktree) const override { return !live_in(worktree).empty(); }

  boost::asio::awaitable<void> stop(std::string thread_id) override {
    record("stop", thread_id, {});
    std::lock_guard lock(mutex_);
    live_.erase(thread_id);
    co_return;
  }
  boost::asio::awaitable<std::expected<void, agent::AgentError>> try_mode(std::string thread_id,
                                                                  agent::model::RuntimeMode mode) override {
    record("try_mode", thread_id, std::to_string(static_cast<int>(mode)));
    std::lock_guard lock(mutex_);
    if (refuse_mode_) co_return agent::fail(*refuse_mode_);
    co_return std::expected<void, agent::AgentError>{};
  }
  boost::asio::awaitable<void> rename(std::string thread_id, std::string title) override {
    record("rename", thread_id, title);
    co_return;
  }
  void hold_response(std::string request_id, std::string command_id, agent::model::RequestResponse answer) override {
    record("hold_response", request_id, command_id);
    std::lock_guard lock(mutex_);
    held_.insert_or_assign({std::move(request_id), std::move(command_id)}, std::move(answer));
  }
  void drop_response(std::string_view request_id, std::string_view command_id) override {
    record("drop_response", std::string(request_id), std::string(command_id));
    std::lock_guard lock(mutex_);
    held_.erase({std::string(request_id), std::string(command_id)});
  }
  void stop_all_blocking() override { record("stop_all_blocking", {}, {}); }

  // --- What the test sets and reads ----------------------------------------------------------------

  struct Call {
    std::string what;
    std::string key;  // the thread (or request) id
    std::string detail;
    bool operator==(const Call&) const = default;
  };

  void set_live(std::string thread_id, std::filesystem::path worktree) {
    std::lock_guard lock(mutex_);
    live_.insert_or_assign(std::move(thread_id), std::move(worktree));
  }
  void refuse_mode(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refuse_mode_ = std::move(text);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls(std::string_view what) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.what == what) out.push_back(c);
    return out;
  }
  // An answer held for the request (the one of the smallest command id when there are several).
  std::optional<Held> held(const std::string& request_id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.lower_bound({request_id, std::string()});
    if (it == held_.end() || it->first.first != request_id) return std::nullopt;
    return Held{it->first.second, it->second};
  }

  std::shared_ptr<Executor> executor_ = std::make_shared<Executor>();

 private:
  static bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto norm = [](const std::filesystem::path& p) {
      auto n = p.lexically_normal();
      return n.has_filename() ? n : n.parent_path();
    };
    return norm(a) == norm(b);
  }
  void record(std::string what, std::string key, std::string detail) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(what), std::move(key), std::move(detail)});
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> live_;
  std::optional<std::string> refuse_mode_;
  // By request id and the id of the command that holds it, as the runtime keeps them.
  std::map<std::pair<std::string, std::string>, agent::model::RequestResponse> held_;
  std::vector<Call> calls_;
};

}  // namespace support
