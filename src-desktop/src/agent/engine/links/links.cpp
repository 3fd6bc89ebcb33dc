/*
 * Reads and edits the pull requests linked to a thread, through the engine. `links_of` copies a
 * thread's link list out of its projection under `engine.read`, and `list` turns those links into
 * the exchange shape. `add` checks every url before it dispatches a link and then a sync command
 * per entry, and `remove` dispatches an unlink for the matching entry. `Keeper` holds the engine
 * weakly, forwards to these with an internal caller, and answers with a fixed message once the
 * engine is gone.
 */
#include "agent/engine/links/links.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/links/request_url.hpp"
#include "base/uuid.hpp"

namespace agent::engine::links {
namespace {

using contract::ThreadPullRequestKey;
using contract::ThreadPullRequestLink;
using contract::ThreadPullRequestLinkSource;
using model::ThreadPullRequest;
using model::ThreadPullRequestSource;

constexpr std::string_view unknown_thread = "Unknown thread.";
constexpr std::string_view nothing_to_link = "No pull request to link.";
constexpr std::string_view not_valid = "The pull request link is not valid.";
constexpr std::string_view engine_closed = "The chat engine is closed.";

// A random UUID in its 36-character form. Each command id names one receipt, so it stays distinct
// even should the kernel refuse random bytes.
std::string fresh_command_id() { return base::distinct_uuid(); }

// A link made by the user is stored as manual.
ThreadPullRequestLinkSource link_source(ThreadPullRequestSource source) {
  switch (source) {
    case ThreadPullRequestSource::branch: return ThreadPullRequestLinkSource::branch;
    case ThreadPullRequestSource::created: return ThreadPullRequestLinkSource::created;
    case ThreadPullRequestSource::agent: return ThreadPullRequestLinkSource::agent;
    case ThreadPullRequestSource::user: return ThreadPullRequestLinkSource::manual;
  }
  return ThreadPullRequestLinkSource::manual;
}

// This mapping loses information: manual, stack and stack_dismissed all read back as user. A stack
// link listed and added again is therefore stored as manual.
ThreadPullRequestSource exchange_source(ThreadPullRequestLinkSource source) {
  switch (source) {
    case ThreadPullRequestLinkSource::branch: return ThreadPullRequestSource::branch;
    case ThreadPullRequestLinkSource::created: return ThreadPullRequestSource::created;
    case ThreadPullRequestLinkSource::agent: return ThreadPullRequestSource::agent;
    case ThreadPullRequestLinkSource::manual:
    case ThreadPullRequestLinkSource::stack:
    case ThreadPullRequestLinkSource::stack_dismissed: return ThreadPullRequestSource::user;
  }
  return ThreadPullRequestSource::user;
}

// A decision's refusal, as opposed to a failure of the engine itself.
bool is_rejection(const contract::DispatchError& error) {
  // Only the Refused and RefusedBefore kinds count as refusals. `add` reports any other kind as a
  // failure.
  return std::holds_alternative<contract::DispatchError::Refused>(error.kind) ||
         std::holds_alternative<contract::DispatchError::RefusedBefore>(error.kind);
}

}  // namespace

std::string storage(const ::storage::StorageError& error) { return error.message(); }

boost::asio::awaitable<std::expected<std::vector<ThreadPullRequestLink>, std::string>> links_of(
    dispatch::Engine engine, std::string thread_id) {
  std::optional<std::vector<ThreadPullRequestLink>> found;
  // The callback runs inside the read and writes into `found` by reference. `found` stays empty
  // when the projection is absent.
  dispatch::ReadFn copy = [&found](const std::optional<contract::ThreadProjection>& projection) {
    if (!projection) return;
    // A known thread without a pull-request list yields an empty vector, not the unknown-thread
    // error.
    found = projection->thread.pull_requests.value_or(std::vector<ThreadPullRequestLink>{});
  };
  auto reading = engine.read(std::move(thread_id), std::move(copy));
  auto read = co_await std::move(reading);
  // A storage failure carries the storage message, while a missing thread gets the fixed
  // unknown-thread text.
  if (!read) co_return std::unexpected(storage(read.error()));
  if (!found) co_return std::unexpected(std::string(unknown_thread));
  co_return std::move(*found);
}

std::vector<ThreadPullRequest> listed(const std::vector<ThreadPullRequestLink>& links) {
  std::vector<ThreadPullRequest> out;
  out.reserve(links.size());
  for (const ThreadPullRequestLink& link : links) {
    ThreadPullRequest pr;
    pr.number = link.key.number;
    pr.url = link.url;
    if (link.snapshot) {
      pr.title = link.snapshot->title;
      pr.state = link.snapshot->state;
      pr.draft = link.snapshot->is_draft;
      pr.head_branch = link.snapshot->head_branch;
      pr.base_branch = link.snapshot->base_branch;
    } else {
      // Without a snapshot, state, draft and branches keep their defaults. The title falls back to
      // the stored one or else to the number, for example "#42" for number 42.
      pr.title = link.title ? *link.title : "#" + std::to_string(link.key.number);
    }
    pr.source = exchange_source(link.source);
    pr.linked_at_ms = link.linked_at.as_ms();
    out.push_back(std::move(pr));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<ThreadPullRequest>, std::string>> list(dispatch::Engine engine,
                                                                                       std::string thread_id) {
  auto reading = links_of(std::move(engine), std::move(thread_id));
  auto links = co_await std::move(reading);
  if (!links) co_return std::unexpected(std::move(links.error()));
  co_return listed(*links);
}

std::optional<contract::ThreadPullRequestSnapshot> snapshot(const ThreadPullRequest& pull_request,
                                                            time::DateTimeUtc now) {
  // Without a head branch there is no snapshot, so `add` sends no sync for that entry and puts the
  // title on the link command instead.
  if (pull_request.head_branch.empty()) return std::nullopt;
  contract::ThreadPullRequestSnapshot out;
  out.state = pull_request.state;
  out.title = pull_request.title;
  out.head_branch = pull_request.head_branch;
  out.base_branch = pull_request.base_branch;
  out.is_draft = pull_request.draft;
  out.synced_at = now;
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> add(dispatch::Engine engine, std::string thread_id,
                                                             std::vector<ThreadPullRequest> pull_requests,
                                                             policy::Caller caller) {
  // An empty list is an error rather than a no-op.
  if (pull_requests.empty()) co_return std::unexpected(std::string(nothing_to_link));

  // Every url is checked first, so that one bad entry links none of the list.
  std::vector<ThreadPullRequestKey> keys;
  keys.reserve(pull_requests.size());
  for (const ThreadPullRequest& pr : pull_requests) {
    auto target = ::agent::links::parse_request_url(pr.url);
    if (!target) co_return std::unexpected(std::string(not_valid));
    // The key's number is taken from the parsed url; the entry's own `number` field is not read
    // here.
    keys.push_back(ThreadPullRequestKey{std::move(target->host), std::move(target->project_path), target->number});
  }

  // Entries are handled in order and each awaits its own dispatches. An error returns at once and
  // leaves the earlier entries linked.
  for (std::size_t i = 0; i < pull_requests.size(); ++i) {
    const ThreadPullRequest& pr = pull_requests[i];
    const ThreadPullRequestKey& key = keys[i];

    // Read afresh for every entry: another add may have linked it meanwhile.
    auto reading = links_of(engine, thread_id);
    auto current = co_await std::move(reading);
    if (!current) co_return std::unexpected(std::move(current.error()));

    bool linked = false;
    for (const ThreadPullRequestLink& link : *current) {
      // Matching goes by host, repository and number, not by url, so an entry whose url parses to
      // a linked key counts as already linked.
      if (link.key.same(key.host, key.repository, key.number)) {
        linked = true;
        break;
      }
    }

    if (!linked) {
      contract::command::PullRequestLink command;
      // Each command gets a fresh random id, so a repeated add is a new command rather than a
      // replay of an earlier receipt.
      command.command_id = fresh_command_id();
      command.thread_id = thread_id;
      command.host = key.host;
      command.repository = key.repository;
      command.number = key.number;
      command.url = pr.url;
      command.source = link_source(pr.source);
      // With a head branch the snapshot below carries the title.
      if (pr.head_branch.empty()) command.title = pr.title;
      auto linking = engine.dispatch(contract::AgentCommand(std::move(command)), caller);
      auto result = co_await std::move(linking);
      if (!result) co_return std::unexpected(result.error().message());
    }

    // The sync also runs for entries that were already linked, refreshing their snapshot with the
    // engine clock's current time.
    auto snap = snapshot(pr, time::DateTimeUtc::from_time_point(engine.clock().system_now()));
    if (!snap) continue;
    contract::command::PullRequestLinkSync sync;
    sync.command_id = fresh_command_id();
    sync.thread_id = thread_id;
    sync.host = key.host;
    sync.repository = key.repository;
    sync.number = key.number;
    sync.snapshot = std::move(*snap);
    auto syncing = engine.dispatch(contract::AgentCommand(std::move(sync)), caller);
    auto synced = co_await std::move(syncing);
    // A refused sync (most often: nothing changed since the last one) leaves the link as it is.
    if (!synced && !is_rejection(synced.error())) co_return std::unexpected(synced.error().message());
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> remove(dispatch::Engine engine, std::string thread_id,
                                                                std::string url, std::uint64_t number,
                                                                policy::Caller caller) {
  auto reading = links_of(engine, thread_id);
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected(std::move(current.error()));

  const ThreadPullRequestLink* found = nullptr;
  for (const ThreadPullRequestLink& link : *current) {
    // The match needs the exact url and number. A url that differs in any character matches
    // nothing.
    if (link.url == url && link.key.number == number) {
      found = &link;
      break;
    }
  }
  // Removing a link that is not there succeeds without any dispatch.
  if (!found) co_return std::expected<void, std::string>{};

  contract::command::PullRequestUnlink command;
  command.command_id = fresh_command_id();
  command.thread_id = std::move(thread_id);
  // The unlink names the stored key, not the given url.
  command.host = found->key.host;
  command.repository = found->key.repository;
  command.number = found->key.number;
  auto unlinking = engine.dispatch(contract::AgentCommand(std::move(command)), caller);
  auto result = co_await std::move(unlinking);
  if (!result) co_return std::unexpected(result.error().message());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::vector<ThreadPullRequest>, std::string>> Keeper::listed(
    std::string thread_id) {
  // Locking fails once the engine has closed. The strong handle lasts only for this call.
  std::optional<dispatch::Engine> engine = engine_.lock();
  if (!engine) co_return std::unexpected(std::string(engine_closed));
  auto listing = ::agent::engine::links::list(std::move(*engine), std::move(thread_id));
  co_return co_await std::move(listing);
}

boost::asio::awaitable<std::expected<std::vector<ThreadPullRequest>, std::string>> Keeper::add(
    std::string thread_id, std::vector<ThreadPullRequest> pull_requests) {
  std::optional<dispatch::Engine> engine = engine_.lock();
  if (!engine) co_return std::unexpected(std::string(engine_closed));
  // The engine is copied here rather than moved because it is needed again for the listing below.
  auto adding = ::agent::engine::links::add(*engine, thread_id, std::move(pull_requests), policy::Caller::Internal);
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(std::move(added.error()));
  // On success the answer is the thread's whole list read again after the additions, not only the
  // added entries.
  auto listing = ::agent::engine::links::list(std::move(*engine), std::move(thread_id));
  co_return co_await std::move(listing);
}

boost::asio::awaitable<std::expected<void, std::string>> Keeper::remove(std::string thread_id, std::string url,
                                                                        std::uint64_t number) {
  std::optional<dispatch::Engine> engine = engine_.lock();
  if (!engine) co_return std::unexpected(std::string(engine_closed));
  auto removing = ::agent::engine::links::remove(std::move(*engine), std::move(thread_id), std::move(url), number,
                                                 policy::Caller::Internal);
  co_return co_await std::move(removing);
}

}  // namespace agent::engine::links
