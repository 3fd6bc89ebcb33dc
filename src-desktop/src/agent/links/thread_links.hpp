#pragma once

// How the links server reaches the store of a thread's pull-request links. The chat engine keeps
// the links; it hands the server one implementation of this interface once it has opened. Failures
// are message texts that the server passes on to the agent unchanged.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "agent/model/uploads.hpp"

namespace agent::links {

class ThreadLinks {
 public:
  virtual ~ThreadLinks() = default;

  // The thread's linked pull requests, in the thread's order.
  virtual boost::asio::awaitable<std::expected<std::vector<model::ThreadPullRequest>, std::string>> listed(
      std::string thread_id) = 0;

  // Links the pull requests to the thread and answers the thread's whole list afterwards.
  virtual boost::asio::awaitable<std::expected<std::vector<model::ThreadPullRequest>, std::string>> add(
      std::string thread_id, std::vector<model::ThreadPullRequest> pull_requests) = 0;

  // Unlinks the entry with this url and number; not finding one is no failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> remove(std::string thread_id, std::string url,
                                                                          std::uint64_t number) = 0;
};

}  // namespace agent::links
