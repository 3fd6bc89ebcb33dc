#pragma once

// The pull requests linked to a chat thread, on the service side: reading a thread's links, adding
// pull requests (link, then store their latest snapshot) and removing one. The list itself lives in
// the thread record and changes only through the engine's link commands, so every change here is a
// dispatch with a fresh command id and the caller passed through. The Keeper offers the same
// operations to the links server, for agents.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/contract/pull_request_link.hpp"
#include "agent/engine/dispatch/engine.hpp"
#include "agent/engine/policy/caller.hpp"
#include "agent/engine/time.hpp"
#include "agent/links/thread_links.hpp"
#include "agent/model/uploads.hpp"
#include "storage/error.hpp"

namespace agent::engine::links {

// The display text of a storage failure, as the engine's services pass it on.
std::string storage(const ::storage::StorageError& error);

// A copy of the thread's stored links, read under the thread's lock (empty when the thread has
// none). Fails with "Unknown thread." or the storage failure's text.
boost::asio::awaitable<std::expected<std::vector<contract::ThreadPullRequestLink>, std::string>> links_of(
    dispatch::Engine engine, std::string thread_id);

// The stored links in their exchange form, in the same order.
std::vector<model::ThreadPullRequest> listed(const std::vector<contract::ThreadPullRequestLink>& links);

// links_of, then listed.
boost::asio::awaitable<std::expected<std::vector<model::ThreadPullRequest>, std::string>> list(
    dispatch::Engine engine, std::string thread_id);

// What the engine stores about the pull request as of `now`; nothing when it has no head branch
// (the engine refuses a snapshot without one).
std::optional<contract::ThreadPullRequestSnapshot> snapshot(const model::ThreadPullRequest& pull_request,
                                                            time::DateTimeUtc now);

// Links each pull request that the thread does not list yet and stores the snapshot of each. Every
// url is checked before anything is dispatched; links dispatched before a later failure stay.
boost::asio::awaitable<std::expected<void, std::string>> add(dispatch::Engine engine, std::string thread_id,
                                                             std::vector<model::ThreadPullRequest> pull_requests,
                                                             policy::Caller caller);

// Unlinks the first link with exactly this url and number; succeeds without change when none has.
boost::asio::awaitable<std::expected<void, std::string>> remove(dispatch::Engine engine, std::string thread_id,
                                                                std::string url, std::uint64_t number,
                                                                policy::Caller caller);

// The links server's way to a thread's links, acting as the application itself. It holds the engine
// weakly, so it never keeps a closed engine alive; once the engine is gone every call answers
// "The chat engine is closed.".
class Keeper final : public ::agent::links::ThreadLinks {
 public:
  explicit Keeper(const dispatch::Engine& engine) : engine_(engine) {}

  boost::asio::awaitable<std::expected<std::vector<model::ThreadPullRequest>, std::string>> listed(
      std::string thread_id) override;
  // Answers the thread's whole list after linking.
  boost::asio::awaitable<std::expected<std::vector<model::ThreadPullRequest>, std::string>> add(
      std::string thread_id, std::vector<model::ThreadPullRequest> pull_requests) override;
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string thread_id, std::string url,
                                                                  std::uint64_t number) override;

 private:
  dispatch::WeakEngine engine_;
};

}  // namespace agent::engine::links
