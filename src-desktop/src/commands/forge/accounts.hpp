#pragma once

// The forge account commands: add an account from a host, a forge kind and a token; refresh its
// login and e-mail address from its forge; list the stored accounts; remove one (with its avatar
// cache). `save_account` is the one way a token becomes a stored account (added by hand or taken
// from the GitHub command-line tool): the forge is asked who owns the token first, so a refused or
// unreadable token never reaches the file, and a failed add or refresh leaves the account file as
// it was. The token never leaves these bodies: answers are `model::ForgeAccount`s, failures texts.
//
// Each body takes the application state and plain values, so the desktop router and the remote
// routing call the same code; `core` must outlive the awaited call. Forge requests and file work
// run on the blocking pool.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/forge.hpp"

namespace commands {

class Router;

inline constexpr std::string_view token_empty_text = "The token is empty.";
inline constexpr std::string_view no_saved_account_text = "No account is saved for this host.";

// Checks the host, trims the token (empty: `token_empty_text`; unsendable: "The token is not
// valid."), asks the forge who owns it, and stores the account with the trimmed token, replacing
// the host's earlier one. Answers the stored account, or the failure's text.
boost::asio::awaitable<std::expected<model::ForgeAccount, std::string>> save_account(const Core& core, std::string host,
                                                                                     std::string token,
                                                                                     model::ForgeKind kind);

// save_account with the command's argument order.
boost::asio::awaitable<std::expected<model::ForgeAccount, std::string>> add_forge_account(const Core& core,
                                                                                          std::string host,
                                                                                          model::ForgeKind kind,
                                                                                          std::string token);

// Asks the forge again who owns the stored token and stores the login and e-mail address it
// gives; an unchanged account is not written. No stored account: `no_saved_account_text`.
boost::asio::awaitable<std::expected<model::ForgeAccount, std::string>> refresh_forge_account(const Core& core,
                                                                                              std::string host);

// The stored accounts sorted by host; none without an account folder.
std::expected<std::vector<model::ForgeAccount>, std::string> list_forge_accounts(const Core& core);

// Deletes the host's account file, then its avatar cache (the store file and the pictures
// folder). Absent ones are no failure. A failed account deletion answers at once and leaves the
// cache; a failed cache deletion answers after both deletions were tried.
std::expected<void, std::string> remove_forge_account(const Core& core, std::string host);

// add_forge_account ("host", "kind", "token"), refresh_forge_account ("host"),
// list_forge_accounts, remove_forge_account ("host").
void register_forge_accounts(Router& router);

}  // namespace commands
