#pragma once

// The Jira commands: connect a site (`add_jira_account`: the site's own answer to "myself" decides,
// nothing is written unless every step succeeded), list and remove the connected sites, refresh their
// project lists (`sync_jira_projects`, at most hourly per site) and read one issue. Failures answer
// the JiraError's text or one of the literal texts here. The network commands run their requests on
// the blocking pool; the account files are changed under the store's lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/jira.hpp"

namespace shell {
class App;
}

namespace commands {

struct Core;

inline constexpr std::string_view jira_token_empty = "The token is empty.";
inline constexpr std::string_view jira_token_invalid = "The token is not valid.";
inline constexpr std::string_view jira_cloud_needs_email = "Jira Cloud needs the email of the Atlassian account.";

std::expected<std::vector<model::JiraAccount>, std::string> list_jira_accounts(const Core& core);
boost::asio::awaitable<std::expected<model::JiraAccount, std::string>> add_jira_account(
    const Core& core, const shell::App& app, model::JiraKind kind, std::string base_url,
    std::optional<std::string> email, std::string token);
std::expected<void, std::string> remove_jira_account(const Core& core, std::string host);
boost::asio::awaitable<std::expected<std::vector<model::JiraAccount>, std::string>> sync_jira_projects(
    const Core& core, const shell::App& app);
boost::asio::awaitable<std::expected<model::JiraIssue, std::string>> get_jira_issue(const Core& core,
                                                                                  const shell::App& app,
                                                                                  std::string host, std::string key);

void register_host_jira(Router& router);

}  // namespace commands
