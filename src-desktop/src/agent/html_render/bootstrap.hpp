#pragma once

// What is put into the head of every page an agent writes, and where. The insertion brings a charset
// and a viewport meta tag (only where the page has none), the theme style element and the page's
// bootstrap script, which applies a theme handed over by the page address's fragment or by the host's
// "ui/notifications/host-context-changed" message, hands link clicks to the host as "ui/open-link"
// and reports the page's height as "ui/notifications/size-changed".
//
// Pages are arbitrary and often malformed, so the search for the head works on a masked copy: the
// contents of comments, raw-text elements (scripts, styles, titles...) and templates are blanked, and
// a tag named inside them is never taken for a real one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::html_render {

// The page with the insertion after its head open tag; else after its html open tag inside a new
// head; else after its doctype inside a new head; else in front of the whole page, as a document of
// its own ("<!doctype html><head>...</head>"). Never fails.
std::string inject_bootstrap(std::string_view page);

// The page with comments, raw-text elements and templates blanked byte for byte (same length, same
// positions), letter case kept.
std::string masked_text(std::string_view page);

// The position just after the first open tag `name` in a masked, lower-cased page: "<name>" or
// "<name" and white space up to the next ">". A longer name ("<header>" for "head") or "<name/" is
// not that tag.
std::optional<std::size_t> open_tag_end(std::string_view masked_lower, std::string_view name);

// The attribute text of every "<meta" tag of a lower-cased page, in order: from the white space after
// "<meta" up to the next ">" (or the end of the page). "<metadata" and "<meta/" are no meta tags.
std::vector<std::string_view> meta_tags(std::string_view lowered);

// The bootstrap script with the base style sheet written in.
const std::string& bootstrap_script();

}  // namespace agent::html_render
