#pragma once

// The pull requests linked to a chat thread: which pull request (host, repository, number), how and
// when it was linked, and what the engine last learnt about it. The thread record and the thread-list
// row carry these links in their "pullRequests" list.
//
// Lists of links and of stack layers are built once, in pull_request_link.cpp, not in every unit
// that copies a thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/engine/time.hpp"
#include "model/json/declare.hpp"
#include "model/pull_request_state.hpp"

namespace agent::engine::contract {

// Which pull request a link names. It has no JSON object of its own: its three members stand
// directly in the object that holds it.
struct ThreadPullRequestKey {
  std::string host;
  std::string repository;
  std::uint64_t number = 0;

  // Whether this key names the given pull request. Hosts and repositories are matched with only the
  // ASCII letters A to Z folded to lower case; a plain == on the key is the exact, case-sensitive
  // comparison.
  bool same(std::string_view other_host, std::string_view other_repository, std::uint64_t other_number) const;

  bool operator==(const ThreadPullRequestKey&) const = default;
};

enum class ThreadPullRequestLinkSource : std::uint8_t { manual, created, agent, stack, stack_dismissed, branch };

// The pull request as the engine last synchronised it. The three plain-text times are kept exactly
// as the forge gave them.
struct ThreadPullRequestSnapshot {
  ::model::PullRequestState state = ::model::PullRequestState::open;
  std::string title;
  std::string head_branch;
  std::string base_branch;
  bool is_draft = false;
  std::optional<std::string> updated_at;
  time::DateTimeUtc synced_at;
  std::optional<std::string> closed_at;
  std::optional<std::string> merged_at;

  bool operator==(const ThreadPullRequestSnapshot&) const = default;
};

struct ThreadPullRequestStackLayer {
  std::uint64_t number = 0;
  std::string head_branch;
  ::model::PullRequestState state = ::model::PullRequestState::open;

  bool operator==(const ThreadPullRequestStackLayer&) const = default;
};

// A stack of pull requests, stored and handed on whole; the engine does not interpret its fields.
struct ThreadPullRequestStack {
  std::string kind;
  std::string id;
  std::uint64_t number = 0;
  std::string url;
  std::string base;
  std::vector<ThreadPullRequestStackLayer> layers;

  bool operator==(const ThreadPullRequestStack&) const = default;
};

struct ThreadPullRequestLink {
  ThreadPullRequestKey key;
  std::string url;
  ThreadPullRequestLinkSource source = ThreadPullRequestLinkSource::manual;
  time::DateTimeUtc linked_at;
  std::optional<ThreadPullRequestSnapshot> snapshot;
  std::optional<ThreadPullRequestStack> stack;
  // Shown while there is no snapshot yet.
  std::optional<std::string> title;

  bool operator==(const ThreadPullRequestLink&) const = default;
};

// ---- JSON forms (instantiated once, in pull_request_link.cpp) ----------------------------------

std::string to_json(const ThreadPullRequestLink& link);
boost::json::value to_json_value(const ThreadPullRequestLink& link);
// Written alone into the engine's command receipts.
boost::json::value to_json_value(const ThreadPullRequestSnapshot& snapshot);
boost::json::value to_json_value(const ThreadPullRequestStack& stack);

std::expected<ThreadPullRequestLink, json::Error> read_pull_request_link(std::string_view text);
std::expected<ThreadPullRequestLink, json::Error> read_pull_request_link_value(const boost::json::value& value);
// The value of "pullRequests": null is an absent list, an array a list of links.
std::expected<std::optional<std::vector<ThreadPullRequestLink>>, json::Error> read_pull_request_links(
    std::string_view text);
std::expected<std::optional<std::vector<ThreadPullRequestLink>>, json::Error> read_pull_request_links_value(
    const boost::json::value& value);

}  // namespace agent::engine::contract

// Built once, in pull_request_link.cpp.
extern template class std::vector<agent::engine::contract::ThreadPullRequestLink>;
extern template class std::vector<agent::engine::contract::ThreadPullRequestStackLayer>;

// Read and written out of line: the tables live in pull_request_link_codec.hpp, the reader and
// writer are built once, in pull_request_link.cpp.
JSON_CODEC(agent::engine::contract::ThreadPullRequestLinkSource, enumeration, "ThreadPullRequestLinkSource");
JSON_CODEC(agent::engine::contract::ThreadPullRequestKey, record, "ThreadPullRequestKey");
JSON_CODEC(agent::engine::contract::ThreadPullRequestSnapshot, record, "ThreadPullRequestSnapshot");
JSON_CODEC(agent::engine::contract::ThreadPullRequestStackLayer, record, "ThreadPullRequestStackLayer");
JSON_CODEC(agent::engine::contract::ThreadPullRequestStack, record, "ThreadPullRequestStack");
JSON_CODEC(agent::engine::contract::ThreadPullRequestLink, inline_record, "ThreadPullRequestLink");

