#pragma once

// Moving the checked-out branch of an open repository to another commit: the preview the user
// confirms (commits left behind and gained) and the reset itself in git's soft, mixed or hard mode.
// The git steps and their refusals are the git layer's (git/reset.hpp).

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "model/branches.hpp"

namespace commands {
struct Core;
}

namespace commands::changes {

// The counts of a reset of the repository `path` to `oid`; takes no lock.
boost::asio::awaitable<std::expected<model::ResetPreview, std::string>> preview_reset(const Core& core,
                                                                                    std::string path,
                                                                                    std::string oid);

// The reset; answers git's text (normally empty).
boost::asio::awaitable<std::expected<std::string, std::string>> reset_to_commit(const Core& core, std::string path,
                                                                              std::string oid,
                                                                              model::ResetMode mode);

}  // namespace commands::changes
