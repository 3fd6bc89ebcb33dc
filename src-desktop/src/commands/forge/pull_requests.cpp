/*
 * Read-only pull-request commands. Each resolves the open repository and its forge with the
 * account's token, runs the blocking forge request on the pool, and answers forge errors as
 * message text. Listed records and pull-request details pass through the avatar cache before they
 * are answered. list_pull_requests does everything in one pool job while the origin URL is
 * remembered. When it is not, git reads and remembers the URL and a second job connects, and
 * anything the first job skipped is done afterwards. check_pull_request_base asks git only and
 * sends nothing to the forge.
 */
#include "commands/forge/pull_requests.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "commands/declare.hpp"
#include "commands/repository/avatars.hpp"
#include "commands/forge/blocking.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "commands/router.hpp"
#include "forge/avatars.hpp"
#include "forge/detail.hpp"
#include "forge/pull_request_reads.hpp"
#include "git/blocking.hpp"
#include "git/remotes.hpp"
#include "git/request.hpp"
#include "http/client.hpp"

namespace commands {

namespace asio = boost::asio;

namespace {

// Records leave through the avatar cache, so that every picture address is one the front end may
// load (a direct picture host or a `data:` address); the cache never fails a command.
asio::awaitable<void> through_avatar_cache(const Core& core, const Connected& forge,
                                           std::vector<model::PullRequest>& requests) {
  // Without a cache for the host, the records are answered with their pictures unchanged.
  auto cache = avatar_cache(core, forge.remote.host);
  if (!cache) co_return;
  co_await forge::avatars::prepare_requests(*cache, forge.remote, forge.token, requests);
}
asio::awaitable<void> through_avatar_cache(const Core& core, const Connected& forge, model::PullRequestDetail& detail) {
  auto cache = avatar_cache(core, forge.remote.host);
  if (!cache) co_return;
  // The detail's picture addresses are gathered as slots that prepare fills in.
  std::vector<forge::avatars::Slot> slots = forge::avatars::detail_urls(detail);
  co_await forge::avatars::prepare(*cache, forge.remote, forge.token, std::move(slots));
}

// The open repository and its forge with the account's token.
asio::awaitable<std::expected<std::pair<std::filesystem::path, Connected>, std::string>> open_forge(
    const Core& core, const std::string& path) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto connected = co_await connected_forge(core, *repository);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // Without an HTTP client, the command answers the forge's unreachable error for the host before
  // any request is attempted.
  if (!core.http) co_return std::unexpected(forge::ForgeError::unreachable(connected->remote.host).message());
  co_return std::pair{std::move(*repository), std::move(*connected)};
}

// A forge operation on the blocking pool; its error as the text the front end shows.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F&>::value_type, std::string>> on_forge(F fn) {
  // There are two layers of failure: the pool's failure text first, then the forge error, answered
  // as its message.
  auto done = co_await run_blocking(std::move(fn));
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (!*done) co_return std::unexpected(done->error().message());
  co_return std::move(**done);
}

}  // namespace

namespace {

// What the page's one job on the blocking pool did: the forge resolved (or git's answer found
// wanting), and, once connected, the page read and its pictures settled when they are all direct.
struct PageJob {
  // Holds the stamp used when git must be asked for the URL, and the connection result, which
  // stays empty when no remembered URL could be used.
  Connecting connecting;
  // Stays empty when the job stopped before reading a page.
  std::optional<std::expected<forge::ListPage, forge::ForgeError>> page;
  // True only when settle_direct reported every picture settled, so the avatar cache can be
  // skipped.
  bool pictures_settled = false;
};

}  // namespace

