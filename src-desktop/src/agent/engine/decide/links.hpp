#pragma once

// The decisions of a thread's pull-request links: "thread.pull-request.link" adds one,
// "thread.pull-request.unlink" removes one, "thread.pull-request-link.sync" stores a linked pull
// request's latest snapshot and stack. Every change is one "thread.metadata-updated" event carrying
// the thread with its whole new list.

#include <cstddef>
#include <expected>
#include <vector>

#include "agent/engine/contract/fwd.hpp"
#include "agent/engine/decide/decision.hpp"

namespace agent::engine::decide {

namespace links {

// The most links one thread lists.
inline constexpr std::size_t max_links = 32;
// The longest link or snapshot title, in characters (Unicode scalar values), after trimming.
inline constexpr std::size_t max_title_chars = 1000;

// Emits "thread.metadata-updated" (no context) with a copy of the thread whose "pullRequests" is the
// list (absent when the list is empty) and whose "updatedAt" is the decision time.
void emit(const contract::ThreadProjection& projection, std::vector<contract::ThreadPullRequestLink> list,
          Emitter& emitter);

}  // namespace links

// Appends a new link. Refused with "The pull request link is not valid." (number 0, blank host or
// repository, a url that is not http(s), a title over 1000 characters), "Nothing to change." (the
// pull request is linked already) or "A chat lists at most 32 pull requests.".
std::expected<void, Rejection> decide_pull_request_link(const contract::ThreadProjection& projection,
                                                        const contract::command::PullRequestLink& command,
                                                        Draft& draft);

// Removes the first link of the pull request; "Nothing to change." when none names it.
std::expected<void, Rejection> decide_pull_request_unlink(const contract::ThreadProjection& projection,
                                                          const contract::command::PullRequestUnlink& command,
                                                          Draft& draft);

// Stores the snapshot and stack of a linked pull request. The first time a pull request is seen closed
// or merged fixes that time. Refused with "This pull request is not linked.", "The pull request link
// is not valid." (blank or over-long title, blank head branch) or "Nothing to change." (only the sync
// time would change).
std::expected<void, Rejection> decide_pull_request_sync(const contract::ThreadProjection& projection,
                                                        const contract::command::PullRequestLinkSync& command,
                                                        Draft& draft);

}  // namespace agent::engine::decide
