#pragma once

// Repositories that their forge renamed or transferred while the local remote still names the old
// place. `resolve` asks the forge for the repository's current path, remembers the answer for 600
// seconds in a process-wide map, and answers the forge remote with the current owner and name and
// the old path in `moved_from`. A failed look-up is never an error: the remote is then used as it
// is, and nothing is remembered, so the next resolution asks again.
//
// `Known` holds its mutex only for a look-up or for the prune-and-store step, never across a
// request: two resolutions of one remote at once may both ask, and the later store wins. The map
// is never written to disk. `resolve` and `current_path` block for up to the client's time-out.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "forge/error.hpp"
#include "forge/settings.hpp"
#include "model/forge.hpp"
#include "base/clock.hpp"

namespace http {
class Client;
}

namespace forge::moves {

// How long a learned path is used: while fewer than this many whole seconds have passed.
inline constexpr std::chrono::seconds valid_for{600};

// Paths the forges reported, by remote (see `key`), with the monotonic time they were learned.
class Known {
 public:
  explicit Known(const base::Clock& clock = base::SystemClock::instance()) : clock_(clock) {}
  Known(const Known&) = delete;
  Known& operator=(const Known&) = delete;

  // The path learned for the key, while still valid.
  std::optional<std::string> find(std::string_view key) const;
  // Drops every entry no longer valid, then stores the path under the key as learned now.
  void remember(std::string key, std::string path);
  // The entries held, valid or not.
  std::size_t size() const;

 private:
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point learned;
  };
  bool valid(const Entry& entry, std::chrono::steady_clock::time_point now) const;

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process's map, on the real clock.
extern Known KNOWN;

// "<kind name> <host> <owner>/<name>".
std::string key(const model::ForgeRemote& remote);

// The remote as the forge now places it (see `moved`), or unchanged when the look-up fails.
model::ForgeRemote resolve(const model::ForgeRemote& remote, const http::Client& client, const Settings& settings,
                           std::string_view token, Known& known = KNOWN);

inline constexpr std::string_view github_query =
    "query($owner: String!, $name: String!) { repository(owner: $owner, name: $name) { nameWithOwner } }";

// The repository's current path as its forge reports it: GitHub's "nameWithOwner", GitLab's
// "path_with_namespace" (forge::gitlab::current_path_at). A path that fails `valid_path` is
// BadResponse "invalid repository path"; no path is BadResponse "no repository" (GitHub).
std::expected<std::string, ForgeError> current_path(const http::Client& client, const Settings& settings,
                                                    const model::ForgeRemote& remote, std::string_view token);

// At most 512 bytes of "/"-separated parts, exactly two on GitHub and at least two on GitLab, each
// non-empty, neither "." nor "..", of ASCII letters, digits, "-", "." and "_".
bool valid_path(model::ForgeKind forge, std::string_view path);

// The remote at `path`: owner before its last "/", name after it, its web address, and the old
// path in `moved_from`. Unchanged when the path has no "/" or equals the remote's own path but for
// ASCII letter case.
model::ForgeRemote moved(const model::ForgeRemote& remote, std::string_view path);

// The origin URL rewritten from `old_path` to `new_path` in its own form (scp-like or scheme, a
// ".git" ending and trailing "/" kept): nothing unless the URL parses to `host` (ASCII case ignored)
// and exactly `old_path`, and the rewritten one parses to the same host and exactly `new_path`.
std::optional<std::string> moved_url(std::string_view url, std::string_view host, std::string_view old_path,
                                     std::string_view new_path);

}  // namespace forge::moves
