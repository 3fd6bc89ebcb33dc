/*
 * Rewrites an HTML page so that its head carries the theme style element and the bootstrap script,
 * plus charset and viewport meta tags where the page lacks them. Every search runs on a
 * lower-cased masked copy whose bytes sit at the page's own offsets, so a position found there
 * slices the original page unchanged. Masking takes two passes, raw text and comments first and
 * templates second on that result, so a template tag written inside a comment or script never
 * opens a template region.
 */
#include "agent/html_render/bootstrap.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <array>

#include "agent/html_render/theme.hpp"
#include "base/text.hpp"

namespace agent::html_render {
namespace {

// The page side of the render frame. It does nothing unless the theme style element is there; the
// host sends themes and receives link and size messages, all as JSON-RPC 2.0 objects.
constexpr std::string_view script_template = R"js((function () {
  var style = document.getElementById("vantrel-theme");
  if (!style) return;
  var baseCss = __BASE_CSS__;
  function apply(theme) {
    if (!theme || typeof theme !== "object") return;
    var variables = theme.variables;
    if (!variables || typeof variables !== "object") return;
    var css = ":root{color-scheme:" + (theme.appearance === "light" ? "light" : "dark") + ";";
    Object.keys(variables).forEach(function (name) {
      if (!/^--[a-z0-9-]+$/.test(name)) return;
      css += name + ":" + String(variables[name]).replace(/[;{}<>]/g, "") + ";";
    });
    style.textContent = css + "}" + baseCss;
  }
  try {
    var found = /[#&]vantrel-theme=([^&]*)/.exec(location.hash);
    if (found) {
      apply(JSON.parse(decodeURIComponent(found[1])));
      history.replaceState(history.state, "", location.pathname + location.search);
    }
  } catch (e) {}
  window.addEventListener("message", function (event) {
    var data = event.data;
    if (!data || data.jsonrpc !== "2.0" || data.method !== "ui/notifications/host-context-changed") return;
    var params = data.params;
    if (!params || params.styles === undefined) return;
    apply({ appearance: params.theme, variables: params.styles ? params.styles.variables : undefined });
  });
  var framed = window.parent !== window;
  var links = 0;
  function withoutFragment(url) {
    var copy = new URL(url);
    copy.hash = "";
    return copy.href;
  }
  document.addEventListener("click", function (event) {
    if (!event.isTrusted) return;
    var path = event.composedPath ? event.composedPath() : [];
    var anchor = null;
    for (var i = 0; i < path.length && !anchor; i++) {
      if (path[i] instanceof Element && path[i].matches("a[href]")) anchor = path[i];
    }
    if (!anchor) return;
    var target;
    try {
      target = new URL(anchor.getAttribute("href"), document.baseURI);
    } catch (e) {
      return;
    }
    if (target.protocol !== "http:" && target.protocol !== "https:") return;
    if (withoutFragment(target.href) === withoutFragment(location.href)) return;
    event.preventDefault();
    if (!framed) return;
    links += 1;
    window.parent.postMessage(
      { jsonrpc: "2.0", id: "vantrel-link-" + links, method: "ui/open-link", params: { url: target.href } }, "*");
  }, true);
  if (!framed) return;
  var sent = -1;
  function report() {
    var root = document.documentElement;
    var height = Math.ceil(root.scrollHeight > root.clientHeight ? root.scrollHeight : root.getBoundingClientRect().height);
    if (height === sent) return;
    sent = height;
    window.parent.postMessage({ jsonrpc: "2.0", method: "ui/notifications/size-changed", params: { height: height } }, "*");
  }
  var observer = typeof ResizeObserver === "function" ? new ResizeObserver(report) : null;
  if (observer) observer.observe(document.documentElement);
  document.addEventListener("DOMContentLoaded", function () {
    if (observer && document.body) observer.observe(document.body);
    report();
  });
  window.addEventListener("load", report);
})();)js";

constexpr bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// A byte outside this set ends a tag name for name_at, so "<scripts" is not taken for script,
// while "<script>" and "<script " are.
constexpr bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `name` stands at `at` and ends there (the end of the text or a byte that is no name byte).
bool name_at(std::string_view lower, std::size_t at, std::string_view name) {
  if (lower.compare(at, name.size(), name) != 0) return false;
  const std::size_t after = at + name.size();
  return after == lower.size() || !is_name_char(lower[after]);
}

// Overwrites with spaces rather than erasing, so every later offset still matches the unmasked
// page; a `to` past the end is clamped.
void blank(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < text.size(); ++i) text[i] = ' ';
}

// Just past the first "</name" after `from` that white space and ">" close; the end of the text
// when there is none.
std::size_t closing_tag_end(std::string_view lower, std::size_t from, std::string_view name) {
  const std::string opening = "</" + std::string(name);
  // Only a match followed by optional white space and '>' counts: for "script", both "</scripts>"
  // and "</script x>" are skipped, and the search resumes one byte on.
  for (std::size_t at = lower.find(opening, from); at != std::string_view::npos; at = lower.find(opening, at + 1)) {
    std::size_t p = at + opening.size();
    while (p < lower.size() && is_html_space(lower[p])) ++p;
    if (p < lower.size() && lower[p] == '>') return p + 1;
  }
  // An unclosed raw-text element swallows the rest of the page, so a "<head>" written after an
  // unterminated "<script>" is blanked too.
  return lower.size();
}

