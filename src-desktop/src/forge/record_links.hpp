#pragma once

// The addresses of the forge's own pages in pull-request records, which the window may open: the
// pull request's own page and the pages of its comments, reviews and notes. A forge's answer is
// outside input, so each of them must lead over https to the forge's own host (forge::own_link)
// before it leaves the forge clients; one that does not (another scheme, another host, a user name
// in front of the host, a control character) is made absent: null, or the empty text where the
// record always carries the field. The record itself is kept. Check and CI links point at other
// services by nature and keep the wider rule of forge::link; pictures go through the avatar cache.

#include <span>
#include <string_view>

namespace model {
struct PullRequest;
struct PullRequestDetail;
}  // namespace model

namespace forge {

// `host` is the host of the account or remote the records were asked of.
void keep_own_links(std::span<model::PullRequest> records, std::string_view host);
void keep_own_links(model::PullRequestDetail& detail, std::string_view host);

// The logins a detail shows (comment, review and thread authors, reviewers, approvers) as display
// texts (base::display_text): a forge may name an author with terminal sequences or a
// right-to-left override. A login left empty is made absent.
void clean_logins(model::PullRequestDetail& detail);

}  // namespace forge
