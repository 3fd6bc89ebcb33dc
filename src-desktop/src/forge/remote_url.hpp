#pragma once

// Git remote addresses read as a forge host and a repository path.

#include <optional>
#include <string>
#include <string_view>

namespace forge {

struct ParsedRemote {
  std::string host;  // lower case, without user, port or brackets
  std::string path;  // without surrounding slashes and a trailing ".git"; holds at least one "/"
  bool operator==(const ParsedRemote&) const = default;
};

// Nothing for a "file" URL, a URL without a path, or a text that is neither scheme://host/path
// nor host:path.
std::optional<ParsedRemote> parse_remote_url(std::string_view url);

}  // namespace forge
