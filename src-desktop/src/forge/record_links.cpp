/*
 * Checks the addresses and cleans the logins of pull-request records in place, leaving every
 * record and its order as it was. keep_own_links tests each address with forge::own_link against
 * the host asked, and clears or resets the ones that fail. clean_logins passes each login through
 * base::display_text. Both look at the pull request first and, only when a conversation is
 * present, at its comments, its reviews and the comments inside each thread.
 */
#include "forge/record_links.hpp"

#include <optional>
#include <string>

#include "base/text.hpp"
#include "forge/transport.hpp"
#include "model/pull_request.hpp"
#include "model/pull_request_conversation.hpp"

namespace forge {

namespace {

// A field the record always carries cannot be made null, so a refused address becomes the empty
// text instead.
void keep_own(std::string& link, std::string_view host) {
  if (!own_link(link, host)) link.clear();
}

void keep_own(std::optional<std::string>& link, std::string_view host) {
  if (link && !own_link(*link, host)) link.reset();
}

// Absent stays absent; a login that display_text reduces to nothing is reset, so an empty name is
// never shown as an author.
void clean(std::optional<std::string>& login) {
  if (!login) return;
  *login = base::display_text(*login);
  if (login->empty()) login.reset();
}

}  // namespace

void keep_own_links(std::span<model::PullRequest> records, std::string_view host) {
  for (model::PullRequest& record : records) keep_own(record.url, host);
}

void keep_own_links(model::PullRequestDetail& detail, std::string_view host) {
  keep_own(detail.pull_request.url, host);
  // Without a conversation there are no comment, review or thread addresses to check.
  if (!detail.conversation) return;
  for (auto& comment : detail.conversation->comments) keep_own(comment.url, host);
  for (auto& review : detail.conversation->reviews) keep_own(review.url, host);
  for (auto& thread : detail.conversation->threads) {
    for (auto& comment : thread.comments) keep_own(comment.url, host);
  }
}

void clean_logins(model::PullRequestDetail& detail) {
  // Reviewer and approver logins are plain strings, so one that display_text empties stays as the
  // empty text rather than becoming absent.
  if (detail.reviewers) {
    for (auto& reviewer : *detail.reviewers) reviewer.login = base::display_text(reviewer.login);
  }
  if (detail.approvals) {
    for (auto& login : detail.approvals->approved_by) login = base::display_text(login);
  }
  if (!detail.conversation) return;
  for (auto& comment : detail.conversation->comments) clean(comment.author);
  for (auto& review : detail.conversation->reviews) clean(review.author);
  for (auto& thread : detail.conversation->threads) {
    for (auto& comment : thread.comments) clean(comment.author);
  }
}

}  // namespace forge
