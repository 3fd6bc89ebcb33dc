// The synchronous half of cloning and worktree creation: error words, clone addresses,
// destinations, progress lines, publishing and the clone-job registry.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "git/error.hpp"
#include "git/projects.hpp"
#include "model/json/codec.hpp"

namespace git::projects {

// The enum's numeric value indexes the words table of json::Enum<ProjectError>, so the enumerators
// and the thirteen words must stay in the same order. A new error needs its word at the same
// position.
std::string_view word(ProjectError error) {
  return json::Enum<ProjectError>::words[static_cast<std::size_t>(error)];
}

std::string to_json(ProjectError error) { return json::write(error); }

// ---- Clone addresses ----

namespace {

using Invalid = std::unexpected<ProjectError>;
const Invalid invalid_url{ProjectError::invalid_url};

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// hex_value gives a meaningful result only for characters ascii_hex accepts, and every caller
// checks that first. lower changes only ASCII capitals, so the bytes of UTF-8 sequences pass
// through unchanged.
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return ascii_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Every byte must be an ASCII letter, digit, '.', '_' or '-'. A '%' fails this check, so any
// percent-encoded character in a path makes normalize_url refuse the address.
bool segment_ok(std::string_view segment) {
  return std::all_of(segment.begin(), segment.end(),
                     [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '.' || c == '_' || c == '-'; });
}

// Walks whole code points rather than bytes, so non-ASCII white space is found as well as ASCII
// controls. next_code_point moves `at` past each code point.
bool has_space_or_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = base::next_code_point(text, at);
    if (base::is_white_space(c) || base::is_control(c)) return true;
  }
  return false;
}

// Decodes only well-formed escapes, where a '%' is followed by two hex digits. "%4" and "%zz" are
// copied as written, while "a%2Eb" becomes "a.b". The decoded bytes are not checked here;
// parse_host checks them afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && ascii_hex(text[i + 1]) && ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The userinfo percent-encode set of the URL standard (for ASCII input).
std::string encode_userinfo(std::string_view text) {
  static constexpr std::string_view set = " \"#<>?`{}/:;=@[\\]^|";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || set.find(c) != std::string_view::npos) {
      static constexpr char digits[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The cap is above the largest limit parse_ipv4 allows (2^32, for a single part). A capped
    // value is therefore still rejected there, and the next multiplication cannot overflow 64
    // bits.
    if (value > 0xffffffffULL * 256) return value;  // already too large; stop growing
  }
  return value;
}

