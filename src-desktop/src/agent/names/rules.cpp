/*
 * Cleans text into names: one-line titles from an agent's answer, git branch slugs, and
 * provisional titles taken straight from the user's message. Each path decodes UTF-8 into code
 * points after lossy_utf8 repair, reshapes the text as code points, and encodes it back. As a
 * result, title and seed limits count code points, while branch_limit counts bytes of an
 * ASCII-only slug. read_answer picks sanitize_title or branch_name by Kind. unique_branch and
 * is_temporary_branch check a finished name against a set or a fixed pattern.
 */
#include "agent/names/rules.hpp"

#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "git/error.hpp"

namespace agent::names {

namespace {

using base::is_white_space;

// title_limit and seed_limit count code points. branch_limit counts bytes, which equal characters
// once the slug is ASCII.
constexpr std::size_t title_limit = 70;
constexpr std::size_t seed_limit = 48;
constexpr std::size_t branch_limit = 40;  // bytes
// This is the longest label with_link_labels will substitute. A longer label leaves the markup as
// written.
constexpr std::size_t link_label_limit = 512;
constexpr char32_t ellipsis = U'\u2026';

// lossy_utf8 runs first so that next_code_point only ever reads valid UTF-8.
std::u32string decode(std::string_view text) {
  const std::string valid = base::lossy_utf8(text);
  std::u32string out;
  out.reserve(valid.size());
  for (std::size_t at = 0; at < valid.size();) out.push_back(base::next_code_point(valid, at));
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : text) base::append_utf8(out, c);
  return out;
}

// Returns the number of bytes the code point takes in UTF-8. seed uses it to measure byte offsets
// without encoding.
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

template <class Pred>
std::u32string_view trim_if(std::u32string_view text, Pred drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

std::u32string_view trim_white(std::u32string_view text) { return trim_if(text, is_white_space); }

// Only straight quotes and the backtick count; typographic quotes are not stripped.
bool is_quote(char32_t c) { return c == U'\'' || c == U'"' || c == U'`'; }

// Up to the first line feed, without a carriage return just before it.
std::u32string_view first_line(std::u32string_view text) {
  const auto lf = text.find(U'\n');
  if (lf == std::u32string_view::npos) return text;
  text = text.substr(0, lf);
  if (!text.empty() && text.back() == U'\r') text.remove_suffix(1);
  return text;
}

// The words of `text`, joined by single blanks.
std::u32string single_spaced(std::u32string_view text) {
  // Each run of white space becomes one blank, and leading and trailing runs vanish: "  a \t b  "
  // gives "a b".
  std::u32string out;
  bool gap = false;
  for (const char32_t c : text) {
    if (is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// ---- Branch names ----

// Full lower-casing matters here only where it lands in Latin-1, since every character above
// U+00FF becomes a hyphen afterwards; these are all such cases.
void append_lower(std::u32string& out, char32_t c) {
  // U+00C0 to U+00DE, except the multiplication sign U+00D7, lower-case by adding 0x20, as A-Z do.
  // For example, U+00C9 becomes U+00E9, which folded then maps to 'e'.
  if ((c >= U'A' && c <= U'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7)) {
    out.push_back(c + 0x20);
  } else if (c == 0x130) {  // capital I with dot above
    out.push_back(U'i');
    out.push_back(0x307);
  } else if (c == 0x178) {  // capital Y with diaeresis
    out.push_back(0xff);
  } else if (c == 0x1e9e) {  // capital sharp s
    out.push_back(0xdf);
  } else if (c == 0x212a) {  // Kelvin sign
    out.push_back(U'k');
  } else if (c == 0x212b) {  // Angstrom sign
    out.push_back(0xe5);
  } else {
    out.push_back(c);
  }
}

// The ASCII letter an accented Latin-1 letter stands for, or 0.
char folded(char32_t c) {
  // Letters outside these ranges, such as U+00DF or U+00E6, give 0 and so become a hyphen in
  // branch_name.
  if (c >= 0xe0 && c <= 0xe5) return 'a';
  if (c == 0xe7) return 'c';
  if (c >= 0xe8 && c <= 0xeb) return 'e';
  if (c >= 0xec && c <= 0xef) return 'i';
  if (c == 0xf1) return 'n';
  if ((c >= 0xf2 && c <= 0xf6) || c == 0xf8) return 'o';
  if (c >= 0xf9 && c <= 0xfc) return 'u';
  if (c == 0xfd || c == 0xff) return 'y';
  return 0;
}

bool is_ascii_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

std::string_view trim_hyphens(std::string_view text) {
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  while (!text.empty() && text.back() == '-') text.remove_suffix(1);
  return text;
}

// Example: the answer "'Fix Login Crash'" gives fix-login-crash.
std::optional<std::string> branch_name(std::string_view answer) {
  const std::u32string decoded = decode(answer);
  const std::u32string_view trimmed = trim_if(trim_white(decoded), is_quote);

  std::u32string lower;
  for (const char32_t c : trimmed) append_lower(lower, c);
  std::u32string_view rest = lower;
  // Each prefix is removed at most once, in this order. So "refs/heads/feature/x" becomes "x",
  // while "feature/refs/heads/x" keeps "refs-heads-x".
  for (const std::u32string_view prefix : {U"refs/heads/", U"van/", U"feature/"}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }

  std::string slug;
  for (const char32_t c : rest) {
    if (is_ascii_alnum(c)) {
      slug.push_back(static_cast<char>(c));
    } else if (const char letter = folded(c)) {
      slug.push_back(letter);
    } else if (slug.empty() || slug.back() != '-') {
      slug.push_back('-');
    }
  }
  std::string_view name = trim_hyphens(slug);
  // An answer made only of punctuation or non-Latin script leaves an empty slug and gives nothing.
  if (name.empty()) return std::nullopt;
  // An over-long slug is cut at its last hyphen within 40 bytes if that hyphen sits at index 20 or
  // later; otherwise it is cut hard at 40. Example:
  // refactor-authentication-session-storage-backend (47 bytes) has a hyphen at 39 and becomes
  // refactor-authentication-session-storage.
  if (name.size() > branch_limit) {
    const auto hyphen = name.substr(0, branch_limit).rfind('-');
    name = hyphen != std::string_view::npos && hyphen >= 20 ? name.substr(0, hyphen) : name.substr(0, branch_limit);
    name = trim_hyphens(name);
  }
  return std::string(name);
}

// ---- Provisional titles ----

// The label of a link or image form starting at `at` (a word start), and the position after its
// ")"; nothing when the text there is not such a form.
std::optional<std::pair<std::u32string, std::size_t>> link_form(std::u32string_view text, std::size_t at) {
  // An optional leading "!" lets the image form match as well.
  if (at < text.size() && text[at] == U'!') ++at;
  if (at >= text.size() || text[at] != U'[') return std::nullopt;
  ++at;
  std::u32string label;
  for (;;) {
    if (at >= text.size()) return std::nullopt;
    char32_t c = text[at++];
    if (c == U']') break;
    // A backslash takes the next character literally, so "\]" stays in the label. A backslash at
    // the very end of the text fails the form.
    if (c == U'\\') {
      if (at >= text.size()) return std::nullopt;
      c = text[at++];
    }
    label.push_back(c);
    // A label over 512 code points stops the scan and leaves the text untouched.
    if (label.size() > link_label_limit) return std::nullopt;
  }
  if (label.empty() || at >= text.size() || text[at] != U'(') return std::nullopt;
  ++at;
  const std::size_t target = at;
  while (at < text.size() && text[at] != U')' && !is_white_space(text[at])) ++at;
  // The target must be non-empty and contain no white space. White space or the end of text must
  // follow the ")", so "[a](b)c" is left as written.
  if (at == target || at >= text.size() || text[at] != U')') return std::nullopt;
  ++at;
  if (at < text.size() && !is_white_space(text[at])) return std::nullopt;
  return std::pair{std::move(label), at};
}

// Replaces each link or image form that starts a word with its label. Example: "read [the
// guide](guide.md) first" gives "read the guide first".
std::u32string with_link_labels(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool word_start = true;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = text[at];
    if (word_start && (c == U'!' || c == U'[')) {
      if (auto form = link_form(text, at)) {
        out += form->first;
        at = form->second;
        // word_start becomes false here because link_form already checked that white space or the
        // end of text follows the ")".
        word_start = false;
        continue;
      }
    }
    out.push_back(c);
    word_start = is_white_space(c);
    ++at;
  }
  return out;
}

bool ends_seed_cut(char32_t c) { return c == U' ' || c == U',' || c == U'-' || c == U'.' || c == U':' || c == U';'; }

}  // namespace

std::string_view answer_key(Kind kind) { return kind == Kind::title ? "title" : "branch"; }

// Anything other than an object holding a string under the kind's key gives nothing. That string
// then goes through sanitize_title or branch_name, either of which can still refuse it.
std::optional<std::string> read_answer(Kind kind, const boost::json::value& answer) {
  const auto* object = answer.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(answer_key(kind));
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const boost::json::string& string = member->get_string();
  const std::string_view text(string.data(), string.size());
  return kind == Kind::title ? sanitize_title(text) : branch_name(text);
}

std::optional<std::string> clean_line(std::string_view text, std::size_t limit) {
  const std::u32string decoded = decode(text);
  // Trims before first_line so that leading blank lines do not leave an empty line, then trims the
  // chosen line itself.
  std::u32string_view line = trim_white(first_line(trim_white(decoded)));
  // Quotes are stripped before trailing punctuation. So "\"Fix bug.\"" becomes Fix bug, while Fix
  // "bug". keeps its inner quotes as Fix "bug".
  line = trim_if(line, is_quote);
  while (!line.empty() && (line.back() == U',' || line.back() == U'.' || line.back() == U':' || line.back() == U';'))
    line.remove_suffix(1);
  std::u32string words = single_spaced(line);
  if (words.empty()) return std::nullopt;
  // Over the limit, the line keeps limit - 1 code points, drops trailing blanks and appends the
  // ellipsis, so the result never exceeds the limit. Example: an 80-character title under the 70
  // limit becomes at most 69 characters plus the ellipsis.
  if (words.size() > limit) {
    words.resize(limit - 1);
    while (!words.empty() && is_white_space(words.back())) words.pop_back();
    words.push_back(ellipsis);
  }
  return encode(words);
}

std::optional<std::string> sanitize_title(std::string_view text) { return clean_line(text, title_limit); }

// Builds a provisional title from the user's message without a model. Link labels replace link
// markup, only the first line after leading white space counts, and blanks collapse. An empty
// message gives an empty string, not nothing.
std::string seed(std::string_view message) {
  const std::u32string labelled = with_link_labels(decode(message));
  std::u32string words = single_spaced(first_line(trim_white(labelled)));
  if (words.size() <= seed_limit) return encode(words);

  // Keeps 47 code points and records the last blank with its byte offset. If that blank starts at
  // byte 23 or later, the cut moves back to it; otherwise a word is cut midway. Example: for a
  // 60-character ASCII message whose last blank in that span is at 40, the seed is the first 40
  // characters plus the ellipsis.
  words.resize(seed_limit - 1);
  std::size_t bytes = 0;
  std::optional<std::size_t> last_space;  // in characters
  std::size_t last_space_byte = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == U' ') {
      last_space = i;
      last_space_byte = bytes;
    }
    bytes += utf8_length(words[i]);
  }
  if (last_space && last_space_byte >= 23) words.resize(*last_space);
  while (!words.empty() && ends_seed_cut(words.back())) words.pop_back();
  words.push_back(ellipsis);
  return encode(words);
}

bool is_temporary_branch(std::string_view name) {
  // True only for "van/" followed by exactly eight lowercase hexadecimal digits. Uppercase hex or
  // any other length returns false.
  if (name.size() != 12 || !name.starts_with("van/")) return false;
  for (const char c : name.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Returns the name unchanged when it is free; otherwise returns the first free name among name-2,
// name-3 and so on. Example: with fix-login and fix-login-2 taken, it gives fix-login-3. The loop
// ends because the set is finite.
std::string unique_branch(std::string_view name, const std::set<std::string, std::less<>>& existing) {
  if (!existing.contains(name)) return std::string(name);
  for (std::size_t n = 2;; ++n) {
    std::string candidate = std::string(name) + "-" + std::to_string(n);
    if (!existing.contains(candidate)) return candidate;
  }
}

}  // namespace agent::names
