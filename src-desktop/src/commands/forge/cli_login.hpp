#pragma once

// The commands of GitHub accounts that come from the GitHub command-line tool `gh`: whether it is
// there and signed in for a host, taking over the token of its sign-in as a stored account, and a
// new web sign-in through it in three steps (start: the one-time code and its page at once;
// finish: wait until the user is done in the browser, then store the account; cancel). Every
// failure of the tool is the code text of forge::cli ("github_cli_..."), answered unchanged.
//
// The sign-in registry is `Core::cli_logins`; the tool is found and timed by `Core::github_cli`.
// Each body takes the application state and plain values; `core` must outlive the awaited call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "forge/cli.hpp"
#include "model/forge.hpp"

namespace commands {

class Router;

// `gh`'s sign-in state for the host ({"state":"missing"} when there is no `gh`).
boost::asio::awaitable<std::expected<model::GitHubCliStatus, std::string>> get_github_cli_status(const Core& core,
                                                                                                 std::string host);

// Stores `gh`'s token for the host (the public GitHub host when none is given) as a GitHub
// account, through save_account.
boost::asio::awaitable<std::expected<model::ForgeAccount, std::string>> import_github_cli_account(
    const Core& core, std::optional<std::string> host);

// Starts a web sign-in for the host: its session id, the one-time code and the page to type it
// on. Replaces (cancels) every sign-in started before.
boost::asio::awaitable<std::expected<forge::cli::Started, std::string>> start_github_cli_login(const Core& core,
                                                                                                 std::string host);

// Waits for the sign-in's outcome, then stores `gh`'s token for its host as a GitHub account.
boost::asio::awaitable<std::expected<model::ForgeAccount, std::string>> finish_github_cli_login(const Core& core,
                                                                                                std::string session_id);

// Stops the sign-in; an unknown session id is no failure.
void cancel_github_cli_login(const Core& core, std::string session_id);

// get_github_cli_status ("host"), import_github_cli_account ("host", optional),
// start_github_cli_login ("host"), finish_github_cli_login ("sessionId"), cancel_github_cli_login
// ("sessionId").
void register_forge_cli_login(Router& router);

}  // namespace commands
