/*
 * Reads a git remote address as a lower-cased host and a repository path, then decides which
 * forge, if any, serves that host. parse_remote_url splits the text into an authority and a path,
 * by either the scheme form or the host:path form, and host_of takes the user, brackets and port
 * off the authority. status compares the host first with the stored accounts and then with the
 * known hosts, and splits the path at its last slash into owner and name.
 */
#include "forge/remote_url.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace forge {

namespace {

std::string_view strip_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The host of an authority without its user: "[v6]" without brackets (and any port after them),
// otherwise the text before the first ":".
std::string host_of(std::string_view authority) {
  // The last "@" ends the user part, so "a@b@host" gives "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  // An IPv6 literal holds colons, so its host is the text between the brackets and a ":port" after
  // "]" is dropped: "[::1]:22" gives "::1". A "[" without any "]" falls to the colon rule.
  if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lower(base::trim(host));
  // Only ASCII letters are lowered; other bytes are kept as written.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

}  // namespace

std::optional<ParsedRemote> parse_remote_url(std::string_view url) {
  const std::string_view text = base::trim(url);
  std::string_view authority;
  std::string_view path;
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    // An empty scheme, as in "://x", or a file URL names no network host.
    if (scheme_end == 0 || text.substr(0, scheme_end) == "file") return std::nullopt;
    const std::string_view rest = text.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    // host:path, as in user@host:owner/name.git. One letter before ":" is a drive letter; a "/"
    // before it makes a local path.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    authority = text.substr(0, colon);
    // Examples: "C:/repo" has a one-letter authority and "./a:b" has a slash before its colon;
    // both are local paths and give nothing.
    if (authority.size() < 2 || authority.find('/') != std::string_view::npos) return std::nullopt;
    path = text.substr(colon + 1);
  }

  std::string host = host_of(authority);
  path = strip_slashes(path);
  // Slashes are stripped again after ".git" is removed, so "owner/name/.git" ends as "owner/name".
  if (path.ends_with(".git")) path.remove_suffix(4);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The path needs at least two segments so that status can split it at its last "/";
  // "host:name.git" is refused.
  if (host.empty() || path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
  return ParsedRemote{std::move(host), std::string(path)};
}

model::ForgeStatus status(const Settings& settings, std::string_view remote, const std::optional<std::string>& url,
                          const std::vector<model::ForgeAccount>& accounts) {
  model::ForgeStatus result;
  if (!url) return result;
  auto parsed = parse_remote_url(*url);
  if (!parsed) return result;
  // The remote is recorded even when its host turns out to belong to no forge.
  result.remote = model::RemoteUrl{std::string(remote), parsed->host, parsed->path};

  // An account stored for exactly this host wins over the host-name guesses below, and it is also
  // attached to the result.
  const auto account = std::find_if(accounts.begin(), accounts.end(),
                                    [&](const model::ForgeAccount& a) { return a.host == parsed->host; });
  model::ForgeKind kind;
  if (account != accounts.end()) {
    kind = account->kind;
    result.account = *account;
  } else if (parsed->host == settings.github_web_host) {
    kind = model::ForgeKind::github;
  } else if (parsed->host.find("gitlab") != std::string::npos) {
    kind = model::ForgeKind::gitlab;
  } else {
    return result;
  }

  // The owner is everything before the last slash, so a nested path "group/sub/project" gives
  // owner "group/sub" and name "project".
  const auto last = parsed->path.rfind('/');
  result.forge = model::ForgeRemote{
      .remote = std::string(remote),
      .kind = kind,
      .host = parsed->host,
      .owner = parsed->path.substr(0, last),
      .name = parsed->path.substr(last + 1),
      .web_url = "https://" + parsed->host + "/" + parsed->path,
      .moved_from = std::nullopt,
  };
  return result;
}

}  // namespace forge
