#include "commands/projects/hosted.hpp"

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "commands/declare.hpp"
#include "commands/forge/resolve.hpp"
#include "forge/accounts.hpp"
#include "forge/remote_url.hpp"
#include "forge/repositories.hpp"
#include "forge/transport.hpp"
#include "git/blocking.hpp"
#include "git/remotes.hpp"
#include "git/runner.hpp"
#include "projects/recents.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace commands {

namespace {

namespace fs = std::filesystem;
using model::RepositorySearchReason;

// A recent project whose folder exists: the path as stored and the folder with links resolved.
struct Candidate {
  std::string path;
  fs::path folder;
};

// The recent list, and which of its entries are existing folders (links resolved).
std::expected<std::vector<Candidate>, std::string> existing_recent_folders(const fs::path& data_dir) {
  auto recents = projects::recents::list(data_dir);
  if (!recents) return std::unexpected(std::move(recents.error()));
  std::vector<Candidate> found;
  for (model::RecentRepository& entry : *recents) {
    std::error_code error;
    fs::path folder = fs::canonical(entry.path, error);
    if (error || !fs::is_directory(folder, error)) continue;
    found.push_back({std::move(entry.path), std::move(folder)});
  }
  return found;
}

// The "origin" of a project whose folder is the top of its working tree, when it can be listed;
// remembered while the project is open and its configuration unchanged.
boost::asio::awaitable<std::optional<model::RemoteUrl>> origin_of(const Core& core, fs::path folder) {
  auto top = co_await git::toplevel(folder);
  if (!top || fs::path(*top) != folder) co_return std::nullopt;
  auto memory = remembered_urls(core, folder);
  auto url = co_await git::remotes::remote_url(folder, "origin", std::move(memory));
  if (!url || !*url || !listable_remote_address(**url)) co_return std::nullopt;
  auto parsed = forge::parse_remote_url(**url);
  if (!parsed) co_return std::nullopt;
  co_return model::RemoteUrl{"origin", std::move(parsed->host), std::move(parsed->path)};
}

// A search's page, or its failure: a fault's text as it is, a search failure as its JSON form.
struct SearchAnswer {
  shell::Answer operator()(
      const std::expected<model::RepositorySearchPage, HostedSearchFailure>& outcome) const {
    if (outcome) return ok(*outcome);
    return std::visit([](const auto& failure) { return fail_of(failure); }, outcome.error());
  }
};

}  // namespace

std::expected<model::RepositorySearchPage, model::RepositorySearchError> search_with_stored_account(
    const Core& core, const model::RepositorySearchInput& input) {
  namespace repositories = forge::repositories;
  auto account = forge::accounts::token(core.data_dir, input.host);
  if (!account) return std::unexpected(repositories::error(RepositorySearchReason::invalid_input));
  if (!*account) return std::unexpected(repositories::error(RepositorySearchReason::no_account));
  if (!core.http) return std::unexpected(repositories::error(RepositorySearchReason::network));
  const std::string& token = (*account)->stored.token;
  // A token edited into the file by hand must still be one a header can carry.
  if (!forge::check_token(token)) return std::unexpected(repositories::error(RepositorySearchReason::authentication));
  switch ((*account)->stored.kind) {
    case model::ForgeKind::github:
      return repositories::search_github(*core.http, core.forges, token, input);
    case model::ForgeKind::gitlab:
      return repositories::search_gitlab(*core.http, core.forges, token, input);
  }
  return std::unexpected(repositories::error(RepositorySearchReason::failed));
}

boost::asio::awaitable<std::expected<model::RepositorySearchPage, HostedSearchFailure>> search_hosted_repositories(
    const Core& core, const shell::App& app, model::RepositorySearchInput input) {
  auto search = [&core, &input] { return search_with_stored_account(core, input); };
  auto page = co_await app.runtime().spawn_blocking(std::move(search));
  if (!page) co_return std::unexpected(page.error().message());
  if (!*page) co_return std::unexpected(std::move(page->error()));
  co_return std::move(**page);
}

bool listable_remote_address(std::string_view url) {
  if (url.find("://") == std::string_view::npos) return true;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  const bool http = base::equals_ascii_nocase(scheme, "http");
  const bool https = base::equals_ascii_nocase(scheme, "https");
  if (!http && !https && !base::equals_ascii_nocase(scheme, "ssh")) return false;
  const std::string_view port = parsed->port();
  if (port.empty()) return true;
  unsigned number = 0;
  const auto [end, code] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (code != std::errc() || end != port.data() + port.size() || number > 65535) return false;  // no URL
  // A scheme's default port is dropped by parsing; ssh has none.
  return (http && number == 80) || (https && number == 443);
}

boost::asio::awaitable<std::expected<std::vector<model::LocalProjectRemote>, std::string>> list_local_project_remotes(
    const Core& core) {
  auto read = [data_dir = core.data_dir] { return existing_recent_folders(data_dir); };
  auto candidates = co_await git::blocking::run(std::move(read));
  if (!candidates) co_return std::unexpected(candidates.error().message());
  if (!*candidates) co_return std::unexpected(std::move(candidates->error()));
  std::vector<model::LocalProjectRemote> remotes;
  // One project after the other: the git reads queue behind the runner's bound, not each other.
  for (Candidate& candidate : **candidates) {
    auto origin = co_await origin_of(core, candidate.folder);
    if (origin) remotes.push_back({std::move(candidate.path), std::move(*origin)});
  }
  co_return remotes;
}

void register_projects_hosted(Router& router) {
  declare<&search_hosted_repositories, SearchAnswer>(router, "search_hosted_repositories", "input");
  declare<&list_local_project_remotes>(router, "list_local_project_remotes");
}

}  // namespace commands
