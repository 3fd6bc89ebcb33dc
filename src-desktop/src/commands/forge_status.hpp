#pragma once

// The forge of a repository: its "origin" remote parsed, the forge it belongs to (GitHub or
// GitLab) and the stored account for that host.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/core.hpp"
#include "model/forge.hpp"

namespace commands::forge {

// Fails with the text of a git or forge-account error.
boost::asio::awaitable<std::expected<model::ForgeStatus, std::string>> forge_status(const Core& core,
                                                                                  std::filesystem::path repository);

}  // namespace commands::forge
