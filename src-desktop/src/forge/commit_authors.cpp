/*
 * Asks a forge which accounts authored a chunk of commits, one GraphQL request per call.
 * commit_authors picks the forge and its GraphQL address. The GitHub path goes through
 * github::query_at with variables o0, o1, … holding the commit ids, while the GitLab path builds
 * its own POST with variables r0, r1, … and a PRIVATE-TOKEN header. Each answer is handed to its
 * forge's parse_commit_authors, and a parse failure becomes a ForgeError.
 */
#include "forge/commit_authors.hpp"

#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "forge/github.hpp"
#include "forge/github_threads.hpp"
#include "forge/gitlab.hpp"
#include "forge/gitlab_threads.hpp"
#include "forge/transport.hpp"
#include "http/client.hpp"

namespace bj = boost::json;

namespace forge::avatars {

namespace {

std::expected<AuthorAnswers, ForgeError> github_authors(const http::Client& client, std::string_view endpoint,
                                                        const model::ForgeRemote& remote, std::string_view token,
                                                        std::span<const CommitPair> pairs) {
  bj::object variables;
  variables["owner"] = remote.owner;
  variables["name"] = remote.name;
  // Each (e-mail, commit id) pair is copied in request order, so github::parse_commit_authors gets
  // back the pairs behind the variables o0 … o{n-1}.
  std::vector<github::AuthorPair> asked;
  asked.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The variable names are built from the index, so authors_query(pairs.size()) must be asked
    // for the same count.
    variables["o" + std::to_string(i)] = pairs[i].second;
    asked.push_back({pairs[i].first, pairs[i].second});
  }
  auto answer =
      github::query_at(client, endpoint, remote.host, token, github::authors_query(pairs.size()), std::move(variables));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto authors = github::parse_commit_authors(*answer, asked);
  // Any answer the parser rejects becomes bad_response with this fixed text.
  if (!authors) return std::unexpected(ForgeError::bad_response(remote.host, "no commit authors"));
  return std::move(*authors);
}

std::expected<AuthorAnswers, ForgeError> gitlab_authors(const http::Client& client, std::string_view endpoint,
                                                        const model::ForgeRemote& remote, std::string_view token,
                                                        std::span<const CommitPair> pairs) {
  bj::object variables;
  // The repository is named by its full path "owner/name".
  variables["path"] = remote.owner + "/" + remote.name;
  for (std::size_t i = 0; i < pairs.size(); ++i) variables["r" + std::to_string(i)] = pairs[i].second;
  bj::object body;
  body["query"] = gitlab::authors_query(pairs.size());
  body["variables"] = std::move(variables);
  http::Request request{
      .method = http::Method::post,
      .url = std::string(endpoint),
      .headers = {{"PRIVATE-TOKEN", std::string(token)}, {"Content-Type", "application/json"}},
      .body = bj::serialize(body),
      .repeatable = true,  // a query: it reads only
  };
  // Marked repeatable, so the request is a read that changes nothing.
  auto answer = send_json(client, std::move(request), remote.host);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto authors = gitlab::parse_commit_authors(*answer, remote.host, pairs);
  if (authors) return std::move(*authors);
  std::error_code missing;
  // Only when parsing fails is the first GraphQL error's message used. Its host and the token go
  // to forge_message, and an answer without such a message falls back to bad_response.
  if (const bj::value* message = answer->find_pointer("/errors/0/message", missing);
      message != nullptr && message->is_string()) {
    return std::unexpected(forge_message(remote.host, message->get_string(), token));
  }
  return std::unexpected(ForgeError::bad_response(remote.host, "no commit authors"));
}

}  // namespace

// The number of pairs to put in one request: 10 on GitLab, 50 on any other forge.
std::size_t authors_per_request(model::ForgeKind forge) { return forge == model::ForgeKind::gitlab ? 10 : 50; }

std::expected<AuthorAnswers, ForgeError> commit_authors(const http::Client& client, const Settings& settings,
                                                        const model::ForgeRemote& remote, std::string_view token,
                                                        std::span<const CommitPair> pairs) {
  // Any forge kind other than GitLab takes the GitHub path.
  if (remote.kind == model::ForgeKind::gitlab)
    return gitlab_authors(client, gitlab::graphql_url(settings, remote.host), remote, token, pairs);
  return github_authors(client, github::api_url(settings, remote.host), remote, token, pairs);
}

}  // namespace forge::avatars