// Decides whether a special host must be read as IPv4. After one trailing empty label is dropped,
// the last label must be all decimal digits, or "0x" followed by hex digits. "10.0.0.1." and
// "example.0x7f" qualify; "example.com" and "1.2.3.a" do not.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), ascii_hex);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The URL standard's IPv6 parser and serialiser (input without the brackets).
std::optional<std::string> parse_ipv6(std::string_view input) {
  // Pieces are filled from the front. A "::" records in `compress` where the zeros belong, and
  // once parsing ends, the pieces read after it are moved to the end of the array.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  // A leading colon is accepted only as "::". It moves to piece 1 and marks the compression there.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits. In "12345" the fifth digit is neither '.', ':' nor
    // the end, so the input is refused.
    while (length < 4 && ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot after digits means those digits started an embedded IPv4 address, so p rewinds to read
    // them again as decimal. The address needs two free pieces, which is why anything past piece 6
    // is refused.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!ascii_digit(at(p))) return std::nullopt;
        while (ascii_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          // A decimal part with a leading zero, such as "01", is refused; "0" on its own is
          // accepted.
          if (!part)
            part = digit;
          else if (*part == 0)
            return std::nullopt;
          else
            part = *part * 10 + digit;
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A colon must be followed by another piece or a second colon, so a trailing single ':' is
      // refused.
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Trace of "1::2": 1 goes to piece 0, compress is 2, 2 goes to piece 2 and piece ends at 3. One
  // swap moves address[2] to address[7], giving 1:0:0:0:0:0:0:2. Without a "::", all eight pieces
  // must be present.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1;
  // Because best_length starts at 1, only runs of two or more zero pieces are compressed. The
  // strict comparison keeps the first run when two runs tie.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // At piece 0 no earlier piece has written a trailing colon, so both colons are needed.
      // Elsewhere the previous piece already wrote one. 1:0:0:0:0:0:0:2 becomes "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, address[i], 16);
    out.append(buffer, end);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Bracketed input goes to the IPv6 parser for both kinds of scheme. Hosts of http and https are
// decoded, lower-cased and possibly turned into IPv4 text. ssh hosts are opaque and kept exactly
// as written.
std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    return parse_ipv6(raw.substr(1, raw.size() - 2));
  }
  if (!special) {
    // An opaque host: kept as written, refused when it holds a character that ends or breaks one.
    static constexpr std::string_view forbidden = "#/:<>?@[\\]^|";
    for (char c : raw)
      if (forbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    return std::string(raw);
  }
  // Decoding happens before the character check. An escape that decodes to a forbidden byte ("%2F"
  // for '/') is refused, and so is a '%' left behind by a malformed escape.
  std::string host = percent_decode(raw);
  static constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  for (char& c : host) {
    const auto byte = static_cast<unsigned char>(c);
    // Internationalised names would need IDNA; they are refused rather than guessed at.
    if (byte >= 0x7f || byte <= 0x20 || forbidden.find(c) != std::string_view::npos) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;  // segments, empty ones included
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // User info is written only when a user name or password is present. The port is written only
  // when parse_url kept it, since it drops 80 for http and 443 for https.
  std::string serialize() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    for (const auto& segment : path) out += "/" + segment;
    // An empty path is written as "/" for http and https, but left off for ssh.
    if (path.empty() && scheme != "ssh") out += "/";
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
  }
};

// Dot segments also match their percent-encoded forms in either case, such as "%2e", ".%2E" and
// "%2E%2e".
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
bool is_double_dot(std::string_view s) {
  std::string low(s);
  for (char& c : low) c = lower(c);
  return low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
}

// Parses an absolute URL of the schemes a clone accepts (others fail).
std::optional<Url> parse_url(std::string_view text) {
  Url url;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(lower(c));
  }
  const bool special = url.scheme == "http" || url.scheme == "https";
  if (!special && url.scheme != "ssh") return std::nullopt;

  std::string_view rest = text.substr(colon + 1);
  const auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (!rest.empty() && separator(rest.front())) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;  // no authority, so no host
    rest.remove_prefix(2);
  }

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !separator(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#')
    ++authority_end;
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  // The last '@' separates user info from the host, so an earlier '@' stays in the user name and
  // is encoded. The first ':' in the user info starts the password.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    url.username = encode_userinfo(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = encode_userinfo(userinfo.substr(split + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text = authority;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  // A colon counts as the port separator only after any ']', so the colons of an IPv6 literal are
  // not taken for one.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    // An empty port, as in "host:", is ignored. Digits are checked against 65535 one at a time, so
    // a long number stops without overflowing.
    if (!port.empty()) {
      if (!std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
      std::uint32_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      const bool default_port = (url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443);
      if (!default_port) url.port = static_cast<std::uint16_t>(value);
    }
  }
  auto host = parse_host(host_text, special);
  if (!host || host->empty()) return std::nullopt;
  url.host = std::move(*host);

  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  if (!path.empty()) {
    path.remove_prefix(1);  // the separator after the authority
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < path.size() && !separator(path[end])) ++end;
      const std::string_view segment = path.substr(start, end - start);
      const bool last = end >= path.size();
      // ".." removes the previous segment if there is one. A dot segment at the very end leaves an
      // empty last segment, which normalize_url later drops with the other empty segments.
      if (is_double_dot(segment)) {
        if (!url.path.empty()) url.path.pop_back();
        if (last) url.path.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) url.path.emplace_back();
      } else {
        url.path.emplace_back(segment);
      }
      if (last) break;
      start = end + 1;
    }
  }
  // The query runs up to the '#', and everything after the '#' is the fragment. Neither is
  // decoded.
  if (rest.starts_with('?')) {
    const std::size_t hash = rest.find('#');
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) url.fragment = std::string(rest.substr(1));
  return url;
}

}  // namespace

