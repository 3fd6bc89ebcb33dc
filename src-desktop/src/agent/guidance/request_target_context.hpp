#pragma once

// The request-target block for a worktree, read fresh before the turn that starts a run: the
// repository's common git folder (the key of the saved targets, shared by all its worktrees), the
// branch checked out there, and the saved targets, read on the blocking pool under their file's
// lock. Any failure on the way gives the fallback block; the turn goes on either way, so nothing
// is reported. No lock of the agent services is held.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace runtime {
class Runtime;
}

namespace agent::guidance {

boost::asio::awaitable<std::string> request_target_context(runtime::Runtime& runtime,
                                                           std::filesystem::path data_dir,
                                                           std::filesystem::path worktree);

}  // namespace agent::guidance