constexpr std::array<std::string_view, 9> raw_text_elements = {"script",  "style",    "textarea", "title",   "xmp",
                                                               "iframe",  "noembed",  "noframes", "noscript"};

// Blanks comments, "plaintext" (to the end) and raw-text elements through their closing tags.
void mask_raw_text(std::string& masked, std::string_view lower) {
  std::size_t at = lower.find('<');
  while (at != std::string_view::npos) {
    std::size_t next = at + 1;
    if (lower.compare(at, 4, "<!--") == 0) {
      // An unclosed comment runs to the end. Example: "<!-- <head> --><head>" blanks its first 15
      // bytes and leaves the real head tag.
      const std::size_t end = lower.find("-->", at + 4);
      next = end == std::string_view::npos ? lower.size() : end + 3;
      blank(masked, at, next);
    } else if (name_at(lower, at + 1, "plaintext")) {
      // Nothing after a plaintext start tag can be markup, so the remainder is blanked and the
      // walk stops.
      blank(masked, at, lower.size());
      return;
    } else {
      for (std::string_view name : raw_text_elements) {
        if (!name_at(lower, at + 1, name)) continue;
        // The closing search starts after the name, so one blank covers the start tag, the content
        // and the end tag, and no '<' inside that span is visited.
        next = closing_tag_end(lower, at + 1 + name.size(), name);
        blank(masked, at, next);
        break;
      }
    }
    at = lower.find('<', next);
  }
}

// Blanks every outermost template element, nested templates inside it included.
void mask_templates(std::string& masked) {
  // Counts on a lowered copy of the raw-text-masked string, so templates named inside comments or
  // scripts are already gone; positions found here are blanked in `masked` and must line up with
  // it byte for byte.
  const std::string lower = base::lower_ascii(masked);
  constexpr std::string_view name = "template";
  std::size_t depth = 0;
  std::size_t region = 0;
  std::size_t at = lower.find('<');
  while (at != std::string::npos) {
    const bool closing = at + 1 < lower.size() && lower[at + 1] == '/';
    const std::size_t name_start = at + (closing ? 2 : 1);
    std::optional<std::size_t> tag_end;
    // A tag counts as "<template>", "<template/>" or "<template" plus white space up to the next
    // '>', and the same shapes after "</" for closing tags; "<template/>" counts as an opening.
    if (lower.compare(name_start, name.size(), name) == 0) {
      const std::size_t after = name_start + name.size();
      if (after < lower.size()) {
        if (lower[after] == '>') {
          tag_end = after + 1;
        } else if (lower.compare(after, 2, "/>") == 0) {
          tag_end = after + 2;
        } else if (is_html_space(lower[after])) {
          if (const std::size_t close = lower.find('>', after); close != std::string::npos) tag_end = close + 1;
        }
      }
    }
    if (!tag_end) {
      at = lower.find('<', at + 1);
      continue;
    }
    // Only the outermost opening records where blanking starts, and a closing tag at depth zero is
    // ignored. Example: "<template><template></template>x</template>" goes through depths 1, 2, 1
    // and 0 and is blanked whole at its last tag.
    if (!closing) {
      if (depth++ == 0) region = at;
    } else if (depth > 0 && --depth == 0) {
      blank(masked, region, *tag_end);
    }
    at = lower.find('<', *tag_end);
  }
  // An unclosed template hides everything from its start to the end of the page.
  if (depth > 0) blank(masked, region, masked.size());
}

// Whether a meta tag's attribute text declares the viewport: "name", optional white space, "=",
// optional white space, an optional quote, "viewport".
bool declares_viewport(std::string_view attributes) {
  // Tries every occurrence of "name". Example: ` content="a" name = 'viewport'` gives true, and `
  // name=view` gives false.
  for (std::size_t at = attributes.find("name"); at != std::string_view::npos; at = attributes.find("name", at + 1)) {
    std::size_t p = at + 4;
    while (p < attributes.size() && base::is_ascii_white_space(attributes[p])) ++p;
    if (p >= attributes.size() || attributes[p] != '=') continue;
    ++p;
    while (p < attributes.size() && base::is_ascii_white_space(attributes[p])) ++p;
    // At most one opening quote is skipped, and no closing quote is needed, since only the eight
    // letters are compared.
    if (p < attributes.size() && (attributes[p] == '"' || attributes[p] == '\'')) ++p;
    if (attributes.compare(p, 8, "viewport") == 0) return true;
  }
  return false;
}

