/*
 * Reads a written link roughly the way a browser does and decides whether the application may open
 * it. parse_url normalises an http or https address: it escapes non-ASCII input, converts the host
 * through IDNA or the IPv4 number forms, drops the default port, resolves dot segments and
 * rebuilds href from these parts. Other schemes are kept almost as written. first_steps then
 * applies the fixed rules in order (refuse, open at once, or ask the stores) using openable_link,
 * local_web_url, remote_page and within_site. The JSON codec descriptions at the top let a
 * LinkAnswer be sent as a tagged object.
 */
#include "host/links/outside_links.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <idn2.h>

#include "base/text.hpp"
#include "model/json/codec.hpp"

// Opened has no fields, so it is written as the tag alone.
template <>
struct json::Record<host::links::Opened> {
  static constexpr std::string_view name = "Opened";
  static constexpr auto fields = std::tuple{};
};
template <>
struct json::Record<host::links::Confirm> {
  using T = host::links::Confirm;
  static constexpr std::string_view name = "Confirm";
  static constexpr auto fields = std::tuple{json::field("host", &T::host)};
};
// The union is written with a "kind" member holding one of these two words.
template <>
struct json::Union<host::links::LinkAnswer> {
  static constexpr std::string_view name = "LinkAnswer";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> words{"opened", "confirm"};
};

JSON_CODEC_BUILD(host::links::Opened);
JSON_CODEC_BUILD(host::links::Confirm);
JSON_CODEC_BUILD(host::links::LinkAnswer);

namespace host::links {
namespace {

// Only these two schemes get host conversion, port defaults, path resolution and origins.
bool special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// One label of a host read as an IPv4 number the way browsers read it: "0x" hexadecimal, a leading
// "0" octal, else decimal. Empty when it is no number.
std::optional<std::uint64_t> ipv4_number(std::string_view label) {
  int base = 10;
  // "0x7f" is 127 and "010" is octal 8. "08" fails because 8 is no octal digit, and "0x" alone is
  // 0. A single "0" stays decimal.
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    base = 16;
    if (label.empty()) return 0;
  } else if (label.size() >= 2 && label[0] == '0') {
    label.remove_prefix(1);
    base = 8;
  }
  if (label.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), value, base);
  if (error != std::errc() || end != label.data() + label.size()) return std::nullopt;
  return value;
}

bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  // Either all digits or "0x" followed by hex digits. "name.123" counts as ending in a number, so
  // ipv4_host rejects it and the whole host fails.
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A host that ends in a number is an IPv4 address in one of its written forms ("127.1",
// "0x7f.0.0.1", "2130706433") or no valid host at all.
std::optional<std::string> ipv4_host(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const auto number = ipv4_number(label);
    if (!number) return std::nullopt;
    parts.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 4) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - parts.size()));
  if (parts.back() >= limit) return std::nullopt;
  std::uint64_t address = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) address += parts[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// Matches "." or ".." in any mix of literal and "%2e" or "%2E" forms.
bool dot_segment(std::string_view segment, bool twice) {
  const auto lowered = base::lower_ascii(segment);
  if (!twice) return lowered == "." || lowered == "%2e";
  return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// The path with "." and ".." resolved, "/" for an empty one.
std::string resolved_path(std::string_view path) {
  // The path starts with "/" (parse_url checks this), so the first character is skipped. A dot
  // segment at the end adds an empty segment, which keeps the trailing slash: "/a/b/.." gives
  // "/a/", "/a/b/../c" gives "/a/c", and "/.." gives "/".
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (dot_segment(segment, true)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (dot_segment(segment, false)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& segment : kept) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// A browser escapes "'" in the query of an http or https address.
std::string web_query(std::string_view query) {
  std::string out;
  for (char c : query) {
    if (c == '\'') {
      out += "%27";
    } else {
      out += c;
    }
  }
  return out;
}

// A host is a valid domain only without these once decoded (the forbidden domain code points).
bool forbidden_in_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Everything up to space, plus DEL.
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after "%". Otherwise the "%" is kept literally, so "%4" or
    // "%zz" pass through unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The ASCII form of a decoded domain: ASCII text in lower case, anything else through IDNA's
// mapping and Punycode. Nothing when the name is not valid.
std::optional<std::string> ascii_domain(const std::string& domain) {
  // Pure ASCII skips IDNA and is only lowered. Other text is NFC-normalised and converted with
  // non-transitional processing. Either result must still be non-empty and free of forbidden
  // characters.
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = base::lower_ascii(domain);
  } else {
    char* converted = nullptr;
    const int status = ::idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (status != IDN2_OK || converted == nullptr) {
      ::idn2_free(converted);
      return std::nullopt;
    }
    out = converted;
    ::idn2_free(converted);
  }
  if (out.empty() || std::any_of(out.begin(), out.end(), forbidden_in_domain)) return std::nullopt;
  return out;
}

// What a browser's parser does to the text before it reads it: C0 controls and spaces cut at both
// ends, tabs and line breaks dropped, and every non-ASCII byte percent-escaped so that the URL
// grammar below takes it (a host's escapes are decoded again before IDNA).
std::string browser_input(std::string_view text) {
  // Every byte up to space counts as outer, which covers the C0 controls and space at both ends.
  auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outer(text.front())) text.remove_prefix(1);
  while (!text.empty() && outer(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Each byte of a multi-byte character is escaped on its own, for example 0xC3 becomes "%C3".
    // web_host decodes these again before IDNA.
    if (u >= 0x80) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> web_host(const boost::urls::url_view& view, HostForm form) {
  switch (view.host_type()) {
    case boost::urls::host_type::ipv6:
      // An IPv6 host is rewritten from the parsed address, so different spellings of one address
      // give the same text.
      return "[" + view.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::ipvfuture:
      return std::nullopt;
    default:
      break;
  }
  const std::string_view written = view.encoded_host();
  std::string host;
  // Only the international form decodes escapes and accepts non-ASCII names. The plain form
  // rejects any "%" and only lowers ASCII.
  if (form == HostForm::international) {
    auto domain = ascii_domain(percent_decoded(written));
    if (!domain) return std::nullopt;
    host = std::move(*domain);
  } else {
    if (written.find('%') != std::string_view::npos) return std::nullopt;
    host = base::lower_ascii(written);
  }
  // A host ending in a number becomes a dotted quad, or nothing when it is not a valid IPv4 form.
  if (ends_in_number(host)) return ipv4_host(host);
  return host;
}

}  // namespace

std::uint16_t Url::effective_port() const { return port ? *port : default_port(scheme); }

// Non-web schemes have no origin. The port appears only when it is not the default.
std::string Url::origin() const {
  if (!special(scheme)) return {};
  return scheme + "://" + host + (port ? ":" + std::to_string(*port) : "");
}

std::optional<Url> parse_url(std::string_view written, HostForm hosts) {
  std::string prepared;
  // prepared owns the escaped text, and text views it for the rest of the function.
  if (hosts == HostForm::international) prepared = browser_input(written);
  const std::string_view text = hosts == HostForm::international ? std::string_view(prepared) : written;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& view = *parsed;
  Url url;
  url.scheme = base::lower_ascii(view.scheme());
  url.has_host = view.has_authority();
  url.has_credentials = !view.encoded_user().empty() || !view.encoded_password().empty();
  if (view.has_query()) url.query = std::string(view.encoded_query());
  if (view.has_fragment()) url.fragment = std::string(view.encoded_fragment());
  if (!special(url.scheme)) {
    // Never opened; kept as written apart from the scheme's case.
    url.host = base::lower_ascii(view.encoded_host());
    url.path = std::string(view.encoded_path());
    // The lowered scheme is joined to the rest of the text exactly as written.
    url.href = url.scheme + std::string(text.substr(view.scheme().size()));
    return url;
  }
  if (!view.has_authority()) return std::nullopt;
  // With an authority the path is empty or starts with "/" (the parser can take a host that
  // ends in a number short and leave the rest as a path).
  const auto path = view.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  auto host = web_host(view, hosts);
  if (!host || host->empty()) return std::nullopt;
  url.host = std::move(*host);
  if (view.has_port() && !view.port().empty()) {
    const auto number = view.port_number();
    // The port parses to 0 when it is too large. A port written as zeros really is 0 and is kept.
    if (number == 0 && view.port() != "0" && view.port().find_first_not_of('0') != std::string_view::npos)
      return std::nullopt;  // past 65535
    // A default port is dropped here, so href and origin never show it.
    if (number != default_port(url.scheme)) url.port = number;
  }
  // Dot segments are resolved and an empty path becomes "/".
  url.path = resolved_path(view.encoded_path());
  if (url.query) url.query = web_query(*url.query);
  // href is rebuilt from the normalised parts. The credentials are kept in it, but openable_link
  // refuses any link that carries them.
  url.href = url.scheme + "://";
  if (url.has_credentials) {
    url.href += std::string(view.encoded_user());
    if (!view.encoded_password().empty()) url.href += ":" + std::string(view.encoded_password());
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += ":" + std::to_string(*url.port);
  url.href += url.path;
  if (url.query) url.href += "?" + *url.query;
  if (url.fragment) url.href += "#" + *url.fragment;
  return url;
}

bool openable_link(const Url& url, bool allow_http) {
  // The length limit applies to the rebuilt href, not to the text as written.
  if (url.href.size() > max_link_bytes) return false;
  if (url.scheme != "https" && !(allow_http && url.scheme == "http")) return false;
  return !url.has_credentials && url.has_host && !url.host.empty();
}

bool local_web_url(const Url& url) {
  if (!special(url.scheme) || !url.has_host) return false;
  if (url.host == "localhost" || url.host == "[::1]") return true;
  return url.host.starts_with("127.") && std::count(url.host.begin(), url.host.end(), '.') == 3 &&
         url.host.find_first_not_of("0123456789.") == std::string::npos;
}

bool within_site(const Url& url, std::string_view site, const SiteBase& site_base) {
  if (!site_base) return false;
  const auto base_text = site_base(site);
  if (!base_text) return false;
  const auto base = parse_url(*base_text);
  if (!base) return false;
  if (url.scheme != base->scheme || url.host != base->host || url.has_host != base->has_host) return false;
  if (url.effective_port() != base->effective_port()) return false;
  // Trailing slashes are cut from the base path, then the link's path must equal it or continue
  // with "/". For a base path of "/jira/", "/jira" and "/jira/browse/X" match but "/jirax" does
  // not.
  std::string_view prefix = base->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (!url.path.starts_with(prefix)) return false;
  return url.path.size() == prefix.size() || url.path[prefix.size()] == '/';
}

bool remote_page(const Url& url, const std::optional<model::RemoteStatus>& remote) {
  if (!remote || !remote->running || !remote->config) return false;
  // Only the bare remote page of a configured origin counts; any query or fragment excludes it.
  if (url.path != "/remote/" || url.query || url.fragment) return false;
  const auto origin = url.origin();
  const auto& origins = remote->config->origins;
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

FirstVerdict first_steps(const Url& url, const std::optional<std::string>& site, const FixedRules& rules) {
  const bool remote = remote_page(url, rules.remote);
  const bool local = local_web_url(url);
  // Plain http is allowed only for the remote page and local addresses. Everything else must be
  // https, without credentials and with a host.
  if (!openable_link(url, remote || local)) return Refused{cannot_open_text};
  if (remote || local) return OpenNow{};
  const auto& fixed = rules.always_open;
  // always_open matches the whole normalised href, not a prefix.
  if (std::find(fixed.begin(), fixed.end(), url.href) != fixed.end()) return OpenNow{};
  if (url.host == rules.github_host || url.host == rules.gitlab_host) return OpenNow{};
  if (site && within_site(url, *site, rules.site_base)) return OpenNow{};
  // Anything not matched by the rules above is left for the stores to decide.
  return AskStores{};
}

// Uses the Opened, Confirm and LinkAnswer codecs built at the top.
boost::json::value to_json_value(const LinkAnswer& answer) { return json::to_value(answer); }

}  // namespace host::links
