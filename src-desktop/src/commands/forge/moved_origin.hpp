#pragma once

// Pointing the origin remote at the place its forge moved the repository to: the URL is rewritten
// for the current owner and name in its own form (scp-like or scheme, ".git" ending kept or not)
// and set with one repository-wide git write. Nothing changes before that write; failures are the
// texts the front end shows.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"

namespace commands {

class Router;

inline constexpr std::string_view not_moved_text = "The host did not move this repository.";
inline constexpr std::string_view no_origin_text = "The repository has no origin remote.";
inline constexpr std::string_view not_updated_text = "The origin URL could not be updated.";
inline constexpr std::string_view invalid_url_text = "The remote URL is not valid.";

// The output of git's "remote set-url" (normally empty), or the refusal's text.
boost::asio::awaitable<std::expected<std::string, std::string>> update_moved_origin(const Core& core,
                                                                                  std::string path);

// update_moved_origin ("path").
void register_forge_moved_origin(Router& router);

}  // namespace commands
