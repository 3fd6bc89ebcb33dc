// Reading lsof's field output and placing paths in worktrees.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "workspace/activity.hpp"

namespace workspace::activity {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_name_chars = 80;

// The fields of lsof's "-F0" output: each ends with a NUL byte, and the first field of every
// process after the first starts with the line feed that ends the one before. Empty fields are
// skipped; the first byte names a field, the rest is its value.
template <class Visit>
void for_each_field(std::string_view output, Visit visit) {
  while (!output.empty()) {
    const auto end = output.find('\0');
    std::string_view field = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!field.empty() && field.front() == '\n') field.remove_prefix(1);
    if (field.empty()) continue;
    visit(field.front(), field.substr(1));
  }
}

// A decimal number with an optional leading "+" that fits T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The length of the UTF-8 sequence that starts with `lead` in valid UTF-8.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A command name as shown: invalid UTF-8 replaced, control characters removed, at most 80
// characters kept.
std::string clean_name(std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_name_chars;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = std::min(sequence_length(lead), text.size() - i);
    // The only control characters beyond ASCII, U+0080 to U+009F, are written C2 80 to C2 9F.
    const bool control = length == 1 ? is_control(lead)
                                     : length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!control) {
      out.append(text, i, length);
      ++kept;
    }
    i += length;
  }
  return out;
}

bool is_local_host(std::string_view host) {
  static constexpr std::array<std::string_view, 5> hosts{"*", "0.0.0.0", "127.0.0.1", "[::]", "[::1]"};
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

std::vector<Listener> listeners(std::string_view output) {
  std::map<std::pair<std::uint32_t, std::uint16_t>, Listener> found;
  std::optional<std::uint32_t> pid;
  std::string name;
  for_each_field(output, [&](char kind, std::string_view value) {
    switch (kind) {
      case 'p':
        pid = parse_number<std::uint32_t>(value);
        name.clear();
        break;
      case 'c':
        name = clean_name(value);
        break;
      case 'n': {
        if (!pid) break;
        const std::string address = base::lossy_utf8(value);
        const auto colon = address.rfind(':');
        if (colon == std::string::npos || !is_local_host(std::string_view(address).substr(0, colon))) break;
        const auto port = parse_number<std::uint16_t>(std::string_view(address).substr(colon + 1));
        if (!port || *port == 0) break;
        found.insert_or_assign(std::pair(*pid, *port), Listener{.name = name, .pid = *pid, .port = *port});
        break;
      }
      default:
        break;
    }
  });
  std::vector<Listener> out;
  out.reserve(found.size());
  for (auto& [key, listener] : found) out.push_back(std::move(listener));
  return out;
}

std::map<std::uint32_t, fs::path> directories(std::string_view output) {
  std::map<std::uint32_t, fs::path> found;
  std::optional<std::uint32_t> pid;
  for_each_field(output, [&](char kind, std::string_view value) {
    if (kind == 'p') {
      pid = base::is_valid_utf8(value) ? parse_number<std::uint32_t>(value) : std::nullopt;
    } else if (kind == 'n' && pid && value.starts_with('/') && base::is_valid_utf8(value)) {
      found.insert_or_assign(*pid, fs::path(value));
    }
  });
  return found;
}

std::optional<fs::path> owner(const fs::path& path, const std::vector<fs::path>& worktrees) {
  std::optional<fs::path> best;
  std::size_t best_depth = 0;
  for (const auto& worktree : worktrees) {
    // Whole components from the start: "/a/bc" is not inside "/a/b".
    auto inner = path.begin();
    std::size_t depth = 0;
    bool inside = true;
    for (const auto& component : worktree) {
      if (inner == path.end() || *inner != component) {
        inside = false;
        break;
      }
      ++inner;
      ++depth;
    }
    if (inside && (!best || depth >= best_depth)) {
      best = worktree;
      best_depth = depth;
    }
  }
  return best;
}

}  // namespace workspace::activity
