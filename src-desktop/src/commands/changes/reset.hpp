#pragma once

// Moving the checked-out branch of an open repository to another commit: the preview the user
// confirms (commits left behind and gained) and the reset itself in git's soft, mixed or hard mode.
// The git steps and their refusals are the git layer's (git/reset.hpp).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/branches.hpp"
#include "commands/router.hpp"

namespace commands {

struct Core;

// The counts of a reset of the repository `path` to `oid`; takes no lock.
boost::asio::awaitable<std::expected<model::ResetPreview, std::string>> preview_reset(const Core& core,
                                                                                    std::string path,
                                                                                    std::string oid);

// The reset; answers git's text (normally empty).
boost::asio::awaitable<std::expected<std::string, std::string>> reset_to_commit(const Core& core, std::string path,
                                                                              std::string oid,
                                                                              model::ResetMode mode);

// preview_reset ("path", "oid") and reset_to_commit ("path", "oid", "mode").
void register_changes_reset(Router& router);

}  // namespace commands
