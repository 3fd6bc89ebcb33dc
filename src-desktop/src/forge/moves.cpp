/*
 * Finds where a forge repository lives now and updates a remote that has moved. Known is a
 * mutex-guarded map from key() text to a path, and an entry holds for valid_for after it is
 * learned. On a miss, resolve asks the forge through current_path (GitHub's GraphQL nameWithOwner,
 * GitLab's current_path_at), checks the answer with valid_path and remembers it. moved builds the
 * updated remote, and moved_url rewrites an origin URL from the old path to the new one while
 * keeping its prefix and ending.
 */
#include "forge/moves.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "forge/github.hpp"
#include "forge/gitlab.hpp"
#include "forge/remote_url.hpp"

namespace forge::moves {

// ---- Known paths ----

Known KNOWN;

// The comparison is strict and duration_cast cuts to whole seconds. So an entry 59.9 s old counts
// as 59 s, and one exactly valid_for old is stale.
bool Known::valid(const Entry& entry, std::chrono::steady_clock::time_point now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.learned) < valid_for;
}

std::optional<std::string> Known::find(std::string_view key) const {
  // The time is read before locking. find removes nothing; a stale entry stays until the next
  // remember.
  const auto now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || !valid(found->second, now)) return std::nullopt;
  return found->second.path;
}

void Known::remember(std::string key, std::string path) {
  const auto now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  // Each remember first sweeps out every stale entry, so the map holds only paths learned within
  // valid_for.
  std::erase_if(entries_, [&](const auto& entry) { return !valid(entry.second, now); });
  entries_.insert_or_assign(std::move(key), Entry{std::move(path), now});
}

std::size_t Known::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The kind and host are part of the key, so the same owner/name on two hosts or forges has
// separate entries. Example: a remote on example.com with owner "group/sub" and name "repo" gives
// "<kind name> example.com group/sub/repo".
std::string key(const model::ForgeRemote& remote) {
  std::string text(model::diagnostic_name(remote.kind));
  text += ' ';
  text += remote.host;
  text += ' ';
  text += remote.owner;
  text += '/';
  text += remote.name;
  return text;
}

// ---- Resolution ----

model::ForgeRemote resolve(const model::ForgeRemote& remote, const http::Client& client, const Settings& settings,
                           std::string_view token, Known& known) {
  std::string remote_key = key(remote);
  // A cached path also goes through moved, so an unmoved repository gives the remote back
  // unchanged.
  if (auto path = known.find(remote_key)) return moved(remote, *path);
  auto path = current_path(client, settings, remote, token);
  // A failed look-up leaves the remote as it is and is asked again next time.
  if (!path) return remote;
  // An unchanged path is remembered too, so that a repository that did not move is not asked about
  // on every command.
  known.remember(std::move(remote_key), *path);
  return moved(remote, *path);
}

std::expected<std::string, ForgeError> current_path(const http::Client& client, const Settings& settings,
                                                    const model::ForgeRemote& remote, std::string_view token) {
  std::expected<std::string, ForgeError> path;
  if (remote.kind == model::ForgeKind::github) {
    boost::json::object variables;
    variables["owner"] = remote.owner;
    variables["name"] = remote.name;
    auto answer = github::query(client, settings, remote.host, token, github_query, std::move(variables));
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::error_code ignored;
    // A repository the token cannot see has no nameWithOwner here and ends as bad_response.
    const boost::json::value* found = answer->find_pointer("/data/repository/nameWithOwner", ignored);
    if (found == nullptr || !found->is_string()) {
      return std::unexpected(ForgeError::bad_response(remote.host, "no repository"));
    }
    path = std::string(found->get_string());
  } else {
    path = gitlab::current_path_at(client, gitlab::api_base(settings, remote.host), remote.host, token,
                                   remote.owner + "/" + remote.name);
    if (!path) return path;
  }
  // Both forges' answers pass this check, so a path holding "..", spaces or other characters is an
  // error, not a new remote.
  if (!valid_path(remote.kind, *path)) {
    return std::unexpected(ForgeError::bad_response(remote.host, "invalid repository path"));
  }
  return path;
}

// Worked example: "group/sub/repo" has three parts, so it is valid on GitLab (two or more) but not
// on GitHub (exactly two). "a//b" and "a/b/" have an empty part and are refused, as is any path
// longer than 512 characters.
bool valid_path(model::ForgeKind forge, std::string_view path) {
  if (path.size() > 512) return false;
  std::size_t parts = 0;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    const bool plain = std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_';
    });
    if (part.empty() || part == "." || part == ".." || !plain) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return forge == model::ForgeKind::gitlab ? parts >= 2 : parts == 2;
}

model::ForgeRemote moved(const model::ForgeRemote& remote, std::string_view path) {
  const std::string old_path = remote.owner + "/" + remote.name;
  const auto last = path.rfind('/');
  // Case is ignored, so a path that differs only in letter case is not a move. A path with no
  // slash also leaves the remote as it is.
  if (last == std::string_view::npos || base::equals_ascii_nocase(path, old_path)) return remote;
  model::ForgeRemote current = remote;
  // The owner is everything before the last slash, so "group/sub/repo" gives owner "group/sub" and
  // name "repo".
  current.owner = std::string(path.substr(0, last));
  current.name = std::string(path.substr(last + 1));
  // The web address is always https on the remote's host, whatever the old web_url was.
  current.web_url = "https://" + remote.host + "/" + std::string(path);
  current.moved_from = old_path;
  return current;
}

// ---- Rewriting the origin URL ----

std::optional<std::string> moved_url(std::string_view url, std::string_view host, std::string_view old_path,
                                     std::string_view new_path) {
  const std::string_view trimmed = base::trim(url);
  const auto parsed = parse_remote_url(trimmed);
  // The URL's host (case ignored) and its exact path must name the old repository; otherwise there
  // is nothing to rewrite.
  if (!parsed || !base::equals_ascii_nocase(parsed->host, host) || parsed->path != old_path) {
    return std::nullopt;
  }

  // The URL's own ending stays: trailing "/" characters, then a ".git" before them.
  std::string_view rest = trimmed;
  std::size_t tail_start = rest.size();
  while (tail_start > 0 && rest[tail_start - 1] == '/') --tail_start;
  const std::string_view tail = rest.substr(tail_start);
  rest = rest.substr(0, tail_start);
  std::string_view suffix;
  if (rest.size() >= 4 && rest.ends_with(".git")) {
    suffix = rest.substr(rest.size() - 4);
    rest.remove_suffix(4);
  }

  // The old path must be the end of what is left, right after the ":" or "/" that starts it.
  if (!rest.ends_with(old_path) || rest.size() <= old_path.size()) return std::nullopt;
  const std::string_view prefix = rest.substr(0, rest.size() - old_path.size());
  if (prefix.back() != ':' && prefix.back() != '/') return std::nullopt;

  std::string rewritten(prefix);
  rewritten += new_path;
  rewritten += suffix;
  rewritten += tail;
  // The rewritten URL is parsed again and must give the same host and exactly the new path;
  // otherwise nothing is returned.
  const auto check = parse_remote_url(rewritten);
  if (!check || check->host != parsed->host || check->path != new_path) return std::nullopt;
  return rewritten;
}

}  // namespace forge::moves
