#pragma once

// The bases new pull requests of a repository aim at: a default and one per branch, shared by every
// worktree of the repository (they are keyed by its common git folder).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/router.hpp"
#include "model/request_targets.hpp"

namespace commands {

struct Core;

boost::asio::awaitable<std::expected<model::RequestTargets, std::string>> get_request_targets(const Core& core,
                                                                                              std::string path);

// Without `branch`: the default base becomes `base` (cleared without it), and `inherit_branch`
// loses its own base. With `branch`: its base is set, or removed without `base`. Every name given
// is checked with git before anything is written.
boost::asio::awaitable<std::expected<model::RequestTargets, std::string>> set_request_target(
    const Core& core, std::string path, std::optional<std::string> branch, std::optional<std::string> base,
    std::optional<std::string> inherit_branch);

void register_forge_targets(Router& router);

}  // namespace commands
