#pragma once

// The application's look for pages that agents write: two palettes of the same custom properties
// (light and dark), the base style sheet, and the two ways a page receives them. The style element
// put into every page holds both palettes behind a colour-scheme media query, so a page follows the
// system until it is told otherwise; the page address's fragment (the hosting frame appends it) and
// the host's theme messages then apply one palette explicitly through the page's bootstrap script.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::html_render {

// The id of the theme style element, and the key of the theme in a page address's fragment.
inline constexpr std::string_view theme_key = "vantrel-theme";

// Applied after the theme rule: page colours and fonts from the variables, no page scrollbar.
inline constexpr std::string_view base_css =
    "html{background:var(--background);color:var(--foreground);font-family:var(--font-sans);font-size:13px;"
    "line-height:1.6;-webkit-font-smoothing:antialiased;-webkit-text-size-adjust:100%;scrollbar-width:none}"
    "html::-webkit-scrollbar{display:none}body{margin:0}code,kbd,pre,samp{font-family:var(--font-mono)}";

// The palette's custom properties, name and value, in the order the root rule writes them.
const std::vector<std::pair<std::string_view, std::string_view>>& theme_variables(bool dark);

// ":root{color-scheme:dark;--background:#131316;...}" for the palette.
std::string root_rule(bool dark);

// The content of the theme style element: the dark rule, the light rule under
// "prefers-color-scheme: light", then the base style sheet.
std::string theme_style();

// "#vantrel-theme=" and the palette as JSON ({"appearance","variables"}, keys sorted), percent-encoded
// as the page's URI-component decoding reads it.
std::string theme_fragment(bool dark);

}  // namespace agent::html_render
