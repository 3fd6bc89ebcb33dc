#pragma once

// `open_external_url`: opens an outside link in the user's browser, at once or after the user has
// confirmed its host (host/links/outside_links.hpp has the rule). Desktop window only.
//
// After the fixed rules the stores are read one after another: the forge accounts, the Jira
// accounts, the trusted hosts, then the forge of the repository the link was shown for. The
// trusted-host check and a later "always" add take the store's lock separately.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/links/outside_links.hpp"
#include "model/host_service.hpp"
#include "model/workspace.hpp"

namespace shell {
class App;
}

namespace commands {

struct Core;
class Router;

// Where the rule finds what the Jira accounts know.
struct LinkSources {
  // The hosts of the stored Jira accounts, or the store's error text; empty: no Jira account.
  std::function<std::expected<std::vector<std::string>, std::string>(const std::filesystem::path& data_dir)> jira_hosts;
  // The Jira site rule; empty: no link counts as a page of a site.
  host::links::SiteBase site_base;
  // The remote-access status of this process, read for each link; empty: no remote server.
  std::function<model::RemoteStatus()> remote_status;
};

struct LinkRequest {
  std::string url;
  std::optional<std::string> repository;
  std::optional<std::string> site;
  std::optional<model::LinkTrust> trust;
};

boost::asio::awaitable<std::expected<host::links::LinkAnswer, std::string>> open_external_url_with(
    const Core& core, LinkRequest request, LinkSources sources);

// The command's body, over this build's sources and the application's remote access.
boost::asio::awaitable<std::expected<host::links::LinkAnswer, std::string>> open_external_url(
    const Core& core, const shell::App& app, std::string url, std::optional<std::string> repository, std::optional<std::string> site,
    std::optional<model::LinkTrust> trust);

void register_host_outside_links(Router& router);

}  // namespace commands