std::string insertion(std::string_view masked_lower) {
  std::string out;
  // The charset search covers only the first 4,096 bytes, with the limit backed off to the start
  // of a UTF-8 character: if byte 4,096 is a continuation byte (10xxxxxx), the limit steps back to
  // the lead byte, so no character is split.
  std::size_t head_bytes = std::min<std::size_t>(masked_lower.size(), 4096);
  while (head_bytes > 0 && head_bytes < masked_lower.size() &&
         (static_cast<unsigned char>(masked_lower[head_bytes]) & 0xC0) == 0x80) {
    --head_bytes;
  }
  bool charset = false;
  for (std::string_view tag : meta_tags(masked_lower.substr(0, head_bytes))) {
    // Any meta tag whose attributes contain "charset" counts, whether that is a charset attribute
    // or a content value, and a tag cut by the limit still contributes the part inside it.
    charset = charset || tag.find("charset") != std::string_view::npos;
  }
  if (!charset) out += R"(<meta charset="utf-8">)";
  bool viewport = false;
  for (std::string_view tag : meta_tags(masked_lower)) viewport = viewport || declares_viewport(tag);
  if (!viewport) out += R"(<meta name="viewport" content="width=device-width, initial-scale=1">)";
  // The style element goes before the script, because the script does nothing unless its theme
  // style element already exists when it runs.
  out += R"(<style id=")";
  out += theme_key;
  out += R"(">)";
  out += theme_style();
  out += "</style><script>";
  out += bootstrap_script();
  out += "</script>";
  return out;
}

}  // namespace

std::string masked_text(std::string_view page) {
  std::string masked(page);
  mask_raw_text(masked, base::lower_ascii(page));
  mask_templates(masked);
  return masked;
}

std::optional<std::size_t> open_tag_end(std::string_view masked_lower, std::string_view name) {
  const std::string opening = "<" + std::string(name);
  // After a rejected match such as "<header", the search resumes past the name. The first fitting
  // match ends the search even when its '>' is missing, and then no position is returned.
  for (std::size_t at = masked_lower.find(opening); at != std::string_view::npos;
       at = masked_lower.find(opening, at + opening.size())) {
    const std::size_t after = at + opening.size();
    if (after == masked_lower.size()) return std::nullopt;
    const char next = masked_lower[after];
    if (next == '>') return after + 1;
    if (is_html_space(next)) {
      const std::size_t close = masked_lower.find('>', after);
      if (close == std::string_view::npos) return std::nullopt;
      return close + 1;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> meta_tags(std::string_view lowered) {
  std::vector<std::string_view> tags;
  // Each result starts at the white space after "<meta" and stops before the '>'; for `<meta
  // charset=x>` it is " charset=x". An unclosed last tag runs to the end.
  for (std::size_t at = lowered.find("<meta"); at != std::string_view::npos; at = lowered.find("<meta", at + 5)) {
    const std::size_t start = at + 5;
    if (start >= lowered.size() || !is_html_space(lowered[start])) continue;
    const std::size_t end = lowered.find('>', start);
    tags.push_back(lowered.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return tags;
}

const std::string& bootstrap_script() {
  // Built on the first call; C++ runs a function-local static's initialiser once, even when
  // threads race to it.
  static const std::string script = [] {
    std::string text(script_template);
    const std::string css = boost::json::serialize(boost::json::string(base_css));
    const std::string_view placeholder = "__BASE_CSS__";
    // Only the first placeholder is replaced, and serialising the CSS as a JSON string turns it
    // into a quoted, escaped string literal inside the script.
    text.replace(text.find(placeholder), placeholder.size(), css);
    return text;
  }();
  return script;
}

std::string inject_bootstrap(std::string_view page) {
  const std::string masked_lower = base::lower_ascii(masked_text(page));
  const std::string insert = insertion(masked_lower);
  std::string out;
  // The extra 32 bytes cover the largest wrapper added, "<!doctype html><head>" and "</head>",
  // which come to 28 bytes.
  out.reserve(page.size() + insert.size() + 32);
  if (const auto head = open_tag_end(masked_lower, "head")) {
    out.append(page.substr(0, *head)).append(insert).append(page.substr(*head));
    return out;
  }
  // With no head tag, "<html lang=en><body>" becomes "<html lang=en><head>...</head><body>".
  if (const auto html = open_tag_end(masked_lower, "html")) {
    out.append(page.substr(0, *html)).append("<head>").append(insert).append("</head>").append(page.substr(*html));
    return out;
  }
  const std::string_view trimmed = base::trim_start(page);
  // Leading white space is skipped and "<!doctype" is matched in any case; the insertion goes
  // after the first '>' that follows it.
  if (trimmed.size() >= 9 && base::equals_ascii_nocase(trimmed.substr(0, 9), "<!doctype")) {
    const std::size_t start = page.size() - trimmed.size();
    if (const std::size_t close = page.find('>', start + 9); close != std::string_view::npos) {
      out.append(page.substr(0, close + 1)).append("<head>").append(insert).append("</head>").append(page.substr(close + 1));
      return out;
    }
  }
  // With no head, no html and no closed doctype, a doctype and a head go in front, so a page with
  // an unclosed "<!doctype" keeps it behind the new one.
  out.append("<!doctype html><head>").append(insert).append("</head>").append(page);
  return out;
}

}  // namespace agent::html_render
