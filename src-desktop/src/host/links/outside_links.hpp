#pragma once

// Whether an outside link may open from the application, and whether it opens at once.
//
// The front end opens every outside link through one command. A link opens only when it is an
// https address (or an http one to this machine or to the application's own remote page) without a
// user name or password and at most 2048 bytes long. It then opens at once when it is this machine,
// the remote page, one of the fixed addresses, the public GitHub or GitLab host, a page of the Jira
// site it was shown for, the host of a stored forge or Jira account, a trusted host, or the forge
// host of the repository it was shown for; otherwise the user confirms its host first. This file
// holds the address rules and the steps that need no stored data; the command reads the stores.
//
// Addresses are parsed as absolute URLs and written back the way a web browser's URL parser writes
// them for http and https: scheme and host in lower case, an IPv4 host in its dotted form however
// it was written, an IPv6 host in its shortest form, the scheme's default port left out, "." and
// ".." path segments resolved, an empty path as "/". Text that a browser would first repair (a
// backslash, a space) does not parse here. A host with a percent escape or non-ASCII letters parses
// only where the caller asks for international hosts (the remote server's browser origins): it is
// then percent-decoded and written in its ASCII form (IDNA, UTS #46 non-transitional) as a browser
// writes it; outside links keep refusing it, so that a look-alike name never opens unasked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/host_service.hpp"
#include "model/json/declare.hpp"

namespace host::links {

inline constexpr std::size_t max_link_bytes = 2048;

inline constexpr std::string_view not_valid_text = "The link is not valid.";
inline constexpr std::string_view cannot_open_text = "The link cannot open from the app.";
inline constexpr std::string_view browser_failed_text = "The browser could not open.";

// Addresses that always open: where users make the API tokens of their Jira Cloud accounts, and the
// home page of Node.js, which the links server needs.
inline constexpr std::string_view jira_api_tokens_page = "https://id.atlassian.com/manage-profile/security/api-tokens";
inline constexpr std::string_view node_home_page = "https://nodejs.org/";

// An absolute URL, parsed and normalised.
struct Url {
  std::string scheme;  // lower case
  bool has_host = false;
  std::string host;  // lower case; "[...]" around an IPv6 address; empty when none
  bool has_credentials = false;
  std::optional<std::uint16_t> port;  // as written, unless it is the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the whole normalised text

  // The written port, else the scheme's default (80 for http, 443 for https, 0 for others).
  std::uint16_t effective_port() const;
  // "scheme://host[:port]" for http and https; empty for others.
  std::string origin() const;
};

// Whether a host with percent escapes or non-ASCII letters is refused or read as a browser reads it.
enum class HostForm { ascii, international };

std::optional<Url> parse_url(std::string_view text, HostForm hosts = HostForm::ascii);

// At most 2048 bytes; https, or http too when `allow_http`; no user name or password; a host.
bool openable_link(const Url& url, bool allow_http);
// http or https to "localhost", an IPv4 address 127.x.y.z or the IPv6 address ::1.
bool local_web_url(const Url& url);
// Normalises a Jira site text into its base address (the site rule of the Jira accounts); empty
// when the text is not a site.
using SiteBase = std::function<std::optional<std::string>(std::string_view site)>;
// Same scheme, host and port as the site's base, and a path inside the base's path.
bool within_site(const Url& url, std::string_view site, const SiteBase& site_base);
// The application's own remote page while the remote-access server runs: one of its origins, the
// path "/remote/" exactly, no query and no fragment.
bool remote_page(const Url& url, const std::optional<model::RemoteStatus>& remote);

// What the link's first steps decide before any store is read.
struct Refused {
  std::string_view text;
};
struct OpenNow {};
struct AskStores {};
using FirstVerdict = std::variant<Refused, OpenNow, AskStores>;

// What those steps need.
struct FixedRules {
  std::optional<model::RemoteStatus> remote;  // none: no remote-access server in this process
  std::vector<std::string> always_open{std::string(jira_api_tokens_page), std::string(node_home_page)};
  std::string github_host = "github.com";
  std::string gitlab_host = "gitlab.com";
  SiteBase site_base;  // empty: no link counts as a page of a site
};

// Steps 1 to 8 of the decision on a parsed link (parse failures answer `not_valid_text` before).
FirstVerdict first_steps(const Url& url, const std::optional<std::string>& site, const FixedRules& rules);

// The command's answer.
struct Opened {
  bool operator==(const Opened&) const = default;
};
struct Confirm {
  std::string host;
  bool operator==(const Confirm&) const = default;
};
struct LinkAnswer : std::variant<Opened, Confirm> {
  using variant::variant;
};

boost::json::value to_json_value(const LinkAnswer& answer);

}  // namespace host::links

JSON_CODEC(host::links::Opened, unit_record, "Opened");
JSON_CODEC(host::links::Confirm, record, "Confirm");
JSON_CODEC(host::links::LinkAnswer, internal_union, "LinkAnswer");
