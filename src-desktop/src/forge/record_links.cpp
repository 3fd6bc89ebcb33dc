#include "forge/record_links.hpp"

#include <optional>
#include <string>

#include "forge/transport.hpp"
#include "model/pull_request.hpp"
#include "model/pull_request_conversation.hpp"

namespace forge {

namespace {

void keep_own(std::string& link, std::string_view host) {
  if (!own_link(link, host)) link.clear();
}

void keep_own(std::optional<std::string>& link, std::string_view host) {
  if (link && !own_link(*link, host)) link.reset();
}

}  // namespace

void keep_own_links(std::span<model::PullRequest> records, std::string_view host) {
  for (model::PullRequest& record : records) keep_own(record.url, host);
}

void keep_own_links(model::PullRequestDetail& detail, std::string_view host) {
  keep_own(detail.pull_request.url, host);
  if (!detail.conversation) return;
  for (auto& comment : detail.conversation->comments) keep_own(comment.url, host);
  for (auto& review : detail.conversation->reviews) keep_own(review.url, host);
  for (auto& thread : detail.conversation->threads) {
    for (auto& comment : thread.comments) keep_own(comment.url, host);
  }
}

}  // namespace forge
