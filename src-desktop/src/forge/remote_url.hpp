#pragma once

// A repository names its forge only through the address of a git remote. This reads such an
// address as a host and a repository path, and decides from the host and the stored accounts
// whether the remote lives on GitHub or GitLab and which account serves it. Nothing here touches
// the network or the disk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/settings.hpp"
#include "model/forge.hpp"

namespace forge {

struct ParsedRemote {
  std::string host;  // lower case, without user, port or brackets
  std::string path;  // without surrounding slashes and a trailing ".git"; holds at least one "/"
  bool operator==(const ParsedRemote&) const = default;
};

// The network forms git accepts (scheme://[user@]host[:port]/path and [user@]host:path); nothing
// for a "file" URL or any other local path, a URL without a path, or a path of one segment.
std::optional<ParsedRemote> parse_remote_url(std::string_view url);

// The forge of a remote. Its kind is that of the account stored for exactly its host; without one,
// GitHub for the public GitHub web host and GitLab for a host containing "gitlab"; any other host
// is no forge (the status then holds only the remote). An address that does not parse gives an
// empty status.
model::ForgeStatus status(const Settings& settings, std::string_view remote, const std::optional<std::string>& url,
                          const std::vector<model::ForgeAccount>& accounts);

}  // namespace forge
