#pragma once

// Project commands about repositories hosted on forges: the search of a stored account's
// repositories (one page per call, failures as a reason object the front end acts on), and where
// the "origin" remote of each recent project points. Neither keeps state between calls.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "commands/router.hpp"
#include "model/forge.hpp"
#include "model/project.hpp"

namespace shell {
class App;
}

namespace commands {

// One page of the repositories of the account stored for the input's host: an invalid host is
// invalidInput, no readable account noAccount; the account's kind picks GitHub or GitLab. Blocks
// for up to the HTTP client's time-out.
std::expected<model::RepositorySearchPage, model::RepositorySearchError> search_with_stored_account(
    const Core& core, const model::RepositorySearchInput& input);

// A search failure the front end tells apart, or the text of a fault of the blocking pool that ran
// the search.
using HostedSearchFailure = std::variant<std::string, model::RepositorySearchError>;

// search_with_stored_account on the blocking pool of the application's runtime.
boost::asio::awaitable<std::expected<model::RepositorySearchPage, HostedSearchFailure>> search_hosted_repositories(
    const Core& core, const shell::App& app, model::RepositorySearchInput input);

// Whether an "origin" address may be listed: one in the scheme://... form must parse as a URL
// whose scheme is ssh, http or https and that keeps no port (a scheme's default port counts as
// none); the host:path form always may.
bool listable_remote_address(std::string_view url);

// The recent projects whose folder is the top of a repository with a usable "origin" address, in
// list order, with the path as the list stores it; fails only when the list cannot be read. Every
// problem with one project leaves that project out.
boost::asio::awaitable<std::expected<std::vector<model::LocalProjectRemote>, std::string>> list_local_project_remotes(
    const Core& core);

// search_hosted_repositories ("input": a search input) and list_local_project_remotes.
void register_projects_hosted(Router& router);

}  // namespace commands