std::expected<std::string, ProjectError> normalize_url(std::string_view input) {
  // The input is compared with its lossy UTF-8 conversion, so any input that the conversion would
  // change is refused before trimming.
  if (base::lossy_utf8(input) != input) return invalid_url;
  std::string text(base::trim(input));
  if (text.empty() || has_space_or_control(text)) return invalid_url;

  if (text.find(':') == std::string::npos && text.find('@') == std::string::npos) {
    if (text.starts_with(std::string(github_host) + "/"))
      text = "https://" + text;
    else if (std::count(text.begin(), text.end(), '/') == 1)
      text = "https://" + std::string(github_host) + "/" + text;
  }
  // An scp-like address: user@host:path.
  if (text.find("://") == std::string::npos && text.find('@') != std::string::npos &&
      text.find(':') != std::string::npos) {
    const std::size_t colon = text.find(':');
    text = "ssh://" + text.substr(0, colon) + "/" + text.substr(colon + 1);
  }

  auto url = parse_url(text);
  if (!url) return invalid_url;
  if (!url->password.empty() || (!url->username.empty() && url->scheme != "ssh")) return invalid_url;

  std::vector<std::string> segments;
  for (const auto& segment : url->path)
    if (!segment.empty()) segments.push_back(segment);
  if (segments.empty()) return invalid_url;
  // Anything beyond plain names in the path (encoded characters among them) is refused.
  for (const auto& segment : segments)
    if (!segment_ok(segment)) return invalid_url;

  // The host was lower-cased in parse_host, so "GitHub.com" matches too. A GitHub path must have
  // exactly two segments, owner and name. Every trailing ".git" is stripped and one is added back,
  // so "repo.git.git" becomes "repo.git".
  if (url->host == github_host) {
    if (segments.size() != 2) return invalid_url;
    std::string name = segments[1];
    while (name.ends_with(".git")) name.resize(name.size() - 4);
    url->path = {segments[0], name + ".git"};
    url->query.reset();
    url->fragment.reset();
  } else if (url->query || url->fragment) {
    return invalid_url;
  }
  return url->serialize();
}

// ---- Destinations and publishing ----

std::expected<fs::path, ProjectError> destination(const std::optional<fs::path>& parent, std::string_view name) {
  const std::unexpected<ProjectError> invalid{ProjectError::invalid_destination};
  // Comparing the trimmed length catches white space at either end. The lossy UTF-8 round trip
  // refuses invalid bytes. The name is checked before the parent, so a bad name gives
  // invalidDestination even when no parent is given.
  if (name.empty() || base::lossy_utf8(name) != name || base::trim(name).size() != name.size() || name.front() == '-' ||
      name == "." || name == "..")
    return invalid;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t c = base::next_code_point(name, at);
    if (base::is_control(c) || c == U'/' || c == U'\\') return invalid;
  }
  // The parent must begin with '/', be a directory and resolve canonically. Any error along the
  // way turns into invalidDestination.
  if (!parent || !parent->string().starts_with('/')) return invalid;
  std::error_code ec;
  if (!fs::is_directory(*parent, ec)) return invalid;
  const fs::path canonical = fs::canonical(*parent, ec);
  if (ec) return invalid;
  // The name is joined to the canonical parent, so a parent reached through a link gives a result
  // under the link's target.
  fs::path target = canonical / std::string(name);
  struct stat info;
  // lstat does not follow links, so a dangling link at the target counts as existing.
  if (::lstat(target.c_str(), &info) == 0) return std::unexpected(ProjectError::destination_exists);
  return target;
}

std::expected<void, ProjectError> publish(const fs::path& from, const fs::path& to) {
  // c_str stops at the first NUL byte, so a path containing one would name a different file. Such
  // paths are refused before any system call.
  if (from.native().find('\0') != std::string::npos || to.native().find('\0') != std::string::npos)
    return std::unexpected(ProjectError::invalid_destination);
  // Exclusive: a destination that appeared meanwhile is never replaced. Without kernel support this
  // fails instead of falling back to a check-then-rename race.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // After a failed rename, lstat separates an occupied destination from all other errors, which
  // become failed.
  struct stat info;
  if (::lstat(to.c_str(), &info) == 0) return std::unexpected(ProjectError::destination_exists);
  return std::unexpected(ProjectError::failed);
}

// ---- Progress ----