asio::awaitable<std::expected<model::PullRequestList, std::string>> list_pull_requests(
    const Core& core, std::string path, std::optional<model::PullRequestState> state, std::optional<std::string> cursor) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  // The remembered URLs serve both the pool job and read_and_remember, which refreshes them for
  // later pages.
  auto urls = remembered_urls(core, *repository);
  // The cursor is captured by reference and read when the page is fetched, which always happens
  // within this call.
  const auto read_page = [&core, state, &cursor](const Connected& forge) {
    return forge::pull_requests(*core.http, core.forges, forge.remote, forge.token, state, cursor);
  };
  const auto settle = [&core](const Connected& forge, forge::ListPage& page) {
    return forge::avatars::settle_direct(core.forges, forge.remote, page.pull_requests);
  };
  // While the origin's URL is remembered, resolving the forge, reading the page and settling its
  // pictures is one job on the pool.
  auto job = [&] {
    // The job stops after connecting when there is no HTTP client, no remembered connection, or a
    // failed connection. Whatever is left is redone below, outside the job.
    PageJob done{.connecting = connect_remembered(core, urls.get(), *repository)};
    if (!core.http || !done.connecting.done || !*done.connecting.done) return done;
    done.page = read_page(**done.connecting.done);
    // Pictures are settled only on a page that was read successfully.
    if (*done.page) done.pictures_settled = settle(**done.connecting.done, **done.page);
    return done;
  };
  auto ran = co_await run_blocking(std::move(job));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  PageJob& first = *ran;
  // With no remembered connection, git reads the origin URL on the async side, using the job's
  // stamp, and a second pool job connects to it.
  if (!first.connecting.done) {
    // Git answers the origin's URL, remembered for the next page.
    auto url = co_await git::remotes::read_and_remember(*repository, "origin", std::move(first.connecting.stamp), urls);
    if (!url) co_return std::unexpected(err(std::move(url.error())));
    auto connect = [&core, &url] { return connect_to_origin(core, *url); };
    auto connected = co_await run_blocking(std::move(connect));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    // Filling the connection result lets both routes share the checks below.
    first.connecting.done = std::move(*connected);
  }
  if (!*first.connecting.done) co_return std::unexpected(std::move(first.connecting.done->error()));
  const Connected& forge = **first.connecting.done;
  // Checked again because the job returns early without an HTTP client, and the git route never
  // checked it.
  if (!core.http) co_return std::unexpected(forge::ForgeError::unreachable(forge.remote.host).message());
  // The page is read here only when the job did not read it: after the git route, or after the
  // early return.
  if (!first.page) {
    auto read = [&read_page, &forge] { return read_page(forge); };
    auto page = co_await on_forge(std::move(read));
    if (!page) co_return std::unexpected(std::move(page.error()));
    first.page = std::move(*page);
  }
  if (!*first.page) co_return std::unexpected(first.page->error().message());
  forge::ListPage& page = **first.page;
  // Pictures not all settled directly during the job go through the avatar cache instead.
  if (!first.pictures_settled) co_await through_avatar_cache(core, forge, page.pull_requests);
  model::PullRequestList list;
  list.forge = forge.remote;
  list.account = forge.account;
  list.pull_requests = std::move(page.pull_requests);
  list.next_cursor = std::move(page.next_cursor);
  list.incomplete = page.incomplete;
  co_return list;
}

asio::awaitable<std::expected<model::PullRequestDetail, std::string>> get_pull_request(const Core& core,
                                                                                      std::string path,
                                                                                      std::uint64_t number) {
  auto opened = co_await open_forge(core, path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const Connected& forge = opened->second;
  // The detail loader needs the current runtime; without a pool the command answers no_pool's
  // message.
  runtime::Runtime* runtime = git::blocking::current();
  if (runtime == nullptr) co_return std::unexpected(git::blocking::no_pool().message());
  // The request is shared and immutable, so that pull_request_detail's work can hold it for as
  // long as it runs.
  auto request = std::make_shared<const forge::DetailRequest>(
      forge::DetailRequest{core.http, core.forges, forge.remote, forge.token, number});
  auto loading = forge::pull_request_detail(*runtime, std::move(request));
  auto detail = co_await std::move(loading);
  if (!detail) co_return std::unexpected(detail.error().message());
  co_await through_avatar_cache(core, forge, *detail);
  co_return std::move(*detail);
}

asio::awaitable<std::expected<model::ForgeFileContent, std::string>> get_pull_request_file(
    const Core& core, std::string path, std::uint64_t number, std::string head_oid, std::string file_path) {
  auto opened = co_await open_forge(core, path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const Connected& forge = opened->second;
  // Capturing by reference holds because on_forge is awaited before these locals leave scope.
  auto read = [&core, &forge, number, &head_oid, &file_path] {
    return forge::pull_request_file(*core.http, core.forges, forge.remote, forge.token, number, head_oid, file_path);
  };
  auto file = co_await on_forge(std::move(read));
  co_return file;
}

asio::awaitable<std::expected<model::ForgeFileTree, std::string>> get_pull_request_tree(const Core& core,
                                                                                       std::string path,
                                                                                       std::uint64_t number) {
  auto opened = co_await open_forge(core, path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const Connected& forge = opened->second;
  auto list = [&core, &forge, number] {
    return forge::pull_request_tree(*core.http, core.forges, forge.remote, forge.token, number);
  };
  auto tree = co_await on_forge(std::move(list));
  co_return tree;
}

asio::awaitable<std::expected<void, std::string>> check_pull_request_base(const Core& core, std::string path,
                                                                          std::string base) {
  auto repository = check_open(core, path);
  if (!repository) co_return std::unexpected(std::move(repository.error()));
  auto forge = co_await connected_forge(core, *repository);
  if (!forge) co_return std::unexpected(std::move(forge.error()));
  // git checks the base on the forge's remote from local remote-tracking state; its failure goes
  // through err.
  auto found = co_await git::request::check_base(std::move(*repository), forge->remote.remote, std::move(base));
  if (!found) co_return std::unexpected(err(std::move(found.error())));
  co_return std::expected<void, std::string>{};
}

// Every command except check_pull_request_base answers its record through RecordAnswer; the base
// check answers null on success.
void register_forge_pull_requests(Router& router) {
  declare<&list_pull_requests, RecordAnswer>(router, "list_pull_requests", "path", "state", "cursor");
  declare<&get_pull_request, RecordAnswer>(router, "get_pull_request", "path", "number");
  declare<&get_pull_request_file, RecordAnswer>(router, "get_pull_request_file", "path", "number", "headOid", "filePath");
  declare<&get_pull_request_tree, RecordAnswer>(router, "get_pull_request_tree", "path", "number");
  declare<&check_pull_request_base>(router, "check_pull_request_base", "path", "base");
}

}  // namespace commands
