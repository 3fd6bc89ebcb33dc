// The pull-request link routes: a link is accepted only for a request of the chat's own repository
// (its "origin" on a known forge); with an account for that host the entry is read from the forge
// before it is stored, and a link kept under the repository's former path gives way to the new one.

#include <optional>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/links/request_url.hpp"
#include "agent/links/thread_links.hpp"
#include "agent/links_server/routes.hpp"
#include "forge/accounts.hpp"
#include "forge/detail.hpp"
#include "forge/moves.hpp"
#include "forge/remote_url.hpp"
#include "git/remotes.hpp"
#include "model/pull_request.hpp"
#include "runtime/runtime.hpp"

namespace agent::links_server {

namespace asio = boost::asio;
using asio::awaitable;
using links::RequestTarget;
using model::ThreadPullRequest;

namespace {

// Fixed failure texts that the agent receives unchanged.
constexpr std::string_view not_a_request_text = "The URL is not a GitHub pull request or GitLab merge request URL.";
constexpr std::string_view no_forge_text = "The chat's repository has no origin on a known forge.";
constexpr std::string_view not_stored_text = "The pull request link could not be stored.";

// The chat's repository as its forge places it, and the account's token for that host if any.
struct Repository {
  ::model::ForgeRemote remote;
  // Empty when no account token is stored for the host. In link, its presence decides whether the
  // entry is read from the forge.
  std::optional<std::string> token;
};

// `fn()` on the blocking pool; a task that could not run is its failure text.
template <class F>
awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking(const Context& context, F fn) {
  // Failure comes in two layers. The expected returned here covers only the pool, and the value
  // inside is fn's own result, which callers unwrap again.
  auto done = co_await context.runtime->spawn_blocking(std::move(fn));
  if (!done) co_return std::unexpected(done.error().message());
  co_return std::move(*done);
}

// The origin of the worktree on its forge, moved where the forge says it now is (with a token).
awaitable<std::expected<Repository, std::string>> repository_of(const Context& context,
                                                                 const std::filesystem::path& worktree) {
  // The steps run in this order: origin URL, stored accounts, forge status, token, then move
  // resolution. Each failure ends the chain with its message.
  auto url = co_await git::remotes::remote_url(worktree, "origin");
  if (!url) co_return std::unexpected(url.error().message());

  auto list = [data_dir = context.data_dir] { return forge::accounts::list(data_dir); };
  auto accounts = co_await blocking(context, std::move(list));
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  // The pool ran the task, but accounts::list itself failed.
  if (!*accounts) co_return std::unexpected(accounts->error().message());
  auto status = forge::status(context.forges, "origin", *url, **accounts);
  if (!status.forge) co_return std::unexpected(std::string(no_forge_text));
  Repository repository{.remote = std::move(*status.forge), .token = std::nullopt};

  auto read = [data_dir = context.data_dir, host = repository.remote.host] {
    return forge::accounts::token(data_dir, host);
  };
  auto found = co_await blocking(context, std::move(read));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(found->error().message());
  // No token for the host: the remote is returned as the status gave it, without asking where it
  // moved.
  if (!**found) co_return repository;
  repository.token = std::move((**found)->stored.token);

  if (context.http) {
    // The lambda captures copies of the remote, settings and token, so the blocking task holds no
    // references into this coroutine's locals.
    auto ask = [http = context.http, settings = context.forges, remote = repository.remote, token = *repository.token] {
      return forge::moves::resolve(remote, *http, settings, token);
    };
    auto resolved = co_await blocking(context, std::move(ask));
    // A failed move lookup is not an error; the unmoved remote is kept.
    if (resolved) repository.remote = std::move(*resolved);
  }
  co_return repository;
}

std::string not_this_repository(const ::model::ForgeRemote& remote) {
  return "The URL is not a pull request of " + remote.owner + "/" + remote.name + " on " + remote.host +
         "; only this repository's requests can be linked.";
}

// The listed entries of the same request in the form of the remote's forge.
std::vector<ThreadPullRequest> same_request(const std::vector<ThreadPullRequest>& listed, const RequestTarget& target,
                                            const ::model::ForgeRemote& remote) {
  // A GitLab remote counts only merge-request URLs, and every other forge kind counts only pull
  // URLs. A link in the other form is not counted as existing.
  const bool merge_requests = remote.kind == ::model::ForgeKind::gitlab;
  std::vector<ThreadPullRequest> out;
  for (const auto& entry : listed) {
    const auto parsed = links::parse_request_url(entry.url);
    if (parsed && parsed->number == target.number && parsed->merge_request == merge_requests && parsed->matches(remote))
      out.push_back(entry);
  }
  return out;
}

awaitable<std::expected<ThreadPullRequest, std::string>> read_from_forge(const Context& context,
                                                                          const Repository& repository,
                                                                          std::uint64_t number) {
  if (!context.http) co_return std::unexpected(std::string("The host did not return the request: no HTTP client."));
  // Dereferences the token, so callers may call this only when repository.token is set, as link
  // does.
  auto request = std::make_shared<const forge::DetailRequest>(forge::DetailRequest{
      .client = context.http, .settings = context.forges, .remote = repository.remote, .token = *repository.token,
      .number = number});
  auto detail = co_await forge::pull_request_detail(*context.runtime, std::move(request));
  if (!detail) co_return std::unexpected("The host did not return the request: " + detail.error().message());
  co_return links::from_host(detail->pull_request);
}

Reply linked(bool already_linked, const ThreadPullRequest& entry) {
  boost::json::object body;
  body["alreadyLinked"] = already_linked;
  body["pullRequest"] = entry.serialize();
  return answer(body);
}

}  // namespace

awaitable<Reply> link(const Context& context, Session session, LinkBody body) {
  const auto target = links::parse_request_url(body.url);
  if (!target) co_return failure(400, not_a_request_text);
  auto repository = co_await repository_of(context, session.worktree);
  if (!repository) co_return failure(400, repository.error());
  const auto& remote = repository->remote;
  if (!target->matches(remote)) co_return failure(400, not_this_repository(remote));
  // The URL is checked against the repository before the engine is checked, so a foreign URL is
  // refused even when no engine is present.
  if (!context.links) co_return failure(400, no_engine_text);

  auto listed = co_await context.links->listed(session.thread_id);
  if (!listed) co_return failure(400, listed.error());
  const auto existing = same_request(*listed, *target, remote);
  const bool already_linked = !existing.empty();

  ThreadPullRequest chosen;
  // With a token, the forge's entry is read and stored even when the request is already linked.
  // Without a token, an existing link is answered as it is, and a new link gets a stub.
  if (repository->token) {
    auto read = co_await read_from_forge(context, *repository, target->number);
    if (!read) co_return failure(400, read.error());
    chosen = std::move(*read);
  } else if (already_linked) {
    co_return linked(true, existing.front());
  } else {
    chosen = links::stub(*target, body.title);
  }

  std::vector<ThreadPullRequest> adding{chosen};
  auto added = co_await context.links->add(session.thread_id, std::move(adding));
  if (!added) co_return failure(400, added.error());
  // The stored entry is found by request key, so the letter case of host and path and the GitHub
  // or GitLab form of its URL do not matter.
  const auto stored = std::find_if(added->begin(), added->end(),
                                   [&](const ThreadPullRequest& entry) { return links::same_request_key(entry, chosen); });
  // add succeeded, but no entry has the chosen key, for example when the URL the forge returned
  // does not parse.
  if (stored == added->end()) co_return failure(400, not_stored_text);
  const ThreadPullRequest found = *stored;

  // Links of the same request under another key (a former path) give way to the stored one.
  for (const auto& entry : existing) {
    // Example: after a move from "old/r" to "new/r", the existing entry "h/old/r/pull/5" has a
    // different key from the stored "h/new/r/pull/5", so it is removed. Entries that share the
    // stored key stay.
    if (links::same_request_key(entry, found)) continue;
    auto removed = co_await context.links->remove(session.thread_id, entry.url, entry.number);
    // A failed removal ends the route with an error, even though the new link is already stored.
    if (!removed) co_return failure(400, removed.error());
  }
  co_return linked(already_linked, found);
}

awaitable<Reply> unlink(const Context& context, Session session, UnlinkBody body) {
  const auto target = links::parse_request_url(body.url);
  if (!target) co_return failure(400, not_a_request_text);
  if (!context.links) co_return failure(400, no_engine_text);
  auto listed = co_await context.links->listed(session.thread_id);
  if (!listed) co_return failure(400, listed.error());
  const auto entry = std::find_if(listed->begin(), listed->end(), [&](const ThreadPullRequest& candidate) {
    // Unlike link, this needs the whole parsed target to be equal, including host case and the
    // GitHub or GitLab form. Only the first match is removed, and the chat's repository is not
    // consulted.
    return links::parse_request_url(candidate.url) == target;
  });
  boost::json::object reply;
  if (entry == listed->end()) {
    reply["wasLinked"] = false;
    co_return answer(reply);
  }
  auto removed = co_await context.links->remove(session.thread_id, entry->url, entry->number);
  if (!removed) co_return failure(400, removed.error());
  reply["wasLinked"] = true;
  co_return answer(reply);
}

awaitable<Reply> list(const Context& context, Session session) {
  // The list route answers 404 on failure, where the other routes answer 400.
  if (!context.links) co_return failure(404, no_engine_text);
  auto listed = co_await context.links->listed(session.thread_id);
  if (!listed) co_return failure(404, listed.error());
  boost::json::array entries;
  for (const auto& entry : *listed) entries.push_back(entry.serialize());
  boost::json::object reply;
  reply["pullRequests"] = std::move(entries);
  co_return answer(reply);
}

}  // namespace agent::links_server
