/*
 * Builds the theme text that agent pages receive, from two fixed palettes of custom properties.
 * root_rule writes one palette as a ":root" rule that opens with its colour-scheme. theme_style
 * joins the dark rule, the light rule under a light-preference media query, and the base style
 * sheet. theme_fragment instead serialises one palette as JSON with sorted keys and
 * percent-encodes it after "#", theme_key and "=".
 */
#include "agent/html_render/theme.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace agent::html_render {
namespace {

using Variables = std::vector<std::pair<std::string_view, std::string_view>>;

// Both palettes point at these two stacks, so the font variables never differ between light and
// dark.
constexpr std::string_view font_sans =
    "-apple-system, BlinkMacSystemFont, \"SF Pro Text\", \"SF Pro Display\", \"Helvetica Neue\", Helvetica, Arial, "
    "sans-serif";
constexpr std::string_view font_mono = "\"SF Mono\", SFMono-Regular, Menlo, monospace";

// Both palettes list the same names in the same order, so applying either one replaces every value
// the other set.
const Variables light_variables = {
    {"--background", "#ffffff"},
    {"--foreground", "#18171c"},
    {"--muted", "#f5f5f7"},
    {"--muted-foreground", "#6e6c75"},
    {"--card", "#f5f5f7"},
    {"--card-foreground", "#18171c"},
    {"--popover", "#ffffff"},
    {"--popover-foreground", "#18171c"},
    {"--secondary", "#f5f5f7"},
    {"--secondary-foreground", "#18171c"},
    {"--border", "#e3e2e7"},
    {"--input", "#e3e2e7"},
    {"--ring", "#5739da"},
    {"--primary", "#5739da"},
    {"--primary-foreground", "#ffffff"},
    {"--accent", "#5739da"},
    {"--accent-foreground", "#ffffff"},
    {"--accent-surface", "#5739da1f"},
    {"--accent-surface-foreground", "#18171c"},
    {"--destructive", "#c9392f"},
    {"--destructive-foreground", "#ffffff"},
    {"--destructive-surface", "color-mix(in srgb, #c9392f 14%, transparent)"},
    {"--warning", "#b25600"},
    {"--warning-foreground", "#ffffff"},
    {"--warning-surface", "color-mix(in srgb, #b25600 14%, transparent)"},
    {"--success", "#0a8233"},
    {"--success-foreground", "#ffffff"},
    {"--success-surface", "color-mix(in srgb, #0a8233 14%, transparent)"},
    {"--info", "#1d63d8"},
    {"--info-foreground", "#1d63d8"},
    {"--code-background", "#f5f5f7"},
    {"--code-foreground", "#18171c"},
    {"--chart-1", "#5739da"},
    {"--chart-2", "#0b7285"},
    {"--chart-3", "#a15c00"},
    {"--chart-4", "#c9392f"},
    {"--chart-5", "#0a8233"},
    {"--chart-6", "#1d63d8"},
    {"--radius", "8px"},
    {"--font-sans", font_sans},
    {"--font-mono", font_mono},
};

// Same names and order as light_variables, with only the values changed.
const Variables dark_variables = {
    {"--background", "#131316"},
    {"--foreground", "#dcdbe1"},
    {"--muted", "#1a1a1e"},
    {"--muted-foreground", "#8b8a92"},
    {"--card", "#1a1a1e"},
    {"--card-foreground", "#dcdbe1"},
    {"--popover", "#1f1f24"},
    {"--popover-foreground", "#dcdbe1"},
    {"--secondary", "#1a1a1e"},
    {"--secondary-foreground", "#dcdbe1"},
    {"--border", "#2c2c32"},
    {"--input", "#2c2c32"},
    {"--ring", "#9d8cff"},
    {"--primary", "#9d8cff"},
    {"--primary-foreground", "#131316"},
    {"--accent", "#9d8cff"},
    {"--accent-foreground", "#131316"},
    {"--accent-surface", "#9d8cff29"},
    {"--accent-surface-foreground", "#dcdbe1"},
    {"--destructive", "#f2766b"},
    {"--destructive-foreground", "#131316"},
    {"--destructive-surface", "color-mix(in srgb, #f2766b 14%, transparent)"},
    {"--warning", "#f0a53a"},
    {"--warning-foreground", "#131316"},
    {"--warning-surface", "color-mix(in srgb, #f0a53a 14%, transparent)"},
    {"--success", "#4cc38a"},
    {"--success-foreground", "#131316"},
    {"--success-surface", "color-mix(in srgb, #4cc38a 14%, transparent)"},
    {"--info", "#6db3ff"},
    {"--info-foreground", "#6db3ff"},
    {"--code-background", "#1a1a1e"},
    {"--code-foreground", "#dcdbe1"},
    {"--chart-1", "#9d8cff"},
    {"--chart-2", "#5ccfe6"},
    {"--chart-3", "#f0a53a"},
    {"--chart-4", "#f2766b"},
    {"--chart-5", "#4cc38a"},
    {"--chart-6", "#6db3ff"},
    {"--radius", "8px"},
    {"--font-sans", font_sans},
    {"--font-mono", font_mono},
};

// What the URI-component decoding of a browser reads back unchanged.
bool unreserved(unsigned char c) {
  // Letters, digits and the nine marks that encodeURIComponent leaves alone. Every other byte is
  // escaped, including each byte of a multi-byte UTF-8 character.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& theme_variables(bool dark) {
  // The reference is to static storage, so callers may keep it for the life of the program.
  return dark ? dark_variables : light_variables;
}

std::string root_rule(bool dark) {
  std::string out = ":root{color-scheme:";
  out += dark ? "dark" : "light";
  out += ';';
  // Names and values are appended as they stand, with no escaping: the entry {"--radius","8px"}
  // becomes "--radius:8px;".
  for (const auto& [name, value] : theme_variables(dark)) {
    out.append(name).append(":").append(value).append(";");
  }
  out += '}';
  return out;
}

std::string theme_style() {
  // Both rules use the same selector, so the light rule wins only when the media query matches,
  // being later; otherwise the dark rule stands. The base sheet comes last and reads the
  // variables.
  return root_rule(true) + "@media (prefers-color-scheme: light){" + root_rule(false) + "}" + std::string(base_css);
}

std::string theme_fragment(bool dark) {
  // The copy keeps the shared palette in the order root_rule relies on. Sorting the pairs orders
  // them by name, because names are unique; the object then keeps that insertion order in the
  // JSON.
  Variables sorted = theme_variables(dark);
  std::sort(sorted.begin(), sorted.end());
  boost::json::object variables;
  for (const auto& [name, value] : sorted) variables[name] = value;
  boost::json::object theme;
  theme["appearance"] = dark ? "dark" : "light";
  theme["variables"] = std::move(variables);
  const std::string json = boost::json::serialize(theme);

  // Upper-case digits: a byte 0x7B ('{') becomes "%7B" and 0x22 ('"') becomes "%22".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "#";
  out.append(theme_key).append("=");
  for (const char c : json) {
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      // High nibble first, then low: 0x7B gives '7' then 'B'.
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace agent::html_render
