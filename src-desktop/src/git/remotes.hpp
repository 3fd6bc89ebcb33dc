#pragma once

// The remotes of a repository and the address of one of them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/runner.hpp"

namespace git::remotes {

// Lines of the output, each trimmed at both ends, empty ones dropped (invalid UTF-8 replaced).
// Serves "remote" and every listing of one name per line.
std::vector<std::string> parse_remotes(std::string_view output);

// The remote names, in git's order.
Task<std::vector<std::string>> remotes(std::filesystem::path path);

// A remote the repository has configured: a valid name (args::check_name) that "git remote" lists.
// Wherever git takes a remote it also takes a path or an address, so a name from outside is only
// passed on once it is known to be configured. Failed "{} is not a remote of this repository.".
Task<void> check_configured(std::filesystem::path path, std::string remote);

// The address of `remote`; absent when git has no such remote. The name is checked first.
Task<std::optional<std::string>> remote_url(std::filesystem::path path, std::string remote);

class RememberedUrls;
struct ConfigStamp;

// The same, answered from `memory` while the configuration files of the working tree at `top` are
// as they were when git last answered (remembered_url.hpp); otherwise git is asked and its answer
// remembered. The files are stamped on the blocking pool.
Task<std::optional<std::string>> remote_url(std::filesystem::path top, std::string remote,
                                            std::shared_ptr<RememberedUrls> memory);

// Asks git for `remote`'s address and remembers the answer under `stamp` (taken before, when the
// files could be stamped).
Task<std::optional<std::string>> read_and_remember(std::filesystem::path top, std::string remote,
                                                   std::optional<ConfigStamp> stamp,
                                                   std::shared_ptr<RememberedUrls> memory);

}  // namespace git::remotes
