#include "base/html_scripts.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace base {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Elements whose content is text up to their end tag, never markup.
constexpr std::array<std::string_view, 9> raw_text = {"script", "style",   "title",    "textarea", "xmp",
                                                      "iframe", "noembed", "noframes", "noscript"};

bool is_raw_text(std::string_view name) {
  for (auto r : raw_text) {
    if (iequals(name, r)) return true;
  }
  return false;
}

// Position of the first "</name" at or after `from` that is followed by white space, "/" or ">"
// (or by the end of the text); npos when there is none.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t p = html.find("</", from); p != std::string_view::npos; p = html.find("</", p + 1)) {
    const std::size_t after = p + 2 + name.size();
    if (after > html.size()) return std::string_view::npos;
    if (!iequals(html.substr(p + 2, name.size()), name)) continue;
    if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return p;
  }
  return std::string_view::npos;
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct StartTag {
  std::string_view name;
  bool has_src = false;
  std::size_t end = 0;  // just past the closing ">", or the end of the text
};

// Reads the start tag whose name begins at `p` (just after "<").
StartTag read_start_tag(std::string_view html, std::size_t p) {
  StartTag tag;
  const std::size_t name_start = p;
  while (p < html.size() && !is_space(html[p]) && html[p] != '/' && html[p] != '>') ++p;
  tag.name = html.substr(name_start, p - name_start);
  while (p < html.size()) {
    while (p < html.size() && (is_space(html[p]) || html[p] == '/')) ++p;
    if (p >= html.size()) break;
    if (html[p] == '>') {
      tag.end = p + 1;
      return tag;
    }
    // An attribute name runs up to white space, "/", ">" or "="; a leading "=" belongs to it.
    const std::size_t attr_start = p;
    ++p;
    while (p < html.size() && !is_space(html[p]) && html[p] != '/' && html[p] != '>' && html[p] != '=') ++p;
    if (iequals(html.substr(attr_start, p - attr_start), "src")) tag.has_src = true;
    std::size_t q = p;
    while (q < html.size() && is_space(html[q])) ++q;
    if (q < html.size() && html[q] == '=') {
      ++q;
      while (q < html.size() && is_space(html[q])) ++q;
      if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
        const std::size_t close = html.find(html[q], q + 1);
        p = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (q < html.size() && !is_space(html[q]) && html[q] != '>') ++q;
        p = q;
      }
    }
  }
  tag.end = html.size();
  return tag;
}

}  // namespace

std::vector<ScriptElement> script_elements(std::string_view html) {
  std::vector<ScriptElement> scripts;
  std::size_t p = 0;
  while ((p = html.find('<', p)) != std::string_view::npos) {
    const std::string_view rest = html.substr(p);
    if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" close at once; otherwise the comment ends at the next "-->" or "--!>".
      if (rest.starts_with("<!-->")) {
        p += 5;
      } else if (rest.starts_with("<!--->")) {
        p += 6;
      } else {
        const std::size_t close = std::min(html.find("-->", p + 4), html.find("--!>", p + 4));
        p = close == std::string_view::npos ? html.size() : close + (html[close + 2] == '>' ? 3 : 4);
      }
      continue;
    }
    if (rest.size() >= 3 && rest[1] == '/' && is_alpha(rest[2])) {
      // An end tag, read like a start tag so that a quoted ">" does not end it.
      p = read_start_tag(html, p + 2).end;
      continue;
    }
    if (rest.size() >= 2 && (rest[1] == '!' || rest[1] == '?' || rest[1] == '/')) {
      // A doctype or a bogus comment ("</>" among them): markup up to the next ">".
      const std::size_t close = html.find('>', p + 2);
      p = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (rest.size() < 2 || !is_alpha(rest[1])) {
      ++p;  // a "<" that starts no tag is text
      continue;
    }
    const StartTag tag = read_start_tag(html, p + 1);
    p = tag.end;
    if (!is_raw_text(tag.name)) continue;
    const std::size_t close = find_end_tag(html, p, tag.name);
    const std::size_t content_end = close == std::string_view::npos ? html.size() : close;
    if (iequals(tag.name, "script")) {
      ScriptElement script{.external = tag.has_src, .text = {}};
      if (!tag.has_src) script.text = normalise_newlines(html.substr(p, content_end - p));
      scripts.push_back(std::move(script));
    }
    if (close == std::string_view::npos) break;
    const std::size_t gt = html.find('>', close);
    p = gt == std::string_view::npos ? html.size() : gt + 1;
  }
  return scripts;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> texts;
  for (auto& script : script_elements(html)) {
    if (!script.external && !script.text.empty()) texts.push_back(std::move(script.text));
  }
  return texts;
}

}  // namespace base
