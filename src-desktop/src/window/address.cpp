#include "window/address.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <utility>

#include "os/log.hpp"
#include "os/process.hpp"
#include "shell/assets.hpp"

namespace window {
namespace {

// The scheme and host of the app origin, "app://localhost".
constexpr std::string_view app_scheme = shell::app_origin.substr(0, shell::app_origin.find(':'));
constexpr std::string_view app_host = shell::app_origin.substr(shell::app_origin.find("://") + 3);

std::optional<boost::urls::url_view> parse(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  return *parsed;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool scheme_is(const boost::urls::url_view& url, std::string_view scheme) {
  return same_ignoring_case(url.scheme(), scheme);
}

bool web_scheme(const boost::urls::url_view& url) { return scheme_is(url, "http") || scheme_is(url, "https"); }

// Scheme and host as exact texts, for the schemes whose host is kept as written.
bool at_host(const boost::urls::url_view& url, std::string_view scheme, std::string_view host) {
  return scheme_is(url, scheme) && url.has_authority() && std::string_view(url.encoded_host()) == host;
}

// The port of an http or https address, its scheme's default when none is written.
std::uint32_t web_port(const boost::urls::url_view& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  return scheme_is(url, "https") ? 443 : 80;
}

bool same_web_origin(const boost::urls::url_view& a, const boost::urls::url_view& b) {
  if (!web_scheme(a) || !web_scheme(b)) return false;
  if (!same_ignoring_case(a.scheme(), b.scheme())) return false;
  if (!a.has_authority() || !b.has_authority()) return false;
  if (!same_ignoring_case(a.encoded_host(), b.encoded_host())) return false;
  return web_port(a) == web_port(b);
}

}  // namespace

bool app_page(std::string_view address, std::optional<std::string_view> development) {
  const auto url = parse(address);
  if (!url) return false;
  if (scheme_is(*url, app_scheme)) return at_host(*url, app_scheme, app_host);
  // Only the bare address: "about:blank" followed by a query or fragment is another address.
  if (scheme_is(*url, "about")) return address.substr(url->scheme().size()) == ":blank";
  if (web_scheme(*url)) {
    if (!development) return false;
    const auto dev = parse(*development);
    return dev && same_web_origin(*url, *dev);
  }
  return false;
}

bool render_frame(std::string_view address) {
  const auto url = parse(address);
  return url && at_host(*url, render_scheme, render_host);
}

bool browser_link(std::string_view address) {
  const auto url = parse(address);
  if (!url || !web_scheme(*url)) return false;
  return url->encoded_user().empty() && url->encoded_password().empty();
}

std::expected<void, std::string> open_in_default_browser(const std::string& address) {
  auto child = os::Command("xdg-open").arg(address).spawn();
  if (!child) return std::unexpected(child.error().message());
  // The child is handed to the process-wide reaper when dropped; its outcome is the browser's.
  return {};
}

void open_outside(std::string_view address, const Opener& opener) {
  if (!browser_link(address) || !opener) return;
  if (auto opened = opener(std::string(address)); !opened)
    os::logger("window")->warn("the browser could not open a link the webview refused");
}

}  // namespace window