std::optional<model::CloneProgress> parse_progress(std::string_view line) {
  // Prefixes are tried in order and the first match decides. A matching line without a valid
  // percentage gives nothing; the other prefixes are not tried.
  static constexpr std::pair<std::string_view, model::CloneStage> phases[] = {
      {"Receiving objects:", model::CloneStage::receiving},
      {"Resolving deltas:", model::CloneStage::resolving},
      {"Updating files:", model::CloneStage::checkout},
  };
  for (const auto& [prefix, stage] : phases) {
    if (!line.starts_with(prefix)) continue;
    // Example: "Receiving objects:  45% (90/200)" trims to "45% (90/200)" and gives the receiving
    // stage at 45. A leading '+' is allowed, and a value above 100 is refused while its digits are
    // read.
    const std::string_view rest = base::trim(line.substr(prefix.size()));
    const std::size_t percent = rest.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::string_view number = rest.substr(0, percent);
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), ascii_digit)) return std::nullopt;
    unsigned value = 0;
    for (char c : number) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 100) return std::nullopt;
    }
    return model::CloneProgress{stage, static_cast<std::uint8_t>(value)};
  }
  return std::nullopt;
}

// Each '\n' and each '\r' ends a line by itself, so "\r\n" also produces an empty line, which
// matches no prefix or pattern. Bytes beyond max_line are dropped, so a long line is judged by its
// first 4096 bytes.
void ProgressReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n' || c == '\r') {
      line_done();
      continue;
    }
    if (line_.size() < max_line) line_.push_back(c);
  }
}

void ProgressReader::finish() {
  if (!line_.empty()) line_done();
}

void ProgressReader::line_done() {
  // The buffer is converted and cleared before the line is parsed and the callback runs.
  const std::string line = base::lossy_utf8(line_);
  line_.clear();
  if (auto progress = parse_progress(line); progress && on_progress_) on_progress_(*progress);
  std::string lowered = line;
  for (char& c : lowered) c = lower(c);
  // Patterns are matched against the ASCII-lowered line, and the first pattern in table order
  // decides for that line. A later matching line replaces an earlier verdict; a line that matches
  // nothing leaves failure_ unchanged.
  static constexpr std::pair<std::string_view, ProjectError> patterns[] = {
      {"authentication", ProjectError::authentication},  {"permission denied", ProjectError::authentication},
      {"could not read username", ProjectError::authentication}, {"could not resolve", ProjectError::network},
      {"failed to connect", ProjectError::network},
  };
  for (const auto& [pattern, kind] : patterns) {
    if (lowered.find(pattern) != std::string::npos) {
      failure_ = kind;
      break;
    }
  }
}

// ---- Clone jobs ----

std::expected<CancelSignal, ProjectError> CloneJobs::start(std::string_view id) {
  // An exception thrown while registering, such as one from allocation, becomes failed instead of
  // reaching the caller.
  try {
    std::lock_guard lock(mutex_);
    // The id is checked under the lock, so two starts with the same id cannot both succeed. A
    // malformed id also answers busy.
    if (id.empty() || id.size() > max_id_bytes || jobs_.contains(id)) return std::unexpected(ProjectError::busy);
    auto [entry, inserted] = jobs_.emplace(std::string(id), runtime::Watch<CancelState>());
    // The receiver is subscribed while the lock is still held, before finish or cancel can reach
    // the new entry.
    return CancelSignal(entry->second.subscribe());
  } catch (const std::exception&) {
    return std::unexpected(ProjectError::failed);
  }
}

void CloneJobs::finish(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto entry = jobs_.find(id);
  if (entry == jobs_.end()) return;
  // ended is published before the entry is erased, so a receiver waiting in changed() is woken by
  // this state. After that, cancel and finish ignore the id, and start may register it again.
  CancelState state = entry->second.get();
  state.ended = true;
  entry->second.set(state);
  jobs_.erase(entry);
}

void CloneJobs::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto entry = jobs_.find(id);
  // Unknown ids, including ones already finished, are ignored. Once set, cancelled is never
  // cleared.
  if (entry == jobs_.end()) return;
  CancelState state = entry->second.get();
  if (state.cancelled) return;  // set at most once
  state.cancelled = true;
  entry->second.set(state);
}

}  // namespace git::projects
