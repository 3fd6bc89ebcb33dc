#pragma once

// The forge accounts and pictures of commit authors for the history view: `get_author_avatars`
// goes from an open repository to its forge and asks the avatar cache of the forge clients, which
// answers from its store and researches at most a hundred e-mails a call.
//
// The body takes the application state and plain values, so the desktop router and the remote
// routing call the same code; `core` must outlive the awaited call. Failures are the texts the
// front end shows.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "forge/avatars.hpp"
#include "model/history.hpp"

namespace commands {

class Router;

// What the picture work of the forge commands runs with: the shared client, the forge settings, the
// data folder and the blocking pool the forge layer is served by. Fails when the application state
// has no HTTP client ("<host> could not be reached.") or no blocking pool was handed out.
std::expected<forge::avatars::Cache, std::string> avatar_cache(const Core& core, std::string_view host);

// The login and picture (a direct address or a `data:` address) of each of `emails` that the forge
// knows; `stale` e-mails are asked again now.
boost::asio::awaitable<std::expected<std::vector<model::AuthorAvatar>, std::string>> get_author_avatars(
    const Core& core, std::string path, std::vector<std::string> emails, std::vector<std::string> stale);

// get_author_avatars ("path", "emails", "stale").
void register_repository_avatars(Router& router);

}  // namespace commands
