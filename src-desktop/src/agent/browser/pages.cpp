// The decisions about a browser's pages that need no connection: which entries of its page list
// are web pages a window may watch, the rule for page ids, and which addresses of this machine
// serve a page.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

#include "agent/browser/views.hpp"
#include "base/lenient_json.hpp"
#include "base/text.hpp"

namespace agent::browser_view {

namespace json = boost::json;
namespace urls = boost::urls;
namespace lenient = base::lenient;

namespace {

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first `limit` characters of UTF-8 text (a JSON string is valid UTF-8).
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && chars++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// The URL's port when it names one: none when it is empty, and also none (with `valid` false) when
// it is beyond 65535 or 0, which Boost would read modulo 2^16.
std::optional<std::uint16_t> given_port(const urls::url_view& url, bool& valid) {
  valid = true;
  if (!url.has_port() || url.port().empty()) return std::nullopt;
  const std::string_view digits(url.port().data(), url.port().size());
  std::uint32_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    valid = false;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// The page's address as it is listed: http or https with a host and a usable port, without user
// name and password, in normal form; none for anything else.
std::optional<std::string> listed_address(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  urls::url url(*parsed);
  if (url.scheme_id() != urls::scheme::http && url.scheme_id() != urls::scheme::https) return std::nullopt;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  bool valid_port = true;
  given_port(url, valid_port);
  if (!valid_port) return std::nullopt;
  url.remove_userinfo();
  url.normalize();
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return std::string(url.buffer());
}

std::optional<model::BrowserPage> page_of(const json::value& element) {
  if (!lenient::is_text(lenient::member(element, "type"), "page")) return std::nullopt;
  const json::string* id = lenient::as_text(lenient::member(element, "id"));
  if (id == nullptr || !valid_page_id(*id)) return std::nullopt;
  const json::string* url = lenient::as_text(lenient::member(element, "url"));
  if (url == nullptr) return std::nullopt;
  auto address = listed_address(*url);
  if (!address) return std::nullopt;
  const json::string* title = lenient::as_text(lenient::member(element, "title"));
  return model::BrowserPage{.id = std::string(*id),
                            .title = title != nullptr ? first_chars(*title, max_title_chars) : std::string(),
                            .url = first_chars(*address, max_url_chars)};
}

std::optional<std::uint16_t> port_of(const urls::url_view& url) {
  bool valid = true;
  if (auto port = given_port(url, valid)) return port;
  if (!valid) return std::nullopt;
  switch (url.scheme_id()) {
    case urls::scheme::http:
    case urls::scheme::ws:
      return 80;
    case urls::scheme::https:
    case urls::scheme::wss:
      return 443;
    case urls::scheme::ftp:
      return 21;
    default:
      return std::nullopt;
  }
}

}  // namespace

ViewError ViewError::of(Kind kind) {
  switch (kind) {
    case Kind::page_closed:
      return {kind, "browser_page_closed"};
    case Kind::view_unavailable:
      return {kind, "browser_view_unavailable"};
    case Kind::view_closed:
      return {kind, "browser_view_closed"};
    case Kind::capture_failed:
    case Kind::connection:  // carries its own sentence; never made here
      break;
  }
  return {Kind::capture_failed, "browser_capture_failed"};
}

bool valid_page_id(std::string_view id) {
  return !id.empty() && id.size() <= max_page_id_bytes &&
         std::ranges::all_of(id, [](char c) { return c == '-' || is_ascii_letter_or_digit(c); });
}

std::vector<model::BrowserPage> parse_pages(const json::value& list) {
  std::vector<model::BrowserPage> kept;
  const json::array* elements = list.if_array();
  if (elements == nullptr) return kept;
  for (const json::value& element : *elements) {
    if (kept.size() == max_pages) break;
    if (auto page = page_of(element)) kept.push_back(std::move(*page));
  }
  // std::string compares bytes as unsigned char: a byte-wise order.
  std::ranges::stable_sort(kept, {}, &model::BrowserPage::id);
  return kept;
}

std::vector<LocalAddress> local_server(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  // The URL parser takes the leading dotted quad of a name such as "127.0.0.1.example.com" for an
  // IPv4 host and leaves the rest as a path without its "/"; a browser goes to the name.
  if (!parsed || (!parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))) return {};
  const urls::url_view& url = *parsed;
  const auto port = port_of(url);
  if (!port) return {};
  switch (url.host_type()) {
    case urls::host_type::ipv4: {
      const urls::ipv4_address address = url.host_ipv4_address();
      if (address.is_unspecified()) return {{"127.0.0.1", *port}};
      if (address.is_loopback()) return {{address.to_string(), *port}};
      return {};
    }
    case urls::host_type::ipv6: {
      const urls::ipv6_address address = url.host_ipv6_address();
      if (address.is_unspecified() || address.is_loopback()) return {{"::1", *port}};
      return {};
    }
    case urls::host_type::name: {
      const std::string host = base::lower_ascii(url.host());
      if (host == "localhost" || host.ends_with(".localhost")) return {{"127.0.0.1", *port}, {"::1", *port}};
      return {};
    }
    default:
      return {};
  }
}

}  // namespace agent::browser_view
