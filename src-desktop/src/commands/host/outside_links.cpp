/*
 * Decides whether an outside link may be opened in the browser. `open_external_url_with` parses
 * the URL and applies the fixed rules, then checks stored accounts and trusted hosts on the
 * blocking pool, then the forge of the given repository. It finally asks for confirmation or
 * records trust. `open_external_url` supplies the Jira and remote-access sources of the running
 * application; `open_external_url_with` takes them as a parameter, so other sources can be passed
 * in. Every path ends in opening the link, a `Confirm` answer, or an error text.
 */
#include "commands/host/outside_links.hpp"

#include <algorithm>
#include <utility>

#include "commands/declare.hpp"
#include "commands/forge/blocking.hpp"
#include "commands/forge/resolve.hpp"
#include "commands/helpers.hpp"
#include "forge/accounts.hpp"
#include "host/jira/accounts.hpp"
#include "host/links/trusted_links.hpp"
#include "remote/mod/controller.hpp"
#include "shell/app.hpp"

namespace commands {

namespace {

using host::links::LinkAnswer;
using Outcome = std::expected<LinkAnswer, std::string>;

Outcome open(const Core& core, const host::links::Url& url) {
  // A missing opener and an opener that returns false both answer the same browser-failure text.
  if (!core.opener || !core.opener(url.href)) return std::unexpected(std::string(host::links::browser_failed_text));
  return host::links::Opened{};
}

// The fixed rules of this process: the forge hosts of its settings and the remote-access server's
// status at this moment.
host::links::FixedRules fixed_rules(const Core& core, const LinkSources& sources) {
  host::links::FixedRules rules;
  // Without a status source, `rules.remote` keeps its default value.
  if (sources.remote_status) rules.remote = sources.remote_status();
  rules.github_host = core.forges.github_web_host;
  rules.gitlab_host = core.forges.gitlab_host;
  rules.site_base = sources.site_base;
  return rules;
}

// A stored forge or Jira account on the link's host, or a trusted host: the file reads, one after
// another, on the blocking pool. The first store that cannot be read answers its error text.
std::expected<bool, std::string> known_host(const std::filesystem::path& data_dir, const std::string& host,
                                            const LinkSources& sources) {
  auto forges = forge::accounts::list(data_dir);
  if (!forges) return std::unexpected(forges.error().message());
  // Hosts are compared as exact strings.
  if (std::any_of(forges->begin(), forges->end(), [&](const auto& account) { return account.host == host; }))
    return true;
  // Without a `jira_hosts` source, Jira accounts are not considered at all.
  if (sources.jira_hosts) {
    auto jira = sources.jira_hosts(data_dir);
    if (!jira) return std::unexpected(std::move(jira.error()));
    if (std::find(jira->begin(), jira->end(), host) != jira->end()) return true;
  }
  // Reached only when neither account store matched; the first store that matches answers true
  // without reading the later ones.
  return host::trusted_links::contains(data_dir, host);
}

// The Jira accounts of this build: their hosts (the store's error text when the folder cannot be
// read) and their site rule; and the application's remote access.
LinkSources build_sources(const shell::App& app) {
  return LinkSources{
      .jira_hosts = [](const std::filesystem::path& data_dir) -> std::expected<std::vector<std::string>, std::string> {
        // The Jira account folder is read afresh on every call.
        auto accounts = host::jira::list(data_dir);
        if (!accounts) return std::unexpected(accounts.error().message());
        std::vector<std::string> hosts;
        hosts.reserve(accounts->size());
        for (auto& account : *accounts) hosts.push_back(std::move(account.host));
        return hosts;
      },
      .site_base = [](std::string_view site) -> std::optional<std::string> {
        auto parsed = host::jira::site_url(site);
        if (!parsed) return std::nullopt;
        return std::move(parsed->base_url);
      },
      .remote_status = [remote = app.try_state<remote::RemoteAccess>()]() -> model::RemoteStatus {
        // An application without the remote-access state answers a default status.
        if (!remote) return model::RemoteStatus{};
        return remote->status();
      },
  };
}

}  // namespace

boost::asio::awaitable<Outcome> open_external_url_with(const Core& core, LinkRequest request, LinkSources sources) {
  const auto url = host::links::parse_url(request.url);
  if (!url) co_return std::unexpected(std::string(host::links::not_valid_text));
  // Three outcomes are possible here: a refusal with its text, opening at once, or continuing with
  // the checks below.
  const auto first = host::links::first_steps(*url, request.site, fixed_rules(core, sources));
  if (const auto* refused = std::get_if<host::links::Refused>(&first)) co_return std::unexpected(std::string(refused->text));
  if (std::holds_alternative<host::links::OpenNow>(first)) co_return open(core, *url);

  // The sources are copied into the lambda, so the lambda owns them while it runs on the pool.
  auto read = [data_dir = core.data_dir, host = url->host, sources] { return known_host(data_dir, host, sources); };
  auto known = co_await run_blocking(std::move(read));
  if (!known) co_return std::unexpected(std::move(known.error()));
  // The outer check is a pool failure; this inner one is a store that could not be read.
  if (!*known) co_return std::unexpected(std::move(known->error()));
  if (**known) co_return open(core, *url);

  if (request.repository) {
    // The repository must be open and not being removed; its stored path is what `forge_status`
    // reads the "origin" remote from.
    auto checked = check_open(core, *request.repository);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto resolving = forge_status(core, std::move(*checked));
    auto status = co_await std::move(resolving);
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The link opens only when the forge of "origin" has exactly the link's host; otherwise the
    // checks go on to trust.
    if (status->forge && status->forge->host == url->host) co_return open(core, *url);
  }

  // With no trust choice given, nothing is opened and the answer carries the host to confirm.
  if (!request.trust) co_return host::links::Confirm{url->host};
  // "always" saves the host before opening, so a later link to it passes `known_host`; any other
  // choice opens this link once without saving.
  if (*request.trust == model::LinkTrust::always) {
    auto add = [data_dir = core.data_dir, host = url->host] { return host::trusted_links::add(data_dir, host); };
    auto added = co_await run_blocking(std::move(add));
    if (!added) co_return std::unexpected(std::move(added.error()));
    if (!*added) co_return std::unexpected(added->error().message());
  }
  co_return open(core, *url);
}

boost::asio::awaitable<Outcome> open_external_url(const Core& core, const shell::App& app, std::string url,
                                                  std::optional<std::string> repository,
                                                  std::optional<std::string> site,
                                                  std::optional<model::LinkTrust> trust) {
  auto deciding = open_external_url_with(
      core, LinkRequest{std::move(url), std::move(repository), std::move(site), trust}, build_sources(app));
  auto outcome = co_await std::move(deciding);
  co_return outcome;
}

void register_host_outside_links(Router& router) {
  // The quoted names are the request's fields, in parameter order after `core` and `app`.
  declare<&open_external_url>(router, "open_external_url", "url", "repository", "site", "trust");
}

}  // namespace commands
