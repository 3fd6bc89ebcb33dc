/*
 * Decides the three pull-request link commands against the thread's current list. Each one
 * validates the command, finds the link by host, repository and number, copies the whole list with
 * its one change, and passes the copy to `links::emit`, which emits the thread carrying that list
 * as a single metadata event. Every refusal returns before anything is emitted, so a refused
 * command leaves the draft as it was. The projection is only read: the list is never edited in
 * place, and only the emitted copy of the thread holds the change.
 */
#include "agent/engine/decide/links.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/engine/contract/command.hpp"
#include "agent/engine/contract/projection.hpp"
#include "agent/engine/contract/pull_request_link.hpp"
#include "base/text.hpp"

namespace agent::engine::decide {

namespace {

using ::model::PullRequestState;
using contract::ThreadPullRequestLink;
using contract::ThreadPullRequestSnapshot;

constexpr std::string_view not_valid = "The pull request link is not valid.";
constexpr std::string_view nothing_to_change = "Nothing to change.";

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence starts one.
std::size_t char_count(std::string_view text) {
  // Counts the bytes that are not of the form 10xxxxxx: "é" (C3 A9) counts 1, "ab" counts 2; for
  // bytes that are not well-formed UTF-8 it is simply the number of non-continuation bytes.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

const std::vector<ThreadPullRequestLink>& links_of(const contract::ThreadProjection& projection) {
  // A function-local static gives a reference that outlives the call when the thread has no list.
  static const std::vector<ThreadPullRequestLink> none;
  return projection.thread.pull_requests ? *projection.thread.pull_requests : none;
}

// The index of the first link of the pull request, if any.
std::optional<std::size_t> find_link(const std::vector<ThreadPullRequestLink>& links, std::string_view host,
                                     std::string_view repository, std::uint64_t number) {
  // A linear scan that returns the earliest match, so when several links share a key the first is
  // found and removed.
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (links[i].key.same(host, repository, number)) return i;
  }
  return std::nullopt;
}

// The time a pull request was first seen closed (or merged): kept from the stored snapshot when it
// already had that state and time, else the forge's time, else now.
std::optional<std::string> first_seen(const std::optional<ThreadPullRequestSnapshot>& stored, PullRequestState state,
                                      std::optional<std::string> ThreadPullRequestSnapshot::*field,
                                      const std::optional<std::string>& given, time::DateTimeUtc now) {
  // The stored time survives only when the stored snapshot had the same state and that field set:
  // stored closed at T1, synced closed again with forge time T2, keeps T1; stored merged, now
  // closed, takes the forge's closed time or now.
  if (stored && stored->state == state && (*stored).*field) return (*stored).*field;
  if (given) return given;
  return now.format();
}

}  // namespace

void links::emit(const contract::ThreadProjection& projection, std::vector<ThreadPullRequestLink> list,
                 Emitter& emitter) {
  contract::AppThread copy = projection.thread;
  // An empty list is stored as absent, so "no links" always has one form in the emitted thread.
  if (list.empty()) {
    copy.pull_requests = std::nullopt;
  } else {
    copy.pull_requests = std::move(list);
  }
  // The decision time, so the metadata event and the thread's "updatedAt" agree.
  copy.updated_at = emitter.now();
  emitter.emit<contract::DomainEventType::thread_metadata_updated>(std::move(copy), EventContext::none());
}

std::expected<void, Rejection> decide_pull_request_link(const contract::ThreadProjection& projection,
                                                        const contract::command::PullRequestLink& command,
                                                        Draft& draft) {
  std::optional<std::string> title;
  if (command.title) {
    // The title is trimmed before its length is measured; a title that trims to nothing becomes
    // absent rather than an empty string.
    const std::string_view trimmed = base::trim(*command.title);
    if (char_count(trimmed) > links::max_title_chars) return invalid(std::string(not_valid));
    if (!trimmed.empty()) title = std::string(trimmed);
  }
  const bool url_ok = command.url.starts_with("https://") || command.url.starts_with("http://");
  // Host and repository are tested for blankness after trimming, but the lookup and the stored key
  // below use them exactly as given.
  if (command.number == 0 || base::trim(command.host).empty() ||
      base::trim(command.repository).empty() || !url_ok) {
    return invalid(std::string(not_valid));
  }

  const auto& links = links_of(projection);
  // The duplicate test comes before the cap, so relinking a pull request on a full list answers
  // "Nothing to change." rather than the limit message.
  if (find_link(links, command.host, command.repository, command.number)) return invalid(std::string(nothing_to_change));
  // With the limit 32, a list of 31 accepts one more and a list of 32 refuses.
  if (links.size() >= links::max_links) {
    return invalid(fmt::format("A chat lists at most {} pull requests.", links::max_links));
  }

  std::vector<ThreadPullRequestLink> list = links;
  // A new link starts with no snapshot and no stack; only a sync fills them.
  list.push_back(ThreadPullRequestLink{
      .key = {.host = command.host, .repository = command.repository, .number = command.number},
      .url = command.url,
      .source = command.source,
      .linked_at = draft.now(),
      .snapshot = std::nullopt,
      .stack = std::nullopt,
      .title = std::move(title),
  });
  links::emit(projection, std::move(list), draft.emitter);
  return {};
}

std::expected<void, Rejection> decide_pull_request_unlink(const contract::ThreadProjection& projection,
                                                          const contract::command::PullRequestUnlink& command,
                                                          Draft& draft) {
  const auto& links = links_of(projection);
  const auto found = find_link(links, command.host, command.repository, command.number);
  if (!found) return invalid(std::string(nothing_to_change));
  std::vector<ThreadPullRequestLink> list = links;
  // Only the first matching link is erased.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(*found));
  links::emit(projection, std::move(list), draft.emitter);
  return {};
}

std::expected<void, Rejection> decide_pull_request_sync(const contract::ThreadProjection& projection,
                                                        const contract::command::PullRequestLinkSync& command,
                                                        Draft& draft) {
  const auto& links = links_of(projection);
  const auto found = find_link(links, command.host, command.repository, command.number);
  if (!found) return invalid("This pull request is not linked.");

  const ThreadPullRequestSnapshot& given = command.snapshot;
  // Only the title and head branch are checked; every other snapshot field is stored as the
  // command gives it.
  const std::string_view title = base::trim(given.title);
  if (title.empty() || char_count(title) > links::max_title_chars || base::trim(given.head_branch).empty()) {
    return invalid(std::string(not_valid));
  }

  const ThreadPullRequestLink& link = links[*found];
  ThreadPullRequestSnapshot snapshot = given;
  snapshot.title = std::string(title);
  // Both times are cleared first and set back only for the matching state, so a reopened pull
  // request loses its closed and merged times.
  snapshot.closed_at = std::nullopt;
  snapshot.merged_at = std::nullopt;
  if (given.state == PullRequestState::closed) {
    snapshot.closed_at = first_seen(link.snapshot, PullRequestState::closed, &ThreadPullRequestSnapshot::closed_at,
                                    given.closed_at, draft.now());
  } else if (given.state == PullRequestState::merged) {
    snapshot.merged_at = first_seen(link.snapshot, PullRequestState::merged, &ThreadPullRequestSnapshot::merged_at,
                                    given.merged_at, draft.now());
  }

  // Compares the normalized snapshot with the stored one after copying over the new sync time, so
  // a sync that would change only "syncedAt" is refused; a link without a snapshot, or with a
  // different stack, always emits.
  if (link.snapshot && link.stack == command.stack) {
    ThreadPullRequestSnapshot stored = *link.snapshot;
    stored.synced_at = snapshot.synced_at;
    if (stored == snapshot) return invalid(std::string(nothing_to_change));
  }

  std::vector<ThreadPullRequestLink> list = links;
  list[*found].snapshot = std::move(snapshot);
  list[*found].stack = command.stack;
  links::emit(projection, std::move(list), draft.emitter);
  return {};
}

}  // namespace agent::engine::decide
