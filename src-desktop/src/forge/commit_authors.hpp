#pragma once

// Which forge account authored some commits, asked for a chunk of (author e-mail, commit id) pairs
// in one request: GitHub through its GraphQL endpoint with the token as bearer, GitLab through its
// GraphQL endpoint with the token as "PRIVATE-TOKEN". The answer holds a pair for each asked e-mail
// that the forge confirmed, with the account's login and picture, or neither when the forge knows
// the commit but no account for its author. Blocking: asynchronous callers use the blocking pool.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/commit_author.hpp"
#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"

namespace http {
class Client;
}

namespace forge::avatars {

// (author e-mail, commit id), the e-mail trimmed and lower-case, the id checked.
using CommitPair = std::pair<std::string, std::string>;
using AuthorAnswers = std::vector<std::pair<std::string, CommitAuthor>>;

// Pairs asked in one request: 50 on GitHub, 10 on GitLab.
std::size_t authors_per_request(model::ForgeKind forge);

// At the GraphQL endpoint of the remote's host, on the remote's forge. An answer without the
// repository is BadResponse "no commit authors"; on GitLab, one that holds a GraphQL error is
// Message "<host>: <first GraphQL error>" instead.
std::expected<AuthorAnswers, ForgeError> commit_authors(const http::Client& client, const Settings& settings,
                                                        const model::ForgeRemote& remote, std::string_view token,
                                                        std::span<const CommitPair> pairs);

}  // namespace forge::avatars
